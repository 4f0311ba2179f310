// Saved files of a router: config.json and the safe way to replace a file.
#pragma once

#include <string>
#include <string_view>

namespace nelvar {

struct Router;

// The path of config.json in a data folder.
std::string configPath(const std::string& dataDir);

// Writes the bytes to path + ".tmp" with the given rights (by default readable by the owner
// only), flushed to the disk, and renames that over the path, so a reader finds the old file
// or the new one, never a part; then, unless told otherwise, flushes the folder's entries, so
// that the new file is the one found after a power loss. The temporary is always a file made
// anew: a link or anything else in its place is never written through. The error text, or "".
std::string writeFileAtomic(const std::string& path, std::string_view data, int mode = 0600,
                            bool syncDir = true);

// The text of config.json without the file store, as a backup holds it: a load never takes
// the files back. The caller holds the router lock.
std::string backupSnapshot(Router& r);

}  // namespace nelvar
