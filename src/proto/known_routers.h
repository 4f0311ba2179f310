// Keys of other routers trusted on first use: the SSH host key and the TLS certificate
// fingerprint each router showed the first time this PC connected to it. Routers make their
// own self-signed keys, so there is nothing to check them against but the first sighting.
#pragma once

#include <string>

namespace nelvar {

// Where the keys are kept between runs (the primary router's data folder); until it is set
// they are kept in memory only. Reads what the file already holds.
void setKnownRoutersFile(const std::string& path);

// The line prefix for addr ("host:port" or "[v6]:port") as a known_hosts file writes it.
std::string knownHostName(const std::string& addr);

// Checks the SSH host key (type and base64 blob) that addr shows: "" when it is the one kept
// or the first one seen (then kept), else the refusal naming the address.
std::string trustSSHKey(const std::string& addr, const std::string& type, const std::string& blob);
// The same for the SHA-256 fingerprint (hex) of a TLS certificate.
std::string trustTLSCert(const std::string& addr, const std::string& sha256Hex);
// Whether an error text is one of the two refusals above.
bool isKeyChange(const std::string& text);

}  // namespace nelvar
