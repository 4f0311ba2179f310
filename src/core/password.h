// Comparing what a login gives with what the router keeps.
#pragma once

#include <string_view>

namespace nelvar {

// Whether a given password, or a digest made from one, equals the kept one, in constant time:
// how long the answer takes tells nothing of how much of it matched. Without OpenSSL, which a
// login would otherwise open.
bool samePassword(std::string_view given, std::string_view kept);

}  // namespace nelvar
