// What a folder holds, as the tests that damage a data folder compare it before and after.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace nelvar::testing {

// Everything under a folder, links as links and FIFOs as FIFOs: what a program must leave as
// it found it.
inline std::map<std::string, std::string> folderTree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_type type = it->symlink_status(ec).type();
        std::string& v = out[fs::relative(it->path(), root).string()];
        if (type == fs::file_type::symlink) {
            v = "-> " + fs::read_symlink(it->path(), ec).string();
        } else if (type == fs::file_type::regular) {
            std::ifstream f(it->path(), std::ios::binary);
            v = std::string(std::istreambuf_iterator<char>(f), {});
        } else {
            v = "kind " + std::to_string(static_cast<int>(type));
        }
    }
    return out;
}

// The entries of a folder whose names begin with prefix.
inline std::vector<std::filesystem::path> entriesStartingWith(const std::filesystem::path& dir,
                                                              const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(prefix, 0) == 0) out.push_back(it->path());
    return out;
}

}  // namespace nelvar::testing
