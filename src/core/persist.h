// Saved files of a router: config.json and the safe way to replace a file.
#pragma once

#include <string>
#include <string_view>

namespace nelvar {

// The path of config.json in a data folder.
std::string configPath(const std::string& dataDir);

// Writes the bytes to path + ".tmp" with the given rights (by default readable by the owner
// only) and renames that over the path, so a reader finds the old file or the new one, never
// a part. The error text, or "".
std::string writeFileAtomic(const std::string& path, std::string_view data, int mode = 0600);

}  // namespace nelvar
