// What the fetch tests stand on: self-signed certificates made on the spot, and the loopback
// HTTP and HTTPS server of tests/script/fetch_server.py.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <string>

#include "cli/console_client.h"

namespace nelvar::testing {

struct TestCert {
    std::string cert;  // PEM
    std::string key;   // PEM
};

// A self-signed P-256 certificate. cn may be empty (the subject then holds an organisation
// only); san is a subjectAltName value such as "IP:127.0.0.1"; the validity runs from
// `from` to `to` seconds around now.
inline TestCert makeCert(const std::string& cn, const std::string& san, bool ca, long from = -3600,
                         long to = 86400) {
    static long serial = 1;
    TestCert out;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), from);
    X509_gmtime_adj(X509_getm_notAfter(x), to);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    auto entry = [&](const char* field, const std::string& v) {
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0);
    };
    if (cn.empty())
        entry("O", "Nelvar tests");
    else
        entry("CN", cn);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    auto ext = [&](int nid, const std::string& value) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    };
    if (!san.empty()) ext(NID_subject_alt_name, san);
    if (ca) ext(NID_basic_constraints, "critical,CA:TRUE");
    X509_sign(x, key, EVP_sha256());
    auto pem = [](auto write) {
        BIO* b = BIO_new(BIO_s_mem());
        write(b);
        char* data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        std::string s(data, static_cast<size_t>(n));
        BIO_free(b);
        return s;
    };
    out.cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    out.key = pem(
        [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

// fetch_server.py on a free loopback port, plain HTTP or, with a certificate, HTTPS; it is
// killed when this ends.
class FetchServer {
  public:
    explicit FetchServer(const std::string& folder = "", const TestCert* tls = nullptr) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         NELVAR_SOURCE_DIR "/tests/script/fetch_server.py"};
        if (tls) {
            static int n = 0;
            const std::string base = folder + "/server" + std::to_string(n++);
            std::ofstream(base + ".crt") << tls->cert;
            std::ofstream(base + ".key") << tls->key;
            argv.push_back(base + ".crt");
            argv.push_back(base + ".key");
        }
        proc_ = std::make_unique<Client>(argv);
        if (proc_->until("\n")) port = std::stoi(proc_->out);
    }
    int port = 0;
    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port) + path;
    }

  private:
    std::unique_ptr<Client> proc_;
};

}  // namespace nelvar::testing
