// What the file transfer servers (FTP, SCP) share about reading and writing the file store.
#pragma once

#include <string>

namespace nelvar {

struct Router;
struct Item;

// The byte length of a row's content without decoding it; the caller holds the router lock.
size_t fileSize(const Item& row);

// Why a file cannot be stored at a cleaned path ("" when it can): the path names an existing
// folder, or one of its parents is a file. Storing there would turn a folder into a file or
// hide a file under another. The caller holds the router lock.
std::string storeConflict(Router& r, const std::string& path);

// Why a folder cannot be made at a cleaned path ("" when it can): it or one of its parents
// is a file. The caller holds the router lock.
std::string folderConflict(Router& r, const std::string& path);

}  // namespace nelvar
