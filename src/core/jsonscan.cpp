/*
 * Walks a JSON text with one read position over a view, which is either the text in memory or the
 * unread part of a stream. The readers ask have for the bytes they need, and refill extends the
 * view when it runs short. object and array in the header call back into the caller, which reads
 * each value through the same scanner. null and eat pass over nothing but white space when they
 * fail, while string, escape and wholeNumber may stop in the middle of a token.
 */
#include "core/jsonscan.h"

#include <algorithm>
#include <array>

#include "core/textenc.h"

namespace nelvar {

namespace {

// Bytes that stand for themselves inside a string: everything but quotes, backslashes,
// control characters and the start of a multi-byte sequence.
constexpr std::array<bool, 256> plainTable() {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; c++) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return t;
}

constexpr auto kPlain = plainTable();

constexpr std::array<bool, 256> spaceTable() {
    std::array<bool, 256> t{};
    for (char c : {' ', '\t', '\n', '\r'}) t[static_cast<unsigned char>(c)] = true;
    return t;
}

constexpr auto kSpace = spaceTable();

// Example: 0x20AC takes the three-byte branch and gives E2 82 AC. The caller keeps surrogates out,
// and a joined pair is at most 0x10FFFF, so four bytes are enough.
void appendUTF8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

bool JSONScanner::refill(size_t n) {
    // No stream means a text in memory or a stream that has already ended; the bytes still in the
    // view stay readable.
    if (!in_) return false;
    // The unread tail moves to the front and the next piece follows it; the buffer keeps
    // its size, so reading a large file takes no fresh memory.
    held_.erase(0, i_);
    i_ = 0;
    // A read may bring less than a piece, so this goes on until n bytes are held or the stream
    // gives nothing more.
    while (held_.size() < n) {
        size_t kept = held_.size();
        held_.resize(kept + piece_);
        auto got = in_->sgetn(held_.data() + kept, static_cast<std::streamsize>(piece_));
        held_.resize(kept + static_cast<size_t>(std::max<std::streamsize>(got, 0)));
        if (got <= 0) {
            in_ = nullptr;
            break;
        }
    }
    // Resizing may have moved the buffer, so the view is set anew; pointers and views taken from
    // s_ before a refill no longer hold.
    s_ = held_;
    return s_.size() >= n;
}

void JSONScanner::skipSpace() {
    do {
        while (i_ < s_.size() && kSpace[static_cast<unsigned char>(s_[i_])]) i_++;
    } while (i_ == s_.size() && refill(1));
}

bool JSONScanner::eat(char c) {
    skipSpace();
    if (!have(1) || s_[i_] != c) return false;
    i_++;
    return true;
}

bool JSONScanner::atEnd() {
    skipSpace();
    return !have(1);
}

bool JSONScanner::null() {
    skipSpace();
    // What follows the four letters is left to the next step: in nullx, the x fails the caller's
    // next eat or atEnd.
    if (!have(4) || s_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
}

bool JSONScanner::hex4(unsigned& out) {
    if (!have(4)) return false;
    out = 0;
    for (int k = 0; k < 4; k++) {
        char c = s_[i_++];
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return false;
        out = out * 16 + static_cast<unsigned>(d);
    }
    return true;
}

// The escape after a backslash; a surrogate pair must come whole, as two \u escapes.
bool JSONScanner::escape(std::string& out) {
    if (!have(1)) return false;
    char c = s_[i_++];
    switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return false;
    }
    unsigned cp;
    if (!hex4(cp)) return false;
    // A low surrogate may not come first.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        unsigned low;
        if (!have(2) || s_.substr(i_, 2) != "\\u") return false;
        i_ += 2;
        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUTF8(out, cp);
    return true;
}

bool JSONScanner::string(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    for (;;) {
        size_t run = i_;
        while (run < s_.size() && kPlain[static_cast<unsigned char>(s_[run])]) run++;
        // The run is copied before any refill, which drops the bytes in front of the read
        // position.
        out.append(s_.data() + i_, run - i_);
        i_ = run;
        if (i_ == s_.size()) {
            if (!refill(1)) return false;
            continue;  // the run goes on in the next piece
        }
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            i_++;
            return true;
        }
        if (c == '\\') {
            i_++;
            if (!escape(out)) return false;
            continue;
        }
        if (c < 0x80) return false;  // a control character
        have(4);                     // a sequence cut short at the end is no UTF-8 either
        // The answer of have does not matter here, because a shorter sequence at the very end of
        // the text needs fewer than four bytes.
        size_t n = utf8SeqLen(s_.substr(i_));
        if (n == 0) return false;
        out.append(s_.data() + i_, n);
        i_ += n;
    }
}

bool JSONScanner::wholeNumber(int64_t& out) {
    skipSpace();
    bool negative = have(1) && s_[i_] == '-';
    if (negative) i_++;
    size_t digits = 0;
    bool leadingZero = false;
    uint64_t n = 0;
    while (have(1) && s_[i_] >= '0' && s_[i_] <= '9') {
        auto d = static_cast<uint64_t>(s_[i_] - '0');
        // Refuses a digit that would take n past 64 bits before it is added: after
        // 1844674407370955161 a 5 still fits and a 6 does not.
        if (n > (UINT64_MAX - d) / 10) return false;
        if (digits == 0) leadingZero = d == 0;
        n = n * 10 + d;
        digits++;
        i_++;
    }
    // A lone 0 is a number, but 007 is not, nor is a minus sign without digits.
    if (digits == 0 || (digits > 1 && leadingZero)) return false;
    // Without this, 12.5 would be read as 12 and the rest left behind.
    if (have(1) && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    // The negative side reaches one further, to -2^63.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (n > limit) return false;
    // Negating while unsigned wraps without overflow, so -2^63 works too, though its positive
    // counterpart does not fit int64_t.
    out = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
    return true;
}

}  // namespace nelvar
