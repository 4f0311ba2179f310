// What differs between the host systems the program runs on, behind a few small functions.
#pragma once

#include <string>
#include <string_view>

namespace nelvar {

// The folder of the program file, links resolved; "." when the program cannot find itself.
std::string exeDir();

// Creates or truncates a file readable and writable by its owner only (also when it existed
// with wider rights), writes the bytes and flushes them to the disk. The error text, or ""
// on success.
std::string writePrivateFile(const std::string& path, std::string_view data);

}  // namespace nelvar
