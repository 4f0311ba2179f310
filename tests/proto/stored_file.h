// What the file store holds under a name, as the file transfer tests check it.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/files.h"
#include "core/router.h"

namespace nelvar::testing {

// The content of a file, "<dir>" for a folder, none when no row has the name.
inline std::optional<std::string> storedFile(Router& r, const std::string& name) {
    std::lock_guard<std::mutex> l(r.mu);
    ItemP row = r.byName("/file", name);
    if (!row) return std::nullopt;
    return row->get("type") == "directory" ? "<dir>" : fileBytes(*row);
}

inline void storeFile(Router& r, const std::string& name, const std::string& data) {
    std::lock_guard<std::mutex> l(r.mu);
    r.putFile(Ctx::program("test"), name, data);
}

}  // namespace nelvar::testing
