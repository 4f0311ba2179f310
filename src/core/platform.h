// What differs between the host systems the program runs on, behind a few small functions.
#pragma once

#include <string>

namespace nelvar {

// The folder of the program file, links resolved; "." when the program cannot find itself.
std::string exeDir();

}  // namespace nelvar
