// Byte-level text helpers shared by the file store and the saved configuration.
#pragma once

#include <string>
#include <string_view>

namespace nelvar {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool validUTF8(std::string_view s);
// The length of the well-formed UTF-8 sequence at the start of s, or 0 when there is none.
size_t utf8SeqLen(std::string_view s);

// The text as UTF-16 in little-endian byte order (what Windows programs take as text); a
// byte that is not part of well-formed UTF-8 becomes U+FFFD.
std::string utf16LE(std::string_view utf8);

// The value of a hexadecimal digit of either case, or -1.
int hexDigit(char c);

// Standard base64 with "=" fill.
std::string base64Encode(std::string_view bytes);
// The decoded bytes; a damaged text gives the bytes of the whole groups before the damage
// and ok = false.
std::string base64Decode(std::string_view text, bool* ok = nullptr);

}  // namespace nelvar
