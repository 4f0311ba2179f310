/*
 * Turns words into length-prefixed bytes and such bytes back into words. Writing builds on
 * appendLen; reading pulls from a WireReader, which refills its one buffer only once everything in
 * it is taken. Read errors travel up as text, with an empty string for success, so readSentence
 * stops at the first failure below it. The MD5 login answer is built here too.
 */
#include "proto/api_wire.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace nelvar {

namespace {

// The high bits of the first byte tell how many bytes follow. For 300, 300 | 0x8000 is 0x812C,
// sent as 81 2C; readLen takes 0x81 & 0x3F = 1, then 1 << 8 | 0x2C = 300. The ranges here and in
// readLen must stay in step.
void appendLen(std::string& p, uint64_t n) {
    auto bytes = [&](uint64_t v, int count) {
        for (int i = count - 1; i >= 0; --i) p.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    if (n < 0x80) {
        bytes(n, 1);
    } else if (n < 0x4000) {
        bytes(n | 0x8000, 2);
    } else if (n < 0x200000) {
        bytes(n | 0xC00000, 3);
    } else if (n < 0x10000000) {
        bytes(n | 0xE0000000, 4);
    } else {
        p.push_back(static_cast<char>(0xF0));
        bytes(n & 0xFFFFFFFF, 4);
    }
}

}  // namespace

std::string encodeLen(uint64_t n) {
    std::string p;
    appendLen(p, n);
    return p;
}

void appendWord(std::string& out, std::initializer_list<std::string_view> parts) {
    size_t n = 0;
    for (auto part : parts) n += part.size();
    appendLen(out, n);
    for (auto part : parts) out.append(part);
}

std::string encodeSentence(const std::vector<std::string>& words) {
    // One for the closing zero byte and up to five prefix bytes a word, so out need not grow
    // again.
    size_t total = 1;
    for (const auto& w : words) total += w.size() + 5;
    std::string out;
    out.reserve(total);
    for (const auto& w : words) appendWord(out, {w});
    out.push_back('\0');
    return out;
}

WireReader::WireReader(Source src, size_t bufSize)
    : src_(std::move(src)), buf_(std::make_unique_for_overwrite<char[]>(bufSize)), size_(bufSize) {}

// Overwrites the buffer from its start, so it may run only when pos_ equals end_; a view from
// buffered() does not outlive it.
std::string WireReader::fill() {
    std::string err;
    long n = src_(buf_.get(), size_, err);
    if (n < 0) return err.empty() ? "read error" : err;
    if (n == 0) return "connection closed";
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    return "";
}

// On an error, out keeps the bytes that came before it.
std::string WireReader::readFull(std::string& out, size_t n) {
    while (n > 0) {
        if (pos_ == end_) {
            if (auto err = fill(); !err.empty()) return err;
        }
        size_t k = std::min(n, end_ - pos_);
        out.append(buf_.get() + pos_, k);
        pos_ += k;
        n -= k;
    }
    return "";
}

std::string WireReader::readByte(uint8_t& b) {
    if (pos_ == end_) {
        if (auto err = fill(); !err.empty()) return err;
    }
    b = static_cast<uint8_t>(buf_[pos_++]);
    return "";
}

std::string readLen(WireReader& r, uint64_t& n) {
    if (auto in = r.buffered(); !in.empty() && static_cast<uint8_t>(in[0]) < 0x80) {
        n = static_cast<uint8_t>(in[0]);
        r.skip(1);
        return "";
    }
    uint8_t b = 0;
    if (auto err = r.readByte(b); !err.empty()) return err;
    int more;
    if (b < 0x80) {
        n = b;
        return "";
    } else if (b < 0xC0) {
        n = b & 0x3F;
        more = 1;
    } else if (b < 0xE0) {
        n = b & 0x1F;
        more = 2;
    } else if (b < 0xF0) {
        n = b & 0x0F;
        more = 3;
    } else if (b == 0xF0) {
        n = 0;
        more = 4;
    } else {
        return "bad length";
    }
    for (int i = 0; i < more; ++i) {
        if (auto err = r.readByte(b); !err.empty()) return err;
        n = (n << 8) | b;
    }
    return "";
}

std::string readSentence(WireReader& r, std::vector<std::string>& words, uint64_t maxSentence) {
    words.clear();
    uint64_t total = 0;
    for (;;) {
        uint64_t n = 0;
        if (auto err = readLen(r, n); !err.empty()) return err;
        if (n == 0) return "";
        if (n > apiMaxWord) return "word too long";
        // Both limits apply before the word's bytes are read. Three words of 16 MiB come to 48 MiB
        // plus 192 bytes, so under the default limit the third is refused.
        total += n + apiWordCharge;
        if (total > maxSentence) return "sentence too long";
        if (auto in = r.buffered(); in.size() >= n) {
            words.emplace_back(in.data(), static_cast<size_t>(n));
            r.skip(static_cast<size_t>(n));
            continue;
        }
        // The word grows as its bytes arrive: a prefix alone never reserves 16 MiB.
        std::string w;
        if (auto err = r.readFull(w, static_cast<size_t>(n)); !err.empty()) return err;
        words.push_back(std::move(w));
    }
}

std::string hexLower(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // A signed char would give a negative index for bytes from 0x80 up.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string challengeResponse(std::string_view password, std::string_view challenge) {
    // The count form is needed: a string made from the literal "\0" would be empty.
    std::string msg(1, '\0');
    msg.append(password);
    msg.append(challenge);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(msg.data(), msg.size(), md, &len, EVP_md5(), nullptr);
    return "00" + hexLower(std::string_view(reinterpret_cast<char*>(md), len));
}

}  // namespace nelvar
