// The router's key material: the TLS certificate that api-ssl and www-ssl share, and the SSH
// host keys.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;

namespace nelvar {

// A TLS server configuration: one certificate, TLS 1.2 as the lowest version.
struct TlsConfig;
using TlsConfigP = std::shared_ptr<TlsConfig>;

// The certificate host name of every router: a fixed name in the .local domain.
extern const char* const certHostName;

// Loads "nelvar-cert.pem" and "nelvar-key.pem" from folder; when they are missing or no
// matching pair, makes a new self-signed ECDSA P-256 pair for host and writes both files (the
// key readable by the owner only). A pair that cannot be written still serves this run.
// Null only when no TLS configuration can be made at all.
TlsConfigP tlsConfig(const std::string& folder, const std::string& host);

// A configuration that may still be in the making; get() waits for it.
using TlsConfigF = std::shared_future<TlsConfigP>;
// tlsConfig in a task that spawn starts (in the calling task when it cannot), so that only the
// services that speak TLS wait for a new pair; when both files are there, in the first task
// that asks instead.
TlsConfigF tlsConfigLater(const std::string& folder, const std::string& host,
                          const std::function<bool(std::function<void()>)>& spawn);

// The OpenSSL context behind a configuration, for servers that run TLS themselves.
ssl_ctx_st* sslContext(const TlsConfig& cfg);

// One SSH host key as the SSH server loads it.
struct HostKey {
    std::string type;  // "ssh-ed25519" or "ssh-rsa"
    std::string pem;   // PKCS #8 for Ed25519, PKCS #1 for RSA
};

// Loads "ssh_host_ed25519.pem" and "ssh_host_rsa.pem" from folder; a file that is missing or
// holds no such key is replaced by a new key (mode 0600). Ed25519 first; a key that can be
// neither read nor made is left out.
std::vector<HostKey> sshHostKeys(const std::string& folder);

// Host keys that may still be in the making; get() waits for them.
using HostKeysF = std::shared_future<std::vector<HostKey>>;
// sshHostKeys in a task that spawn starts (in the calling task when it cannot): a new RSA key
// takes a few hundred milliseconds, and only the SSH service has to wait for it, not the
// start of the others. When both files are there, in the first task that asks instead.
HostKeysF sshHostKeysLater(const std::string& folder,
                           const std::function<bool(std::function<void()>)>& spawn);

}  // namespace nelvar
