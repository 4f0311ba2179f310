// /file/read and /certificate/import in the script language: the router's file store as
// scripts read it, and the certificates of a stored file turned into /certificate rows (the
// same import for the API and REST, through the engine).
#pragma once

#include <cstdint>
#include <string_view>

namespace nelvar {

// The whole number a text gives, held to the 64-bit range; 0 for anything but an optional
// sign and decimal digits.
int64_t clampedInt(std::string_view text);

// Registers /file/read and /certificate/import with the interpreter, and the import with the
// engine.
void registerFileTools();

}  // namespace nelvar
