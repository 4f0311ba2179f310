// Large file contents kept beside config.json: one file per distinct content in the "files"
// folder of the data folder, named by a hash of its bytes. Each is written once, before any
// config.json names it, so that a save whose only change is a counter writes no megabytes of
// files that did not change.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace nelvar {

// The folder of a data folder that holds the contents.
std::string contentsDir(const std::string& dataDir);

// The name of the content file of these bytes: the hex of their 32-byte BLAKE2b hash.
std::string contentName(std::string_view bytes);

// Whether a name read from config.json is one contentName could give, and so names nothing
// outside the folder.
bool isContentName(std::string_view name);

// Writes one content file as the other saved files are written (a temporary name, flushed,
// renamed into place), readable by the owner only, in a folder of the owner's only that is made
// when missing (but never its data folder). The error text, or "".
std::string writeContent(const std::string& dataDir, const std::string& name,
                         std::string_view bytes);

// The bytes of one content file; ok is false when it cannot be read.
std::string readContent(const std::string& dataDir, const std::string& name, bool& ok);

// Removes every entry of the folder that keep does not name: contents that no row uses any more
// and temporaries of a save that was stopped halfway.
void sweepContents(const std::string& dataDir, const std::set<std::string>& keep);

}  // namespace nelvar
