#include "core/saved_contents.h"

#include <sodium.h>

#include <filesystem>
#include <fstream>

#include "core/persist.h"

namespace nelvar {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHashBytes = 32;

}  // namespace

std::string contentsDir(const std::string& dataDir) {
    return (fs::path(dataDir.empty() ? "." : dataDir) / "files").string();
}

std::string contentName(std::string_view bytes) {
    unsigned char h[kHashBytes];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * kHashBytes, '0');
    for (size_t i = 0; i < kHashBytes; i++) {
        out[2 * i] = digits[h[i] >> 4];
        out[2 * i + 1] = digits[h[i] & 15];
    }
    return out;
}

bool isContentName(std::string_view name) {
    return name.size() == 2 * kHashBytes &&
           name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string writeContent(const std::string& dataDir, const std::string& name,
                         std::string_view bytes) {
    const fs::path dir = contentsDir(dataDir);
    std::error_code ec;
    // Only the one level: a data folder removed meanwhile (a lab router's) stays removed.
    if (fs::create_directory(dir, ec))
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return writeFileAtomic((dir / name).string(), bytes);
}

std::string readContent(const std::string& dataDir, const std::string& name, bool& ok) {
    ok = false;
    std::ifstream f(fs::path(contentsDir(dataDir)) / name, std::ios::binary | std::ios::ate);
    if (!f) return {};
    const std::streamoff size = f.tellg();
    if (size < 0) return {};
    std::string out(static_cast<size_t>(size), '\0');
    f.seekg(0);
    if (!f.read(out.data(), size)) return {};
    ok = true;
    return out;
}

void sweepContents(const std::string& dataDir, const std::set<std::string>& keep) {
    std::error_code ec;
    fs::directory_iterator it(contentsDir(dataDir), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code rm;
        if (!keep.count(it->path().filename().string())) fs::remove(it->path(), rm);
    }
}

}  // namespace nelvar
