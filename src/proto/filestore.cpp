/*
 * Answers questions about rows of "/file" without changing them: how long the content is, and
 * whether a path clashes with a row at that path or above it.
 */
#include "proto/filestore.h"

#include "core/files.h"
#include "core/router.h"

namespace nelvar {

namespace {

bool isFolderRow(const Item& row) { return row.get("type") == "directory"; }

// The first parent of a path (nearest the root first) that is a file row, or null.
ItemP fileAbove(Router& r, const std::string& path) {
    // For "a/b/c" this looks up "a" and then "a/b"; the full path is left to the callers.
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        ItemP up = r.byName("/file", path.substr(0, slash));
        if (up && !isFolderRow(*up)) return up;
    }
    return nullptr;
}

}  // namespace

size_t fileSize(const Item& row) {
    const std::string& b64 = row.get("_b64");
    if (b64.empty()) return row.get("contents").size();
    size_t pad = 0;
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '=' && pad < 2; i--) pad++;
    // Four base64 characters carry three bytes, less one for each closing "=": "QUI=" gives 3 - 1
    // = 2.
    size_t n = b64.size() / 4 * 3;
    return n >= pad ? n - pad : 0;
}

std::string storeConflict(Router& r, const std::string& path) {
    // An existing file at the path is no conflict here, just as an existing folder is none in
    // folderConflict.
    if (ItemP row = r.byName("/file", path); row && isFolderRow(*row)) return path + " is a folder";
    if (ItemP up = fileAbove(r, path)) return up->get("name") + " is a file";
    return "";
}

std::string folderConflict(Router& r, const std::string& path) {
    if (ItemP row = r.byName("/file", path); row && !isFolderRow(*row)) return path + " is a file";
    if (ItemP up = fileAbove(r, path)) return up->get("name") + " is a file";
    return "";
}

}  // namespace nelvar
