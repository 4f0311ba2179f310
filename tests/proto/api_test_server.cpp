/*
 * Builds a one-hour self-signed certificate into a TLS server context, and runs handleAPI on
 * connections accepted by TestService, with that context or, for plain connections, a null one.
 */
#include "proto/api_test_server.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "proto/api_server.h"

namespace nelvar {

SSL_CTX* throwawayTLS() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to the certificate and key by now, so dropping the
    // local ones leaves the caller owning just ctx.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

TestAPIServer::TestAPIServer(Router& r, SSL_CTX* tls)
    : TestService(r, [&r, tls](int fd, const std::string& peer) { handleAPI(r, fd, tls, peer); }) {}

}  // namespace nelvar
