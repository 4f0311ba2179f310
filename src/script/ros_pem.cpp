/*
 * Turns PEM text into decoded blocks and back, and reads the fields the router keeps out of a DER
 * certificate with OpenSSL. pemBlocks finds the begin and end lines and hands what lies between to
 * decodeBody, which drops headers and white space before the base64 decoding. The DER bytes that
 * come out are what parseCert takes; the two are separate calls, so a caller can pick blocks by
 * type first. No state is kept between calls.
 */
#include "script/ros_pem.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "core/textenc.h"

namespace nelvar {

namespace {

bool atLineStart(std::string_view text, size_t pos) { return pos == 0 || text[pos - 1] == '\n'; }

// Where the line that holds pos ends, past its line feed.
size_t nextLine(std::string_view text, size_t pos) {
    size_t nl = text.find('\n', pos);
    return nl == std::string_view::npos ? text.size() : nl + 1;
}

bool blank(std::string_view rest) {
    for (char c : rest)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

// The body of one block: header lines (as encrypted keys carry them) up to the first empty
// line are left out, white space is dropped; false when the rest is no base64.
bool decodeBody(std::string_view body, std::string& der) {
    // Only the first line is searched for a colon, which is enough because base64 has none. When
    // no empty line follows the headers, the loop uses up the whole body and the block is refused
    // as empty.
    size_t first = nextLine(body, 0);
    if (body.substr(0, first).find(':') != std::string_view::npos) {
        size_t at = 0;
        while (at < body.size()) {
            size_t end = nextLine(body, at);
            std::string_view line = body.substr(at, end - at);
            at = end;
            if (blank(line)) break;
        }
        body = body.substr(at);
    }
    std::string b64;
    for (char c : body)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64 += c;
    bool ok = false;
    der = base64Decode(b64, &ok);
    return ok && !der.empty();
}

std::string utcText(const ASN1_TIME* t) {
    std::tm tm{};
    // ASN1_TIME_to_tm takes a null time to mean the current time, so null is caught first and
    // gives an empty text.
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

using X509P = std::unique_ptr<X509, decltype(&X509_free)>;

}  // namespace

std::vector<pemBlock> pemBlocks(std::string_view text) {
    static constexpr std::string_view begin = "-----BEGIN ";
    static constexpr std::string_view dashes = "-----";
    std::vector<pemBlock> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t b = text.find(begin, pos);
        if (b == std::string_view::npos) break;
        pos = b + begin.size();
        // A marker in the middle of a line starts no block. pos already lies past it, so every
        // continue in this loop resumes behind the marker and the scan advances.
        if (!atLineStart(text, b)) continue;
        size_t lineEnd = nextLine(text, pos);
        std::string_view head = text.substr(pos, lineEnd - pos);
        size_t close = head.find(dashes);
        if (close == std::string_view::npos || !blank(head.substr(close + dashes.size()))) continue;
        std::string type(head.substr(0, close));
        const std::string end = "-----END " + type + std::string(dashes);
        // No block holds another: its end is looked for only up to the next block's start, so
        // that a text of many blocks without an end is not searched to its end once per block.
        size_t next = lineEnd;
        while ((next = text.find(begin, next)) != std::string_view::npos &&
               !atLineStart(text, next))
            next++;
        const std::string_view upToNext = text.substr(0, next);
        // The end line must name the same type as the begin line and stand at the start of a line.
        // When next is npos, upToNext is the whole text.
        size_t e = lineEnd;
        while ((e = upToNext.find(end, e)) != std::string_view::npos && !atLineStart(text, e)) e++;
        if (e == std::string_view::npos) continue;
        std::string der;
        if (!decodeBody(text.substr(lineEnd, e - lineEnd), der)) continue;
        out.push_back({std::move(type), std::move(der)});
        pos = e + end.size();
    }
    return out;
}

std::string pemEncode(std::string_view type, std::string_view der) {
    const std::string b64 = base64Encode(der);
    std::string out = "-----BEGIN " + std::string(type) + "-----\n";
    // A base64 text of 100 characters gives lines of 64 and 36. Empty DER gives no body line, and
    // pemBlocks would skip such a block.
    for (size_t at = 0; at < b64.size(); at += 64) out += b64.substr(at, 64) + "\n";
    out += "-----END " + std::string(type) + "-----\n";
    return out;
}

bool parseCert(std::string_view der, certInfo& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const auto* start = p;
    X509P cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    // d2i_X509 moves p past what it read, so bytes left over behind the certificate make the call
    // fail, before out is changed.
    if (!cert || static_cast<size_t>(p - start) != der.size()) return false;

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_Digest(der.data(), der.size(), md, &mdLen, EVP_sha256(), nullptr) != 1) return false;
    static const char hex[] = "0123456789abcdef";
    out.fingerprint.clear();
    for (unsigned i = 0; i < mdLen; i++) {
        out.fingerprint += hex[md[i] >> 4];
        out.fingerprint += hex[md[i] & 15];
    }

    out.commonName.clear();
    X509_NAME* subject = X509_get_subject_name(cert.get());
    int idx = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (idx >= 0) {
        unsigned char* utf8 = nullptr;
        ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
        int n = ASN1_STRING_to_UTF8(&utf8, s);
        // A failed conversion gives a negative length and leaves the name empty. The buffer is
        // OpenSSL's allocation and is freed below in either case.
        if (n > 0) out.commonName.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
        OPENSSL_free(utf8);
    }

    auto* bc = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
    out.authority = bc && bc->ca;
    BASIC_CONSTRAINTS_free(bc);

    out.notBefore = utcText(X509_get0_notBefore(cert.get()));
    out.notAfter = utcText(X509_get0_notAfter(cert.get()));
    return true;
}

}  // namespace nelvar
