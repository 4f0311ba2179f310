#include "core/platform.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::string writePrivateFile(const std::string& path, std::string_view data) {
    auto failed = [&](int code) { return path + ": " + std::system_category().message(code); };
#ifdef _WIN32
    int fd = _wopen(fs::path(path).wstring().c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                    _S_IREAD | _S_IWRITE);
    if (fd < 0) return failed(errno);
    size_t done = 0;
    while (done < data.size()) {
        unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size() - done, 1 << 30));
        int n = _write(fd, data.data() + done, chunk);
        if (n <= 0) {
            int code = errno;
            _close(fd);
            return failed(code);
        }
        done += static_cast<size_t>(n);
    }
    if (_commit(fd) != 0 || _close(fd) != 0) return failed(errno);
    return "";
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return failed(errno);
    auto fail = [&]() {
        int code = errno;
        ::close(fd);
        return failed(code);
    };
    // open keeps the rights of a file that already existed.
    if (::fchmod(fd, 0600) != 0) return fail();
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail();
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail();
    if (::close(fd) != 0) return failed(errno);
    return "";
#endif
}

}  // namespace nelvar
