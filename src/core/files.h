// The router's file store: files and folders are rows of /file, saved with the
// configuration. Paths from outside go through cleanPath and never leave the store.
// The methods putFile, ensureDir and filesUnder are declared with Router.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace nelvar {

struct Router;

// Largest entry and largest total that unzipInto reads from one archive.
inline constexpr size_t kMaxZipEntry = 32u << 20;
inline constexpr size_t kMaxZipTotal = 128u << 20;

// The longest path the store keeps, and how many elements it may have. Every name is kept
// whole in its row and saved with the configuration, so that a chain of folders costs the sum
// of its paths: unbounded, a deep chain of long names would grow the store quadratically.
inline constexpr size_t kMaxPathLength = 1024;
inline constexpr size_t kMaxPathDepth = 32;
inline constexpr size_t kMaxNameLength = 255;

// The refusal of a clean path the store cannot keep (too long, an element too long, too deep,
// or a folder or file name that a reference would read otherwise), or nothing.
Err pathBounds(std::string_view path);

// The clean form of a path inside the store: "/" separators, no leading "/", no "." or
// ".." elements (".." never climbs above the root); "" is the root.
std::string cleanPath(std::string_view path);
// The extension of the last element, dot included, in lower case; "" when it has none.
std::string fileExt(std::string_view name);
// The /file type of a name: "directory" for a folder, else by extension.
std::string fileType(std::string_view name, bool folder);
// True when content of this name is kept as text (in contents) rather than base64.
bool isTextData(std::string_view name, std::string_view content);
// The content of a /file row; the caller holds the router lock while the row is shared.
std::string fileBytes(const Item& row);
// The large content value of a /file row as the buffer the saves share, made on the first
// call after the value was written; null when the row has none. The caller holds the lock.
std::shared_ptr<const Item::SharedValue> sharedContent(const Item& row);
// A file's content taken under the router lock and decoded after it: a large value is held
// through the buffer the saves share, so that a download of many megabytes holds the lock
// for a pointer, not for a copy and a base64 decode that would keep every command waiting.
class FileBytesRef {
  public:
    explicit FileBytesRef(const Item& row);  // under the lock
    std::string bytes() const;               // needs no lock
  private:
    std::shared_ptr<const Item::SharedValue> big_;
    std::string small_;
    bool b64_ = false;
};
// Stores content in a row as text or base64 and sets its size; the caller holds the lock.
void setFileBytes(Item& row, std::string_view content);

// A file's content made ready for the store without the router lock: the text or base64
// form is chosen and encoded, and a large value gets the buffer the saves share, so that
// putFile holds the lock only to put them into the row. A write of many megabytes then
// keeps no other command of the router waiting.
struct FileContent {
    std::string path;   // clean; "" names the root, which holds no file
    std::string key;    // "contents" or "_b64"
    std::string value;  // the stored form; putFile leaves what the row held before in its place
    size_t size = 0;    // of the content itself
    std::shared_ptr<Item::SharedValue> shared;  // for a large value
    // The content shows secrets: the row is kept like a backup (markSecret) before anyone
    // hears of it. A row once marked stays so, since what it held may still be in it.
    bool secret = false;
    // Taken out of the row by putFile, so that they are freed with this record, after the
    // caller released the lock.
    std::string other;
    std::shared_ptr<const Item::SharedValue> oldShared;
};
FileContent prepareFile(std::string_view path, std::string_view content);

// Stores an exported configuration script as name, with ".rsc" added when it has none, for
// ctx. A script that shows secrets is kept like a backup, which only users of the sensitive
// right may read. The caller holds the router lock.
Err storeExport(Router& r, const Ctx& ctx, std::string name, std::string_view text,
                bool secrets);

// Whether a file of this clean path is a backup by its name (which the type follows).
bool backupName(std::string_view path);

// Why no file may be written at a clean path: a folder stands there, or a file stands where
// one of its folders must go; "" when one may. putFile refuses such a write with "failure: "
// and the reason. The caller holds the router lock.
std::string storeBlocked(Router& r, const std::string& path);
// The refusal of a file that ctx would write at a clean path, judged before its content is at
// hand, as putFile judges it: the rights, the bounds of the path and what stands there. Room
// is left to putFile, with the content. The caller holds the router lock.
Err checkFilePut(Router& r, const Ctx& ctx, const std::string& path);

// The refusal of moving a /file row (a folder with everything under it) to a clean path the
// store cannot keep, or nothing. The caller holds the router lock.
Err moveBounds(Router& r, const Item& row, const std::string& to);

// The refusal of a write that the file store has no room for.
constexpr const char* kNoRoom = "failure: not enough disk space";

// Whether the file store may grow by a row whose content goes from oldSize to newSize bytes:
// the sizes of all /file rows may not pass 62% of the model's disk, the free space the router
// shows. The refusal "failure: not enough disk space", or nothing. The caller holds the lock.
Err fileRoom(Router& r, int64_t oldSize, int64_t newSize);
// The same for a write of newSize bytes to a clean path, over the file it holds now.
Err fileRoom(Router& r, const std::string& path, int64_t newSize);
// The room the file store has left: what fileRoom lets the files grow by, never below 0.
// The caller holds the lock.
int64_t freeStoreSpace(Router& r);

// A zip archive of the files under a path (folders make no entries), named relative to the
// path's parent folder. Takes the router lock itself. "" only when no archive could be made.
std::string zipFiles(Router& r, const std::string& path);
// The same with only the files that keep accepts (called under the router lock).
std::string zipFiles(Router& r, const std::string& path,
                     const std::function<bool(const Item&)>& keep);

struct Unzipped {
    std::vector<std::string> names;    // the paths stored, in order
    std::vector<std::string> skipped;  // why an entry was left out, one text per entry
    std::string err;                   // "" when the unpacking ran to its end
};
// Unpacks an archive into a folder of the store; takes the router lock per stored file.
// A refused write stops the unpacking with the refusal as its error; an entry too large to
// store whole is skipped and named.
Unzipped unzipInto(Router& r, const Ctx& ctx, std::string_view archive, const std::string& dest);

// Writes the default hotspot page set into a folder, replacing files of the same names;
// the caller holds the router lock.
Err copyHotspotPages(Router& r, const Ctx& ctx, const std::string& folder);

// The /file hooks that keep folders, names, sizes and times right; once at start.
void registerFileHooks();

}  // namespace nelvar
