// The arguments that a stand-alone command of a real router takes and this one does not carry
// out. Passing over such an argument would leave a user believing it was carried out (a reset
// keeping the users, a backup encrypted), so each one given is refused by name instead.
#pragma once

#include <string>

#include "core/types.h"

namespace nelvar {

// The refusal of the arguments that the command at path (a power command or a backup command)
// does not carry out, naming them; none for any other command, or when all are carried out.
// Given before anything happens, the console's question included.
Err unsupportedArgs(const std::string& path, const Args& args);

}  // namespace nelvar
