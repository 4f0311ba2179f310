// The router's two time texts: the clock form that scripts print (1d02:00:00.500) and the
// unit form that they type (1h30m, 500ms). Durations are signed nanoseconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nelvar {

std::string fmtROSTime(int64_t ns);
// False when the text is no time; a bare integer is none.
bool parseROSTime(std::string_view text, int64_t& ns);

}  // namespace nelvar
