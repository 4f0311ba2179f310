#include "core/tls.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/console.h"
#include "core/persist.h"
#include "core/platform.h"
#include "core/process_problems.h"
#include "core/saved_contents.h"
#include "core/values.h"

namespace nelvar {

const char* const certHostName = "nelvar.local";

struct TlsConfig {
    SSL_CTX* ctx = nullptr;
    ~TlsConfig() { SSL_CTX_free(ctx); }
};

namespace {

constexpr const char* kCertFile = "nelvar-cert.pem";
constexpr const char* kKeyFile = "nelvar-key.pem";
constexpr const char* kEd25519File = "ssh_host_ed25519.pem";
constexpr const char* kRSAFile = "ssh_host_rsa.pem";

template <class T, void (*F)(T*)>
struct Freer {
    void operator()(T* p) const { F(p); }
};
using PKeyP = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509P = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioP = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

BioP memBio(const std::string& text) {
    return BioP(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// ---- certificate ----

struct Pair {
    X509P cert;
    PKeyP key;
};

// A file of key material holds a few kilobytes; one far larger is no such file.
constexpr uint64_t kKeyFileBound = 64 << 10;

// One file of key material as a start finds it.
struct KeyFile {
    std::string path, text, why;
    PlainRead read = PlainRead::missing;
};

KeyFile readKeyFile(const std::string& folder, const char* name) {
    KeyFile f;
    f.path = folder + "/" + name;
    f.read = readPlainFile(f.path, f.text, f.why, kKeyFileBound);
    return f;
}

// Moves a file of key material that cannot serve out of the way of its successor, and says
// so before the successor is made: what stood there is never written over. fault is what its
// bytes lack, when they could be read. False when it cannot be moved (a folder the router may
// not change): the successor then serves this run only and is not written.
bool keepAsideForNew(const KeyFile& f, const std::string& fault, const std::string& successor) {
    if (f.read == PlainRead::missing) return true;
    const std::string what = f.read == PlainRead::notPlain ? "is " + f.why + ", not a file"
                             : f.read == PlainRead::failed ? "cannot be read (" + f.why + ")"
                                                           : fault;
    std::string err;
    const std::string aside = keepAside(f.path, err);
    if (aside.empty()) {
        problem(
            fmt::format("{} {}, and it cannot be moved aside ({}): it stays as it is, and a "
                        "new {} serves this run only",
                        f.path, what, err, successor));
        return false;
    }
    problem(fmt::format("{} {}; it is kept as {}, and a new {} takes its place", f.path, what,
                        aside, successor));
    return true;
}

bool addExt(X509* x, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    bool ok = X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A self-signed certificate of key for host; null when none can be made.
X509P makeCert(const std::string& host, EVP_PKEY* key) {
    X509P x(X509_new());
    if (!key || !x) return nullptr;
    X509_set_version(x.get(), 2);

    // No certificate rather than one whose serial number anyone could guess.
    BIGNUM* bn = BN_new();
    const bool drawn = bn && BN_rand(bn, 62, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                       BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
    BN_free(bn);
    if (!drawn) return nullptr;

    std::time_t now = std::time(nullptr);
    ASN1_TIME_set(X509_getm_notBefore(x.get()), now - 3600);
    std::tm tm{};
    gmtime_r(&now, &tm);
    tm.tm_year += 10;
    ASN1_TIME_set(X509_getm_notAfter(x.get()), timegm(&tm));

    X509_NAME* name = X509_get_subject_name(x.get());
    auto entry = [&](const char* field, const std::string& v) {
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0);
    };
    entry("O", "Nelvar Simulator");
    entry("CN", host);
    X509_set_issuer_name(x.get(), name);
    X509_set_pubkey(x.get(), key);

    std::string san = "DNS:localhost,DNS:" + host + ",IP:127.0.0.1";
    if (auto pc = hostNet()) san += ",IP:" + fmtIPv4(pc->ip);
    if (!addExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !addExt(x.get(), NID_ext_key_usage, "serverAuth") ||
        !addExt(x.get(), NID_subject_alt_name, san) || X509_sign(x.get(), key, EVP_sha256()) == 0) {
        ERR_clear_error();
        return nullptr;
    }
    return x;
}

// Writes the parts of a new pair that may take their files' places; failures are not told,
// and the pair then serves this run only.
void writePair(const std::string& folder, const Pair& p, bool key, bool cert) {
    BioP cb(BIO_new(BIO_s_mem()));
    BioP kb(BIO_new(BIO_s_mem()));
    if (!cb || !kb) return;
    // The key in the elliptic-curve form of SEC 1 ("EC PRIVATE KEY"), not PKCS #8.
    if (PEM_write_bio_X509(cb.get(), p.cert.get()) != 1 ||
        PEM_write_bio_PrivateKey_traditional(kb.get(), p.key.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) != 1) {
        ERR_clear_error();
        return;
    }
    if (key) writeFileAtomic(folder + "/" + kKeyFile, bioText(kb.get()), 0600);
    if (cert) writeFileAtomic(folder + "/" + kCertFile, bioText(cb.get()), 0644);
}

// ---- SSH host keys ----

// The first PEM block of a file: its type and its DER bytes.
bool firstBlock(const std::string& text, std::string& type, std::string& der) {
    BioP b = memBio(text);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) {
        ERR_clear_error();
        return false;
    }
    type = name;
    der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return true;
}

PKeyP readEd25519(const std::string& text) {
    std::string type, der;
    if (!firstBlock(text, type, der) || type != "PRIVATE KEY") return nullptr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (!info) {
        ERR_clear_error();
        return nullptr;
    }
    PKeyP k(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    ERR_clear_error();
    if (!k || EVP_PKEY_get_id(k.get()) != EVP_PKEY_ED25519) return nullptr;
    return k;
}

PKeyP readRSA(const std::string& text) {
    std::string type, der;
    if (!firstBlock(text, type, der) || type != "RSA PRIVATE KEY") return nullptr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    PKeyP k(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    return k;
}

std::string keyPEM(EVP_PKEY* k, bool pkcs8) {
    BioP b(BIO_new(BIO_s_mem()));
    int ok = pkcs8 ? PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr)
                   : PEM_write_bio_PrivateKey_traditional(b.get(), k, nullptr, nullptr, 0, nullptr,
                                                          nullptr);
    if (ok != 1) {
        ERR_clear_error();
        return {};
    }
    return bioText(b.get());
}

}  // namespace

TlsConfigP tlsConfig(const std::string& folder, const std::string& host) {
    // Otherwise the TLS services would close every connection without a word.
    auto none = [] {
        processProblem("no TLS certificate: www-ssl and api-ssl close every connection");
        return nullptr;
    };
    const KeyFile kf = readKeyFile(folder, kKeyFile), cf = readKeyFile(folder, kCertFile);
    Pair p;
    if (kf.read == PlainRead::ok)
        p.key.reset(PEM_read_bio_PrivateKey(memBio(kf.text).get(), nullptr, nullptr, nullptr));
    if (cf.read == PlainRead::ok)
        p.cert.reset(PEM_read_bio_X509(memBio(cf.text).get(), nullptr, nullptr, nullptr));
    const bool pair = p.key && p.cert && X509_check_private_key(p.cert.get(), p.key.get()) == 1;
    ERR_clear_error();
    if (!pair) {
        const std::string certFault = !p.cert  ? "holds no certificate"
                                      : !p.key ? "belongs to a key that is missing or unusable"
                                               : "is not the certificate of " + kf.path;
        bool writeKey = false, writeCert = false;
        if (p.key) {
            // A sound key stays: only its certificate is made anew.
            writeCert = keepAsideForNew(cf, certFault, "certificate of the same key");
        } else {
            // The certificate goes with the key it was made for; while the old key stays in
            // place, so does its certificate.
            writeKey = keepAsideForNew(kf, "holds no private key", "key");
            writeCert = writeKey && keepAsideForNew(cf, certFault, "certificate");
            p.key.reset(EVP_EC_gen("P-256"));
        }
        p.cert = makeCert(host, p.key.get());
        if (!p.cert) return none();
        writePair(folder, p, writeKey, writeCert);
    }
    auto cfg = std::make_shared<TlsConfig>();
    cfg->ctx = SSL_CTX_new(TLS_server_method());
    if (!cfg->ctx || SSL_CTX_set_min_proto_version(cfg->ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(cfg->ctx, p.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(cfg->ctx, p.key.get()) != 1) {
        ERR_clear_error();
        return none();
    }
    return cfg;
}

ssl_ctx_st* sslContext(const TlsConfig& cfg) { return cfg.ctx; }

std::vector<HostKey> sshHostKeys(const std::string& folder) {
    std::vector<HostKey> keys;
    struct Kind {
        const char* file;
        const char* type;
        const char* fault;  // what a file of other bytes lacks
        bool pkcs8;
        PKeyP (*read)(const std::string&);
        PKeyP (*make)();
    };
    static const Kind kinds[] = {
        {kEd25519File, "ssh-ed25519", "holds no Ed25519 private key", true, readEd25519,
         [] { return PKeyP(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }},
        {kRSAFile, "ssh-rsa", "holds no RSA private key", false, readRSA,
         [] { return PKeyP(EVP_RSA_gen(2048)); }},
    };
    for (const Kind& k : kinds) {
        const KeyFile f = readKeyFile(folder, k.file);
        PKeyP key = f.read == PlainRead::ok ? k.read(f.text) : nullptr;
        std::string pem;
        if (key) {
            pem = keyPEM(key.get(), k.pkcs8);
        } else {
            const bool write = keepAsideForNew(f, k.fault, "key");
            if ((key = k.make())) {
                pem = keyPEM(key.get(), k.pkcs8);
                if (!pem.empty() && write) writeFileAtomic(f.path, pem, 0600);
            }
        }
        ERR_clear_error();
        if (!pem.empty()) keys.push_back({k.type, pem});
    }
    return keys;
}

namespace {

// Plain files at every name, links not followed: anything else is damage, told at the start.
bool allThere(const std::string& folder, std::initializer_list<const char*> files) {
    std::error_code ec;
    for (const char* f : files)
        if (std::filesystem::symlink_status(folder + "/" + f, ec).type() !=
            std::filesystem::file_type::regular)
            return false;
    return true;
}

// make() in a task of spawn, or here when no task can be had. When the files that make()
// reads are all there, it runs in the first task that asks for the result instead: most
// starts have no TLS or SSH client, and a thread and OpenSSL's set-up were a tenth of a warm
// start. A key that must be made (a few hundred milliseconds for RSA) is still made at once.
template <class T>
std::shared_future<T> later(std::function<T()> make,
                            const std::function<bool(std::function<void()>)>& spawn,
                            bool filesThere) {
    if (filesThere) return std::async(std::launch::deferred, std::move(make)).share();
    auto made = std::make_shared<std::promise<T>>();
    std::shared_future<T> out = made->get_future().share();
    if (!spawn([made, make] { made->set_value(make()); })) made->set_value(make());
    return out;
}

}  // namespace

HostKeysF sshHostKeysLater(const std::string& folder,
                           const std::function<bool(std::function<void()>)>& spawn) {
    return later<std::vector<HostKey>>([folder] { return sshHostKeys(folder); }, spawn,
                                       allThere(folder, {kEd25519File, kRSAFile}));
}

TlsConfigF tlsConfigLater(const std::string& folder, const std::string& host,
                          const std::function<bool(std::function<void()>)>& spawn) {
    return later<TlsConfigP>([folder, host] { return tlsConfig(folder, host); }, spawn,
                             allThere(folder, {kCertFile, kKeyFile}));
}

}  // namespace nelvar
