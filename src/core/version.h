// The program's name and version as it shows them in saved files, the banner and the log.
#pragma once

namespace nelvar {

inline constexpr const char* kVersion = "1.4.1";
inline constexpr const char* kAppName = "Nelvar 1.4.1";

}  // namespace nelvar
