// The value formats shared by the whole program: durations, sizes, rates, booleans and
// console quoting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nelvar {

// Durations are signed nanoseconds.
bool parseDur(const std::string& text, int64_t& ns);
std::string fmtDur(int64_t ns);
bool parseBytes(const std::string& text, int64_t& bytes);
int64_t parseRate(const std::string& text);
// "true" or "false"; false when the text is no boolean word.
bool normBool(const std::string& text, std::string& out);
std::string quoteVal(const std::string& text);
// The text with every byte that a terminal would act on (control bytes but line end and
// tab, DEL, C1 controls, bytes of no valid UTF-8 character) written as a backslash and two
// upper-case hex digits, the escape that the script language reads back: stored text that
// a console shows cannot move its cursor, recolour it or retitle it.
std::string showControls(std::string_view text);
// Whether showControls would change the text.
bool hasControls(std::string_view text);
// The text in double quotes with backslash escapes for quotes, backslashes and control
// bytes, as messages show a name that the user gave (an empty text shows as "").
std::string quoteText(std::string_view text);

// A whole number with optional sign and base prefix ("0x", "0o" or a leading "0", "0b"),
// "_" allowed between digits; false when it does not parse or leaves the 64-bit range.
bool parseInt(std::string_view text, int64_t& n);
// A plain decimal whole number that fits an int (no sign but "-", no blanks), or fallback.
int wholeOr(std::string_view text, int fallback);
// An IPv4 address given in host byte order, dotted.
std::string fmtIPv4(uint32_t a);
// The text with ASCII letters in lower case.
std::string lowerASCII(std::string text);
// A plain decimal number: sign, digits with an optional fraction, optional exponent; no
// "inf", "nan" or hexadecimal forms.
bool parseDecimal(std::string_view text, double& out);
// The text without surrounding ASCII white space.
std::string trimSpace(std::string_view text);
// Whether a reference to a row by this name would read something else: white space at its
// ends is trimmed, "," and ";" split a list, a leading "*" makes an id.
bool readsOtherwise(std::string_view name);
// True when the texts are equal without regard to ASCII letter case (MAC addresses, ids);
// script texts compare with the Unicode equalFold of the script language.
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace nelvar
