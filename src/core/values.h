// The value formats shared by the whole program: durations, sizes, rates, booleans and
// console quoting.
#pragma once

#include <cstdint>
#include <string>

namespace nelvar {

// Durations are signed nanoseconds.
bool parseDur(const std::string& text, int64_t& ns);
std::string fmtDur(int64_t ns);
bool parseBytes(const std::string& text, int64_t& bytes);
int64_t parseRate(const std::string& text);
// "true" or "false"; false when the text is no boolean word.
bool normBool(const std::string& text, std::string& out);
std::string quoteVal(const std::string& text);

}  // namespace nelvar
