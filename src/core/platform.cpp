#include "core/platform.h"

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace nelvar {

namespace fs = std::filesystem;

namespace {

fs::path ownPath() {
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    return fs::path(buf);
#else
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
#endif
}

}  // namespace

std::string exeDir() {
    fs::path p = ownPath();
    if (p.empty()) return ".";
    std::error_code ec;
    fs::path resolved = fs::canonical(p, ec);
    if (!ec) p = resolved;
    fs::path dir = p.parent_path();
    return dir.empty() ? "." : dir.string();
}

}  // namespace nelvar
