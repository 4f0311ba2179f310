/*
 * Checks the router API's wire coding: length prefixes, words, sentences and the challenge digest.
 * readerOver stands in for the socket with a string, so a test decides which bytes arrive and
 * where the stream ends. The decoders return an empty string for success and otherwise the reason,
 * and hand the decoded value back through the reference argument.
 */
#include "proto/api_wire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nelvar {
namespace {

// A reader over fixed bytes that hands them out at most chunk bytes per fill, so words
// cross buffer boundaries.
WireReader readerOver(std::string bytes, size_t bufSize = 64 * 1024) {
    // The lambda outlives this function inside the returned reader, so the position and the bytes
    // are shared state; copies of the lambda advance the same pos.
    auto pos = std::make_shared<size_t>(0);
    auto data = std::make_shared<const std::string>(std::move(bytes));
    return WireReader(
        [data, pos](char* buf, size_t n, std::string&) -> long {
            // Once the bytes are used up k is 0, and the reader reports that zero return as
            // "connection closed".
            size_t k = std::min(n, data->size() - *pos);
            std::memcpy(buf, data->data() + *pos, k);
            *pos += k;
            return static_cast<long>(k);
        },
        bufSize);
}

std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

TEST(ApiWire, LengthClassesEncodeAndDecode) {
    // Both ends of each length class are listed. For 0x4000 the prefix is three bytes: 0xC0 marks
    // the class and the value fills the remaining bits, giving C0 40 00.
    struct Case {
        uint64_t n;
        std::string prefix;
    } cases[] = {
        {0, B({0x00})},
        {127, B({0x7F})},
        {128, B({0x80, 0x80})},
        {0x3FFF, B({0xBF, 0xFF})},
        {0x4000, B({0xC0, 0x40, 0x00})},
        {0x1FFFFF, B({0xDF, 0xFF, 0xFF})},
        {0x200000, B({0xE0, 0x20, 0x00, 0x00})},
        {0x0FFFFFFF, B({0xEF, 0xFF, 0xFF, 0xFF})},
        {0x10000000, B({0xF0, 0x10, 0x00, 0x00, 0x00})},
        {0xFFFFFFFF, B({0xF0, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeLen(c.n), c.prefix) << c.n;
        // With a two-byte buffer, prefixes of three to five bytes need more than one fill.
        WireReader r = readerOver(c.prefix, 2);
        uint64_t got = 0;
        EXPECT_EQ(readLen(r, got), "") << c.n;
        EXPECT_EQ(got, c.n);
    }
}

TEST(ApiWire, DecodingAcceptsLongFormsAndRefusesBadFirstBytes) {
    uint64_t n = 0;
    // 0x80 0x05 is the two-byte form of 5, which encodeLen would write as one byte.
    WireReader longForm = readerOver(B({0x80, 0x05}));
    EXPECT_EQ(readLen(longForm, n), "");
    EXPECT_EQ(n, 5u);
    for (int first : {0xF1, 0xF8, 0xFF}) {
        WireReader r = readerOver(B({first, 0, 0, 0, 0}));
        EXPECT_EQ(readLen(r, n), "bad length") << first;
    }
    // 0xC0 calls for two more bytes and just one follows.
    WireReader cut = readerOver(B({0xC0, 0x40}));
    EXPECT_NE(readLen(cut, n), "");
}

TEST(ApiWire, SentencesRoundTrip) {
    std::vector<std::string> words{"/ip/address/print", "=.proplist=address,interface",
                                   std::string(200, 'x'), std::string(0x4001, 'y'),
                                   "=comment=a=b\x01\xff"};
    std::string bytes = encodeSentence(words) + encodeSentence({}) + encodeSentence({"/quit"});
    WireReader r = readerOver(bytes, 7);
    std::vector<std::string> got;
    ASSERT_EQ(readSentence(r, got), "");
    EXPECT_EQ(got, words);
    ASSERT_EQ(readSentence(r, got), "");
    EXPECT_TRUE(got.empty());  // a lone zero byte is an empty sentence, not an error
    ASSERT_EQ(readSentence(r, got), "");
    EXPECT_EQ(got, std::vector<std::string>{"/quit"});
    EXPECT_EQ(readSentence(r, got), "connection closed");
}

TEST(ApiWire, HostileSizesAreRefusedBeforeTheBytesArrive) {
    std::vector<std::string> got;
    // Only the prefix is sent: a refusal must not wait for (or reserve) the word itself.
    WireReader tooLong = readerOver(encodeLen(apiMaxWord + 1));
    EXPECT_EQ(readSentence(tooLong, got), "word too long");
    WireReader huge = readerOver(B({0xF0, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(readSentence(huge, got), "word too long");
    WireReader bad = readerOver(encodeLen(3) + "abc" + B({0xF8}));
    EXPECT_EQ(readSentence(bad, got), "bad length");

    std::string maxWord(apiMaxWord, 'm');
    WireReader exact = readerOver(encodeSentence({"/x", maxWord}));
    ASSERT_EQ(readSentence(exact, got), "");
    EXPECT_EQ(got[1].size(), apiMaxWord);

    // Each word is within the word limit, so the refusal comes from their sum.
    std::string many = encodeSentence({maxWord, maxWord, maxWord});
    WireReader three = readerOver(many);
    EXPECT_EQ(readSentence(three, got), "sentence too long");
}

TEST(ApiWire, EndOfStreamInsideAWordIsAnError) {
    std::vector<std::string> got;
    WireReader r = readerOver(encodeLen(10) + "abc");
    EXPECT_EQ(readSentence(r, got), "connection closed");
    // The word is whole here, but the zero byte that ends a sentence never comes.
    WireReader noClose = readerOver(encodeLen(3) + "abc");
    EXPECT_EQ(readSentence(noClose, got), "connection closed");
}

TEST(ApiWire, ChallengeResponse) {
    // MD5 of 0x00, "pw" and sixteen 0x01 bytes, computed with another tool.
    EXPECT_EQ(challengeResponse("pw", std::string(16, '\x01')),
              "00d2558a60b4eb9ef5c790231e3158e960");
    EXPECT_EQ(hexLower(std::string("\x00\xab\xff", 3)), "00abff");
}

}  // namespace
}  // namespace nelvar
