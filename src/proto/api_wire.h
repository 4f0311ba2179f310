// The RouterOS API wire format: length-prefixed words, grouped into sentences that an
// empty word closes. Shared by the API server and the API client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nelvar {

// The longest word accepted from a peer.
constexpr uint64_t apiMaxWord = 16u << 20;
// A sentence may not hold more than this in all (word bytes plus a fixed charge per word),
// so that a peer cannot make us keep many maximal words or millions of tiny ones.
constexpr uint64_t apiMaxSentence = 48u << 20;
constexpr uint64_t apiWordCharge = 64;
// Before a user is in, a sentence (a login) may not hold more than this; a larger one ends
// the connection.
constexpr uint64_t apiMaxLoginSentence = 64u << 10;

// The prefix bytes of a word length.
std::string encodeLen(uint64_t n);

// Appends one word made of the parts in turn, prefix first, without a copy of the word.
void appendWord(std::string& out, std::initializer_list<std::string_view> parts);

// Each word's prefix and bytes, then the closing empty word.
std::string encodeSentence(const std::vector<std::string>& words);

// A buffered reader over a source of bytes.
class WireReader {
  public:
    // Fills up to n bytes: the count read, 0 at the end of the stream, or -1 with err set.
    using Source = std::function<long(char* buf, size_t n, std::string& err)>;
    WireReader(Source src, size_t bufSize);

    // Exactly n bytes appended to out, or an error text.
    std::string readFull(std::string& out, size_t n);
    std::string readByte(uint8_t& b);
    // What is read but not yet taken, and taking n of it: most words arrive whole.
    std::string_view buffered() const { return {buf_.get() + pos_, end_ - pos_}; }
    void skip(size_t n) { pos_ += n; }

  private:
    std::string fill();
    Source src_;
    // Left unset: only what a read fills is touched, so an idle connection holds just the
    // pages its sentences used.
    std::unique_ptr<char[]> buf_;
    size_t size_;
    size_t pos_ = 0;
    size_t end_ = 0;
};

// One length prefix: the length, or "bad length" or the reader's error.
std::string readLen(WireReader& r, uint64_t& n);

// The words up to the empty word (none for an empty sentence), or "word too long",
// "sentence too long" (past maxSentence), "bad length" or the reader's error.
std::string readSentence(WireReader& r, std::vector<std::string>& words,
                         uint64_t maxSentence = apiMaxSentence);

// Lower-case hexadecimal digits of the bytes.
std::string hexLower(std::string_view bytes);

// The answer to a login challenge: "00" and the MD5 digest of a zero byte, the password
// and the raw challenge bytes, in lower-case hexadecimal.
std::string challengeResponse(std::string_view password, std::string_view challenge);

}  // namespace nelvar
