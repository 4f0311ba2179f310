// Large file contents kept beside config.json: one file per distinct content in the "files"
// folder of the data folder, named by a hash of its bytes. Each is written once, before any
// config.json names it, so that a save whose only change is a counter writes no megabytes of
// files that did not change.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace nelvar {

struct Item;

// The folder of a data folder that holds the contents.
std::string contentsDir(const std::string& dataDir);

// The name of the content file of these bytes: the hex of their 32-byte BLAKE2b hash.
std::string contentName(std::string_view bytes);

// Whether a name read from config.json is one contentName could give, and so names nothing
// outside the folder.
bool isContentName(std::string_view name);

// The members of a /file row that name its content file in place of the content itself: the
// row comes back with the bytes in base64 (_b64) or as text (contents). A row whose content
// could not be read at a start keeps the member, and so its claim on the file, until the row
// is written anew.
inline constexpr std::string_view kStoredBytes = "_blob";
inline constexpr std::string_view kStoredText = "_blobtext";
// Drops that claim: the row has been given a content of its own.
void forgetStoredContent(Item& row);

// Looks at the contents folder before a start uses it. A link is refused (false, with the
// reason in err): the folder would reach outside the data folder. Anything else that is no
// folder is moved aside inside the data folder and named on the console, so that the saves
// can make the folder.
bool settleContentsDir(const std::string& dataDir, std::string& err);

// Renames what stands at path (of any kind, a link itself and not what it points to) to
// path + ".bad-" and the local time, inside the same folder, never over another entry. The
// new path, or "" with the reason in err.
std::string keepAside(const std::string& path, std::string& err);

// Writes one content file as the other saved files are written (a fresh temporary, flushed,
// renamed into place), readable by the owner only, in a folder of the owner's only that is made
// when missing (but never its data folder). The folder's entries are not flushed here: the
// caller does it once for all it wrote. The error text, or "".
std::string writeContent(const std::string& dataDir, const std::string& name,
                         std::string_view bytes);

// Removes the contents that no row uses any more (those keep does not name) and the
// temporaries of a save that was stopped halfway. Only plain files of such names go; when only
// is given, only the contents it names do. Anything else is left alone, and named on the
// console when tell is set. The number of contents that were left because of only.
size_t sweepContents(const std::string& dataDir, const std::set<std::string>& keep,
                     const std::set<std::string>* only, bool tell);

// Whether the data folder holds a config.json kept aside because it could not be read: the
// contents it names are unknown.
bool hasKeptConfig(const std::string& dataDir);

// The plain content files of the folder, by name.
std::set<std::string> contentFilesIn(const std::string& dataDir);

// The list, in the contents folder, of the contents that a start found and could not tell
// whose they are (no config.json was read, one is kept aside, or it named contents that could
// not be found): no save removes them until a config.json names them at a start. One name a
// line; a user who knows better removes a name, or the list.
std::string sparedListPath(const std::string& dataDir);
// Reads the list into names. Something at its name that cannot be read as one is named on
// the console (what is no file, or no list, is kept aside), and the answer is false: any
// content may be on it.
bool readSparedList(const std::string& dataDir, std::set<std::string>& names);
// Puts the list on disk as a save puts its files, or removes it when names is empty. The
// error text, or "".
std::string writeSparedList(const std::string& dataDir, const std::set<std::string>& names);

}  // namespace nelvar
