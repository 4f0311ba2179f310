// OpenSSL is opened by the first call that needs it (a TLS or SSH client, a certificate, a
// digest) rather than with the program: linked in, its tables of pointers were most of the
// pages that every start relocated before main, and most starts never call it. libssh and
// libcurl, opened the same way, use this same copy.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdarg>
#include <cstring>

#include "core/platform_library.h"

// Ties the wrappers below to one library, so it has to stand ahead of them. It is also kept
// outside the extern "C" block: the wrappers need C linkage to take the place of the functions
// that the OpenSSL headers declare, while the program's own helpers do not.
NELVAR_LAZY_LIBRARY(NELVAR_SSL_LIBRARY)

// Each function of the library that the program calls; without the library it answers as the
// library does when it fails (no object, 0, no error).
extern "C" {

// An entry gives the return type, the name, the answer without the library, the typed parameters
// and the same parameters as bare arguments; LAZY_VOID drops the first and third. Types must match
// the OpenSSL headers, and the arguments must keep the order of the parameters. SSL_get_error
// answers SSL_ERROR_SSL because 0 is SSL_ERROR_NONE: after an SSL_read that gave 0, the caller
// sees a fatal error, not success. Some entries are reached through header macros, such as
// CRYPTO_free through OPENSSL_free or SSL_CTX_ctrl through SSL_CTX_set_min_proto_version, so a
// search for the bare name does not prove one unused.
LAZY(int, ASN1_STRING_to_UTF8, 0, (unsigned char** out, const ASN1_STRING* in), (out, in))
LAZY(ASN1_TIME*, ASN1_TIME_set, nullptr, (ASN1_TIME* s, time_t t), (s, t))
LAZY(int, ASN1_TIME_to_tm, 0, (const ASN1_TIME* s, struct tm* tm), (s, tm))
LAZY_VOID(BASIC_CONSTRAINTS_free, (BASIC_CONSTRAINTS* a), (a))
LAZY_VOID(BIO_clear_flags, (BIO* b, int flags), (b, flags))
LAZY(long, BIO_ctrl, 0, (BIO* bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg))
LAZY(int, BIO_free, 0, (BIO* a), (a))
LAZY_VOID(BIO_free_all, (BIO* a), (a))
LAZY(void*, BIO_get_data, nullptr, (BIO* a), (a))
LAZY(int, BIO_get_new_index, 0, (void), ())
LAZY(BIO_METHOD*, BIO_meth_new, nullptr, (int type, const char* name), (type, name))
LAZY(int, BIO_meth_set_create, 0, (BIO_METHOD* biom, int (*create)(BIO*)), (biom, create))
LAZY(int, BIO_meth_set_ctrl, 0, (BIO_METHOD* biom, long (*ctrl)(BIO*, int, long, void*)), (biom, ctrl))
LAZY(int, BIO_meth_set_read, 0, (BIO_METHOD* biom, int (*read)(BIO*, char*, int)), (biom, read))
LAZY(int, BIO_meth_set_write, 0, (BIO_METHOD* biom, int (*write)(BIO*, const char*, int)), (biom, write))
LAZY(BIO*, BIO_new, nullptr, (const BIO_METHOD* type), (type))
LAZY(BIO*, BIO_new_mem_buf, nullptr, (const void* buf, int len), (buf, len))
LAZY(const BIO_METHOD*, BIO_s_mem, nullptr, (void), ())
LAZY_VOID(BIO_set_data, (BIO* a, void* ptr), (a, ptr))
LAZY_VOID(BIO_set_flags, (BIO* b, int flags), (b, flags))
LAZY_VOID(BIO_set_init, (BIO* a, int init), (a, init))
LAZY_VOID(BN_free, (BIGNUM* a), (a))
LAZY(BIGNUM*, BN_new, nullptr, (void), ())
LAZY(int, BN_rand, 0, (BIGNUM* rnd, int bits, int top, int bottom), (rnd, bits, top, bottom))
LAZY(ASN1_INTEGER*, BN_to_ASN1_INTEGER, nullptr, (const BIGNUM* bn, ASN1_INTEGER* ai), (bn, ai))
LAZY_VOID(CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))
LAZY_VOID(ERR_clear_error, (void), ())
LAZY_VOID(ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))
LAZY(unsigned long, ERR_get_error, 0, (void), ())
LAZY(int, EVP_CIPHER_CTX_ctrl, 0, (EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr), (ctx, type, arg, ptr))
LAZY_VOID(EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX* c), (c))
LAZY(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, nullptr, (void), ())
LAZY(int, EVP_CipherFinal_ex, 0, (EVP_CIPHER_CTX* ctx, unsigned char* outm, int* outl), (ctx, outm, outl))
LAZY(int, EVP_CipherInit_ex, 0, (EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key, const unsigned char* iv, int enc), (ctx, cipher, impl, key, iv, enc))
LAZY(int, EVP_CipherUpdate, 0, (EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl), (ctx, out, outl, in, inl))
LAZY(int, EVP_Digest, 0, (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl), (data, count, md, size, type, impl))
LAZY(int, EVP_EncodeBlock, 0, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
LAZY(EVP_PKEY*, EVP_PKCS82PKEY, nullptr, (const PKCS8_PRIV_KEY_INFO* p8), (p8))
LAZY_VOID(EVP_PKEY_free, (EVP_PKEY* pkey), (pkey))
LAZY(int, EVP_PKEY_get_id, 0, (const EVP_PKEY* pkey), (pkey))
LAZY(int, EVP_PKEY_get_raw_private_key, 0, (const EVP_PKEY* pkey, unsigned char* priv, size_t* len), (pkey, priv, len))
LAZY(int, EVP_PKEY_get_raw_public_key, 0, (const EVP_PKEY* pkey, unsigned char* pub, size_t* len), (pkey, pub, len))
LAZY(const EVP_CIPHER*, EVP_chacha20_poly1305, nullptr, (void), ())
LAZY(const EVP_MD*, EVP_md5, nullptr, (void), ())
LAZY(const EVP_MD*, EVP_sha1, nullptr, (void), ())
LAZY(const EVP_MD*, EVP_sha256, nullptr, (void), ())
LAZY(unsigned char*, HMAC, nullptr, (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data, size_t data_len, unsigned char* md, unsigned int* md_len), (evp_md, key, key_len, data, data_len, md, md_len))
LAZY(int, PEM_read_bio, 0, (BIO* bp, char** name, char** header, unsigned char** data, long* len), (bp, name, header, data, len))
LAZY(EVP_PKEY*, PEM_read_bio_PrivateKey, nullptr, (BIO* out, EVP_PKEY** x, pem_password_cb* cb, void* u), (out, x, cb, u))
LAZY(X509*, PEM_read_bio_X509, nullptr, (BIO* out, X509** x, pem_password_cb* cb, void* u), (out, x, cb, u))
LAZY(int, PEM_write_bio_PrivateKey, 0, (BIO* out, const EVP_PKEY* x, const EVP_CIPHER* enc, const unsigned char* kstr, int klen, pem_password_cb* cb, void* u), (out, x, enc, kstr, klen, cb, u))
LAZY(int, PEM_write_bio_PrivateKey_traditional, 0, (BIO* bp, const EVP_PKEY* x, const EVP_CIPHER* enc, const unsigned char* kstr, int klen, pem_password_cb* cb, void* u), (bp, x, enc, kstr, klen, cb, u))
LAZY(int, PEM_write_bio_X509, 0, (BIO* out, const X509* x), (out, x))
LAZY_VOID(PKCS8_PRIV_KEY_INFO_free, (PKCS8_PRIV_KEY_INFO* a), (a))
LAZY(long, SSL_CTX_ctrl, 0, (SSL_CTX* ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
LAZY_VOID(SSL_CTX_free, (SSL_CTX* a0), (a0))
LAZY(SSL_CTX*, SSL_CTX_new, nullptr, (const SSL_METHOD* meth), (meth))
LAZY_VOID(SSL_CTX_set_verify, (SSL_CTX* ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))
LAZY(int, SSL_CTX_use_PrivateKey, 0, (SSL_CTX* ctx, EVP_PKEY* pkey), (ctx, pkey))
LAZY(int, SSL_CTX_use_certificate, 0, (SSL_CTX* ctx, X509* x), (ctx, x))
LAZY(long, SSL_ctrl, 0, (SSL* ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))
LAZY(int, SSL_do_handshake, 0, (SSL* s), (s))
LAZY_VOID(SSL_free, (SSL* ssl), (ssl))
LAZY(X509*, SSL_get1_peer_certificate, nullptr, (const SSL* s), (s))
LAZY(int, SSL_get_error, SSL_ERROR_SSL, (const SSL* s, int ret_code), (s, ret_code))
LAZY(SSL*, SSL_new, nullptr, (SSL_CTX* ctx), (ctx))
LAZY(int, SSL_read, 0, (SSL* ssl, void* buf, int num), (ssl, buf, num))
LAZY_VOID(SSL_set_accept_state, (SSL* s), (s))
LAZY_VOID(SSL_set_bio, (SSL* s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
LAZY_VOID(SSL_set_connect_state, (SSL* s), (s))
LAZY(int, SSL_write, 0, (SSL* ssl, const void* buf, int num), (ssl, buf, num))
LAZY(const SSL_METHOD*, TLS_client_method, nullptr, (void), ())
LAZY(const SSL_METHOD*, TLS_server_method, nullptr, (void), ())
LAZY(X509_EXTENSION*, X509V3_EXT_conf_nid, nullptr, (struct lhash_st_CONF_VALUE* conf, X509V3_CTX* ctx, int ext_nid, const char* value), (conf, ctx, ext_nid, value))
LAZY_VOID(X509V3_set_ctx, (X509V3_CTX* ctx, X509* issuer, X509* subject, X509_REQ* req, X509_CRL* crl, int flags), (ctx, issuer, subject, req, crl, flags))
LAZY_VOID(X509_EXTENSION_free, (X509_EXTENSION* a), (a))
LAZY(ASN1_STRING*, X509_NAME_ENTRY_get_data, nullptr, (const X509_NAME_ENTRY* ne), (ne))
LAZY(int, X509_NAME_add_entry_by_txt, 0, (X509_NAME* name, const char* field, int type, const unsigned char* bytes, int len, int loc, int set), (name, field, type, bytes, len, loc, set))
LAZY(X509_NAME_ENTRY*, X509_NAME_get_entry, nullptr, (const X509_NAME* name, int loc), (name, loc))
LAZY(int, X509_NAME_get_index_by_NID, 0, (const X509_NAME* name, int nid, int lastpos), (name, nid, lastpos))
LAZY(int, X509_add_ext, 0, (X509* x, X509_EXTENSION* ex, int loc), (x, ex, loc))
LAZY(int, X509_check_private_key, 0, (const X509* x509, const EVP_PKEY* pkey), (x509, pkey))
LAZY(int, X509_digest, 0, (const X509* data, const EVP_MD* type, unsigned char* md, unsigned int* len), (data, type, md, len))
LAZY_VOID(X509_free, (X509* a), (a))
LAZY(const ASN1_TIME*, X509_get0_notAfter, nullptr, (const X509* x), (x))
LAZY(const ASN1_TIME*, X509_get0_notBefore, nullptr, (const X509* x), (x))
LAZY(const char*, X509_get_default_cert_dir, "", (void), ())
LAZY(const char*, X509_get_default_cert_dir_env, "", (void), ())
LAZY(const char*, X509_get_default_cert_file, "", (void), ())
LAZY(const char*, X509_get_default_cert_file_env, "", (void), ())
LAZY(void*, X509_get_ext_d2i, nullptr, (const X509* x, int nid, int* crit, int* idx), (x, nid, crit, idx))
LAZY(ASN1_INTEGER*, X509_get_serialNumber, nullptr, (X509* x), (x))
LAZY(X509_NAME*, X509_get_subject_name, nullptr, (const X509* a), (a))
LAZY(ASN1_TIME*, X509_getm_notAfter, nullptr, (const X509* x), (x))
LAZY(ASN1_TIME*, X509_getm_notBefore, nullptr, (const X509* x), (x))
LAZY(X509*, X509_new, nullptr, (void), ())
LAZY(int, X509_set_issuer_name, 0, (X509* x, const X509_NAME* name), (x, name))
LAZY(int, X509_set_pubkey, 0, (X509* x, EVP_PKEY* pkey), (x, pkey))
LAZY(int, X509_set_version, 0, (X509* x, long version), (x, version))
LAZY(int, X509_sign, 0, (X509* x, EVP_PKEY* pkey, const EVP_MD* md), (x, pkey, md))
LAZY(PKCS8_PRIV_KEY_INFO*, d2i_PKCS8_PRIV_KEY_INFO, nullptr, (PKCS8_PRIV_KEY_INFO** a, const unsigned char** in, long len), (a, in, len))
LAZY(EVP_PKEY*, d2i_PrivateKey, nullptr, (int type, EVP_PKEY** a, const unsigned char** pp, long length), (type, a, pp, length))
LAZY(X509*, d2i_X509, nullptr, (X509** a, const unsigned char** in, long len), (a, in, len))

// The key types' further arguments as OpenSSL documents them: the bits of an RSA key, the curve
// of an EC key, none for the others.
EVP_PKEY* EVP_PKEY_Q_keygen(OSSL_LIB_CTX* ctx, const char* propq, const char* type, ...) {
    // Written out by hand because a variadic function cannot pass its "..." on to another; the
    // further arguments have to be read with their types and given again. The symbol is looked up
    // by its name as text, since the plain identifier means this very function and calling it
    // would recurse without end. decltype keeps the ellipsis in the pointer type, which a variadic
    // call needs to pass its arguments correctly. The static is set once, by the first call, while
    // other threads wait for it; a null result is kept too, so a failed lookup is not repeated.
    static const auto lazy_fn = reinterpret_cast<decltype(&EVP_PKEY_Q_keygen)>(
        nelvar::librarySymbol(lazyLibrary(), "EVP_PKEY_Q_keygen"));
    // To the caller a missing symbol looks like a failed key generation, so one null check covers
    // both. The return has to come before va_start, because leaving the function between va_start
    // and va_end is undefined behaviour.
    if (!lazy_fn) return nullptr;
    va_list more;
    // va_start takes the last named parameter, and reading begins with the argument after it. The
    // list carries neither a count nor types, so type alone decides what may be read from it;
    // reading an argument that was not passed is undefined.
    va_start(more, type);
    // Left without a value because each of the three branches below assigns it; a new branch has
    // to do the same.
    EVP_PKEY* key;
    // With "RSA" and a size_t of 2048, one size_t is read and handed on as such; with "EC" and
    // "P-256", one string pointer; with "ED25519", nothing. The caller must pass the bits as
    // size_t, since a plain int 2048 read as size_t is undefined. The comparison minds case, so
    // the two names must be in capitals: "rsa" would land in the last branch and its bits would
    // not be handed on. A further key type that takes an argument needs its own branch here. type
    // must not be null.
    if (std::strcmp(type, "RSA") == 0)
        key = lazy_fn(ctx, propq, type, va_arg(more, size_t));
    else if (std::strcmp(type, "EC") == 0)
        key = lazy_fn(ctx, propq, type, va_arg(more, const char*));
    else
        key = lazy_fn(ctx, propq, type);
    // The branches store the key instead of returning it, so that all of them pass through here:
    // each va_start needs its va_end in the same function.
    va_end(more);
    // The new key belongs to the caller, who releases it with EVP_PKEY_free. It is null when the
    // library could not make it, for example for a curve name it does not know.
    return key;
}

}  // extern "C"
