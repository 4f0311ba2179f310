#include "cli/hostkeys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <memory>

namespace nelvar {

namespace {

void putU32(std::string& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xFF);
}

void putString(std::string& b, std::string_view s) {
    putU32(b, static_cast<uint32_t>(s.size()));
    b.append(s);
}

std::string base64Lines(const std::string& data) {
    std::string enc(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(enc.data()),
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
    enc.resize(static_cast<size_t>(n));
    std::string out;
    for (size_t i = 0; i < enc.size(); i += 70) out += enc.substr(i, 70) + "\n";
    return out;
}

// The unencrypted OpenSSH private-key format of an Ed25519 key.
std::string openSSHEd25519(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), (int)pem.size()),
                                                  BIO_free);
    if (!bio) return "";
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::string seed(32, '\0'), pub(32, '\0');
    size_t seedLen = seed.size(), pubLen = pub.size();
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()),
                                     &seedLen) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                    &pubLen) != 1 ||
        seedLen != 32 || pubLen != 32) {
        ERR_clear_error();
        return "";
    }
    const std::string type = "ssh-ed25519";
    std::string pubBlob;
    putString(pubBlob, type);
    putString(pubBlob, pub);

    std::string priv;
    putU32(priv, 0x4E454C56);  // the two check words only have to agree
    putU32(priv, 0x4E454C56);
    putString(priv, type);
    putString(priv, pub);
    putString(priv, seed + pub);
    putString(priv, "");
    for (char pad = 1; priv.size() % 8 != 0; pad++) priv += pad;

    std::string blob("openssh-key-v1", 15);  // the magic includes its NUL
    putString(blob, "none");
    putString(blob, "none");
    putString(blob, "");
    putU32(blob, 1);
    putString(blob, pubBlob);
    putString(blob, priv);
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64Lines(blob) +
           "-----END OPENSSH PRIVATE KEY-----\n";
}

}  // namespace

std::string sshKeyText(const HostKey& key) {
    if (key.type == "ssh-ed25519") return openSSHEd25519(key.pem);
    return key.pem;
}

}  // namespace nelvar
