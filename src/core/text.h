// Text pieces shared by the console's grammar and layouts: code points, padding and colours.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nelvar {

// The colour sequences of the console; every coloured piece ends with colReset.
inline constexpr const char* colReset = "\x1b[0m";
inline constexpr const char* colGrey = "\x1b[90m";
inline constexpr const char* colBold = "\x1b[1m";
inline constexpr const char* colCyan = "\x1b[36m";
inline constexpr const char* colGreen = "\x1b[32m";
inline constexpr const char* colBlue = "\x1b[34m";
inline constexpr const char* colRed = "\x1b[31m";
inline constexpr const char* colYellow = "\x1b[33m";

// The characters of a text. A byte that starts no well-formed UTF-8 sequence stands for
// itself, as rawByte(b), so that no input byte is lost.
std::vector<char32_t> codePoints(std::string_view s);
constexpr char32_t rawByte(unsigned char b) { return 0xDC00 + b; }
// Appends one character of codePoints in its original bytes.
void appendChar(std::string& out, char32_t c);

// The number of characters of a text.
size_t charCount(std::string_view s);
// The first n characters of a text.
std::string firstChars(std::string_view s, size_t n);
// The text followed by spaces up to width characters.
std::string padChars(std::string_view s, size_t width);
// The length in bytes without the escape sequences ESC "[" digits and ";" and one letter.
size_t visibleLen(std::string_view s);

// An optional sign and decimal digits; false on anything else or past the 64-bit range.
bool wholeNumber(std::string_view s, int64_t& n);

// The pieces between the separators, empty ones included.
std::vector<std::string> splitAt(const std::string& s, char sep);

std::string upperASCII(std::string_view s);
std::string trimRight(std::string s, char c = ' ');

}  // namespace nelvar
