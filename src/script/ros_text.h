// Byte texts read as UTF-8: decoding with replacement, and Unicode case mapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nelvar {

// The character at byte i and its length in bytes; 0 when no valid UTF-8 starts there.
size_t utf8Next(std::string_view s, size_t i, char32_t& c);
// Bytes that are no valid UTF-8 come out as U+FFFD.
std::u32string decodeUTF8(std::string_view s);
void appendUTF8(std::string& out, char32_t c);
std::string lowerUTF8(std::string_view s);
std::string upperUTF8(std::string_view s);
// Equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace nelvar
