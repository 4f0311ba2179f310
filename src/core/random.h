// The program's secret random bytes: tokens, challenges, authenticators, addresses.
// Implemented with the other platform code, as each system has its own source.
#pragma once

#include <cstddef>

namespace nelvar {

// What an operation that found no random bytes answers.
inline constexpr const char* kNoRandom = "no random source";

// Fills buf with n bytes from the system's cryptographic source; false when it gives none,
// and buf is then not to be used: a caller fails its operation rather than go on with
// bytes anyone could guess.
bool randomBytes(void* buf, size_t n);

// Puts another source in place of the system's (none puts the system's back), so that what a
// failing source does can be tried.
using RandomSource = bool (*)(void* buf, size_t n);
void replaceRandomSource(RandomSource source);

}  // namespace nelvar
