#include "core/platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/peer_owner.h"
#include "core/platform_library.h"
#include "core/process_problems.h"
#include "core/program.h"
#include "core/random.h"
#include "core/types.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock first: iphlpapi needs its types.
#include <fcntl.h>
#include <intrin.h>
#include <io.h>
#include <iphlpapi.h>
#include <sys/stat.h>
#include <windows.h>
// windows.h first: bcrypt needs its types.
#include <bcrypt.h>
#pragma comment(lib, "iphlpapi.lib")
#pragma comment(lib, "bcrypt.lib")
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

std::string exePath() {
    fs::path p = ownPath();
    if (p.empty()) return "";
    std::error_code ec;
    fs::path resolved = fs::canonical(p, ec);
    return (ec ? p : resolved).string();
}

std::string exeDir() {
    fs::path p = ownPath();
    if (p.empty()) return ".";
    std::error_code ec;
    fs::path resolved = fs::canonical(p, ec);
    if (!ec) p = resolved;
    fs::path dir = p.parent_path();
    return dir.empty() ? "." : dir.string();
}

#ifndef _WIN32

namespace {

std::atomic<bool> stopArmed{false};

Done& stopSignal() {
    static Done d;
    return d;
}

// A program file on the PATH, or "" when there is none; absOnly passes over relative
// entries, which name whatever folder the program happens to run in.
std::string onPath(const std::string& name, bool absOnly = false) {
    const char* path = std::getenv("PATH");
    if (!path) return "";
    std::string all = path;
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string dir = all.substr(start, end - start);
        if (!dir.empty() && (!absOnly || dir[0] == '/')) {
            std::string p = dir + "/" + name;
            if (::access(p.c_str(), X_OK) == 0) return p;
        }
        start = end + 1;
    }
    return "";
}

}  // namespace

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void raiseOpenFileLimit() {
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

void fewMallocArenas() {
    // Every router runs a dozen threads, and the C library gives threads up to eight heaps
    // per core, each holding on to the memory its threads freed: a lab of a hundred routers
    // kept about a megabyte per router that way. A few heaps shared by all threads hold
    // about half of it, and the threads mostly sleep. A MALLOC_ARENA_MAX of the user's wins.
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 4);
    // Large blocks (request bodies, files) go back to the system when freed. Left to itself
    // the C library raises this threshold to the largest block freed so far, and from then
    // on keeps every such block in its heaps: twenty 8 MB bodies at once stayed held.
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void giveBackFreedMemory() { malloc_trim(0); }

void nameTask(const char* name) {
    char shortName[16] = {};
    std::snprintf(shortName, sizeof shortName, "%s", name);
    pthread_setname_np(pthread_self(), shortName);
}

void takeStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Every task started later inherits the block, so only the waiter below sees them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (stopArmed.load()) {
                stopSignal().close();
                continue;
            }
            // Before the router is up an interrupt ends the process as it would by default.
            ::signal(sig, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(sig);
        }
    }).detach();
}

void armStopSignal() { stopArmed.store(true); }

void waitStopSignal() {
    armStopSignal();
    stopSignal().wait();
}

void openBrowser(const std::string& url) {
    std::string prog = onPath("xdg-open");
    if (prog.empty()) return;
    pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        ::execl(prog.c_str(), prog.c_str(), url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Reaped by a task of its own, so that it leaves nothing behind.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

std::string userConfigDir() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
    return ".";
}

namespace {

// The IPv4 addresses of the PC's interfaces in system order; upOnly leaves out loopback and
// interfaces that are down.
std::vector<HostAddr4> ipv4Addrs(bool upOnly) {
    std::vector<HostAddr4> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (upOnly && (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK))) continue;
        HostAddr4 h;
        h.iface = a->ifa_name ? a->ifa_name : "";
        h.ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        if (a->ifa_netmask)
            h.mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        out.push_back(std::move(h));
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

std::vector<HostAddr4> hostIPv4() { return ipv4Addrs(true); }

std::vector<HostAddr4> allHostIPv4() { return ipv4Addrs(false); }

std::vector<std::string> hostAddressTexts() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        char buf[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (a->ifa_addr->sa_family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        else if (a->ifa_addr->sa_family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        if (raw && inet_ntop(a->ifa_addr->sa_family, raw, buf, sizeof buf)) out.emplace_back(buf);
    }
    freeifaddrs(list);
    return out;
}

std::string pcHostName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

bool hasInterface(const std::string& name) {
    return !name.empty() && name.size() < IF_NAMESIZE && if_nametoindex(name.c_str()) != 0;
}

std::string neighbourTableText() { return readWholeFile("/proc/net/arp"); }

std::string arpTableText(const std::string& ip, bool& failed) {
    bool read = false;
    std::string table = readWholeFile("/proc/net/arp", &read);
    failed = false;
    if (read) return table;
    // Without the kernel's table at hand, the command in its numeric form.
    ProgramResult r = runProgram({"arp", "-n", ip}, std::chrono::seconds(3));
    failed = !r.ok();
    return r.output;
}

std::string powerShellPath() { return onPath("powershell.exe", true); }

std::string defaultRouteIface() {
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric ...; the default route has
    // the destination 00000000 and the up flag (1).
    std::ifstream in("/proc/net/route");
    std::string line, best;
    long bestMetric = LONG_MAX;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string iface, dst, gw;
        unsigned flags = 0;
        long ref = 0, use = 0, metric = 0;
        if (!(f >> iface >> dst >> gw >> std::hex >> flags >> std::dec >> ref >> use >> metric))
            continue;
        if (dst == "00000000" && (flags & 1) && metric < bestMetric) {
            best = iface;
            bestMetric = metric;
        }
    }
    return best;
}
#endif

#ifdef _WIN32
std::string arpTableText(const std::string& ip, bool& failed) {
    // Windows' arp prints addresses only; it looks no names up.
    ProgramResult r = runProgram({"arp", "-a", ip}, std::chrono::seconds(3));
    failed = !r.ok();
    return r.output;
}

std::string powerShellPath() {
    // The search path's copy first, as a console would start it, then the system's own.
    DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(n, L'\0');
    if (n > 0) path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
    size_t start = 0;
    while (start <= path.size()) {
        size_t stop = path.find(L';', start);
        if (stop == std::wstring::npos) stop = path.size();
        fs::path dir(path.substr(start, stop - start));
        std::error_code ec;
        if (dir.is_absolute() && fs::is_regular_file(dir / L"powershell.exe", ec))
            return (dir / L"powershell.exe").string();
        start = stop + 1;
    }
    wchar_t sys[MAX_PATH];
    UINT k = GetSystemDirectoryW(sys, MAX_PATH);
    if (k > 0 && k < MAX_PATH) {
        fs::path p =
            fs::path(std::wstring(sys, k)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) return p.string();
    }
    return "";
}
#endif

namespace {

std::string dotted(uint32_t ip) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255,
                  ip & 255);
    return buf;
}

}  // namespace

std::string hostAddr::String() const {
    if (!hasNet) return "192.168.1.100/24";
    int len = 0;
    uint32_t m = mask;
    while (m & 0x80000000u) {
        len++;
        m <<= 1;
    }
    if (m != 0) len = 0;  // not a single run of ones
    return dotted(ip) + "/" + std::to_string(len);
}

std::string hostText(const std::optional<hostAddr>& pc) {
    return pc ? pc->String() : hostAddr{}.String();
}

std::optional<hostAddr> hostNet() {
    static std::mutex mu;
    static std::optional<hostAddr> cached;
    static std::chrono::steady_clock::time_point when;
    std::lock_guard<std::mutex> lock(mu);
    auto now = std::chrono::steady_clock::now();
    if (cached && now - when < std::chrono::seconds(30)) return cached;

    // The address of the interface that carries the default route is the one the PC uses
    // towards the outside; without a default route the first address will do.
    const auto addrs = hostIPv4();
    const std::string out = defaultRouteIface();
    const HostAddr4* pick = nullptr;
    for (const auto& a : addrs) {
        if (!pick) pick = &a;
        if (!out.empty() && a.iface == out) {
            pick = &a;
            break;
        }
    }
    if (!pick) {
        cached.reset();
        return std::nullopt;
    }
    hostAddr h;
    h.ip = pick->ip;
    h.mask = pick->mask;
    h.net = pick->ip & pick->mask;
    h.hasNet = true;
    cached = h;
    when = now;
    return cached;
}

std::string routeTableGateway(std::string_view table) {
    bool heading = true;
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string_view::npos) end = table.size();
        std::string_view line = table.substr(start, end - start);
        start = end + 1;
        if (heading) {
            heading = false;
            continue;
        }
        std::istringstream f{std::string(line)};
        std::string iface, dst, gw;
        if (!(f >> iface >> dst >> gw) || dst != "00000000") continue;
        if (gw.empty() || gw.size() > 8 ||
            gw.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            continue;
        // The kernel writes the address in its own byte order: the low byte is the first
        // octet on the machines this reads.
        uint32_t v = static_cast<uint32_t>(std::stoul(gw, nullptr, 16));
        return std::to_string(v & 255) + "." + std::to_string((v >> 8) & 255) + "." +
               std::to_string((v >> 16) & 255) + "." + std::to_string(v >> 24);
    }
    return "";
}

std::string linuxGateway() {
    std::ifstream in("/proc/net/route");
    if (!in) return "";
    std::ostringstream text;
    text << in.rdbuf();
    return routeTableGateway(text.str());
}

std::string hostGateway(const std::optional<hostAddr>& pc) {
    if (!pc || !pc->hasNet) return "192.168.1.1";
    std::string gw = linuxGateway();
    return gw.empty() ? dotted(pc->net + 1) : gw;
}

std::string writePrivateFile(const std::string& path, std::string_view data) {
    return writeFileMode(path, data, 0600);
}

std::string readWholeFile(const std::string& path, bool* ok) {
    std::ifstream f(path, std::ios::binary);
    if (ok) *ok = static_cast<bool>(f);
    if (!f) return {};
    std::ostringstream b;
    b << f.rdbuf();
    return b.str();
}

std::string writeFileMode(const std::string& path, std::string_view data, int mode) {
    auto failed = [&](int code) { return path + ": " + std::system_category().message(code); };
#ifdef _WIN32
    int fd = _wopen(fs::path(path).wstring().c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                    mode & 0200 ? _S_IREAD | _S_IWRITE : _S_IREAD);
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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return failed(errno);
    auto fail = [&]() {
        int code = errno;
        ::close(fd);
        return failed(code);
    };
    // open keeps the rights of a file that already existed.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail();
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

namespace {

// The bytes to a freshly opened descriptor, flushed to the disk, the descriptor closed.
template <class Write, class Flush, class Close>
int writeAllAndFlush(std::string_view data, Write write, Flush flush, Close close) {
    size_t done = 0;
    while (done < data.size()) {
        auto n = write(data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int code = n < 0 ? errno : EIO;
            close();
            return code;
        }
        done += static_cast<size_t>(n);
    }
    if (flush() != 0) {
        int code = errno;
        close();
        return code;
    }
    return close() != 0 ? errno : 0;
}

}  // namespace

std::string writeNewFile(const std::string& path, std::string_view data, int mode) {
    auto failed = [&](int code) { return path + ": " + std::system_category().message(code); };
#ifdef _WIN32
    // Windows follows no link that a user without special rights could plant.
    int fd = _wopen(fs::path(path).wstring().c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                    mode & 0200 ? _S_IREAD | _S_IWRITE : _S_IREAD);
    if (fd < 0) return failed(errno);
    int code = writeAllAndFlush(
        data,
        [&](const char* p, size_t n) {
            return _write(fd, p, static_cast<unsigned>(std::min<size_t>(n, 1 << 30)));
        },
        [&] { return _commit(fd); }, [&] { return _close(fd); });
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return failed(errno);
    // The process's umask must not take rights away from the owner.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        int code = errno;
        ::close(fd);
        return failed(code);
    }
    int code = writeAllAndFlush(
        data, [&](const char* p, size_t n) { return ::write(fd, p, n); },
        [&] { return ::fsync(fd); }, [&] { return ::close(fd); });
#endif
    return code ? failed(code) : "";
}

std::string syncFolder(const std::string& dir) {
#ifdef _WIN32
    // NTFS journals the entries of a folder with the rename itself; there is nothing to flush.
    (void)dir;
    return "";
#else
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return dir + ": " + std::system_category().message(errno);
    int rc = ::fsync(fd);
    int code = errno;
    ::close(fd);
    if (rc == 0 || code == EINVAL || code == ENOTSUP) return "";
    return dir + ": " + std::system_category().message(code);
#endif
}

std::string entryKindText(const std::string& path) {
    std::error_code ec;
    switch (fs::symlink_status(path, ec).type()) {
        case fs::file_type::regular:
            return "a plain file";
        case fs::file_type::directory:
            return "a folder";
        case fs::file_type::symlink:
            return "a link";
        case fs::file_type::fifo:
            return "a FIFO";
        case fs::file_type::block:
        case fs::file_type::character:
            return "a device";
        case fs::file_type::socket:
            return "a socket";
        default:
            return "no plain file";
    }
}

namespace {

// What a mode of the system's stat says stands somewhere, for a message.
std::string modeKindText(unsigned mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return "a plain file";
        case S_IFDIR:
            return "a folder";
#ifndef _WIN32
        case S_IFIFO:
            return "a FIFO";
        case S_IFBLK:
#endif
        case S_IFCHR:
            return "a device";
        default:
            return "no plain file";
    }
}

}  // namespace

PlainFile::~PlainFile() { close(); }

void PlainFile::close() {
    if (fd_ < 0) return;
#ifdef _WIN32
    _close(static_cast<int>(fd_));
#else
    ::close(static_cast<int>(fd_));
#endif
    fd_ = -1;
}

PlainRead PlainFile::open(const std::string& path, uint64_t bound, std::string& why) {
    close();
    why.clear();
    size_ = given_ = 0;
    bound_ = bound;
    setg(nullptr, nullptr, nullptr);
    // A first look names what stands there without opening it: opening a device can act.
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(path, ec).type();
    if (type == fs::file_type::not_found) return PlainRead::missing;
    if (ec) {
        why = ec.message();
        return PlainRead::failed;
    }
    if (type == fs::file_type::symlink) {
        why = fs::exists(fs::status(path, ec)) ? "a link" : "a link to nothing";
        return PlainRead::notPlain;
    }
    if (type != fs::file_type::regular) {
        why = entryKindText(path);
        return PlainRead::notPlain;
    }
    // Something may have taken the file's place since the look: the open neither follows a
    // link nor waits for a writer, and what it opened is looked at again.
#ifdef _WIN32
    const int fd = _wopen(fs::path(path).wstring().c_str(), _O_RDONLY | _O_BINARY);
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT) return PlainRead::missing;
#ifndef _WIN32
        if (code == ELOOP) {
            why = "a link";
            return PlainRead::notPlain;
        }
#endif
        why = std::generic_category().message(code);
        return PlainRead::failed;
    }
    fd_ = fd;
#ifdef _WIN32
    struct _stat64 st {};
    const bool looked = _fstat64(fd, &st) == 0;
#else
    struct stat st {};
    const bool looked = ::fstat(fd, &st) == 0;
#endif
    if (!looked) {
        why = std::generic_category().message(errno);
        close();
        return PlainRead::failed;
    }
    if ((st.st_mode & S_IFMT) != S_IFREG) {
        why = modeKindText(static_cast<unsigned>(st.st_mode));
        close();
        return PlainRead::notPlain;
    }
    size_ = static_cast<uint64_t>(st.st_size);
    if (size_ > bound_) {
        why = "too large to read";
        close();
        return PlainRead::failed;
    }
    return PlainRead::ok;
}

std::streamsize PlainFile::xsgetn(char* s, std::streamsize n) {
    std::streamsize got = 0;
    // One byte past the bound is given, so that a reader tells a file that grew too large
    // since it was opened from one that ends at the bound.
    while (fd_ >= 0 && got < n && given_ <= bound_) {
        const auto want = static_cast<size_t>(
            std::min<uint64_t>(static_cast<uint64_t>(n - got), bound_ + 1 - given_));
#ifdef _WIN32
        const int r = _read(static_cast<int>(fd_), s + got,
                            static_cast<unsigned>(std::min<size_t>(want, 1 << 30)));
#else
        const ssize_t r = ::read(static_cast<int>(fd_), s + got, want);
        if (r < 0 && errno == EINTR) continue;
#endif
        // An error ends the stream as its end does; readAll names it.
        if (r < 0) err_ = errno;
        if (r <= 0) break;
        got += r;
        given_ += static_cast<uint64_t>(r);
    }
    return got;
}

PlainFile::int_type PlainFile::underflow() {
    if (xsgetn(&one_, 1) != 1) return traits_type::eof();
    setg(&one_, &one_, &one_ + 1);
    return traits_type::to_int_type(one_);
}

PlainRead PlainFile::readAll(std::string& out, std::string& why) {
    out.clear();
    why.clear();
    if (fd_ < 0) {
        why = "not open";
        return PlainRead::failed;
    }
    setg(nullptr, nullptr, nullptr);
#ifdef _WIN32
    const bool back = _lseeki64(static_cast<int>(fd_), 0, SEEK_SET) == 0;
#else
    const bool back = ::lseek(static_cast<int>(fd_), 0, SEEK_SET) == 0;
#endif
    if (!back) {
        why = std::generic_category().message(errno);
        return PlainRead::failed;
    }
    given_ = 0;
    err_ = 0;
    // One byte of room past the size shows the end without growing the buffer, unless the
    // file grew meanwhile.
    try {
        out.resize(static_cast<size_t>(size_ + 1));
        size_t done = 0;
        for (;;) {
            if (done == out.size())
                out.resize(static_cast<size_t>(std::min<uint64_t>(out.size() * 2, bound_ + 1)));
            const std::streamsize n =
                xsgetn(out.data() + done, static_cast<std::streamsize>(out.size() - done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        out.resize(done);
    } catch (const std::bad_alloc&) {
        err_ = ENOMEM;
    }
    if (err_ != 0 || out.size() > bound_) {
        why = err_ != 0 && err_ != ENOMEM ? std::generic_category().message(err_)
                                          : "too large to read";
        std::string().swap(out);
        return PlainRead::failed;
    }
    return PlainRead::ok;
}

PlainRead readPlainFile(const std::string& path, std::string& out, std::string& why,
                        uint64_t bound) {
    out.clear();
    PlainFile f;
    const PlainRead opened = f.open(path, bound, why);
    return opened == PlainRead::ok ? f.readAll(out, why) : opened;
}

FolderHold::~FolderHold() {
#ifdef _WIN32
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
#else
    ::close(static_cast<int>(handle_));
#endif
}

std::unique_ptr<FolderHold> holdFolder(const std::string& dir, std::string& err, bool* linked) {
    err.clear();
    if (linked) *linked = false;
    const fs::path file = fs::path(dir.empty() ? "." : dir) / "nelvar.lock";
#ifdef _WIN32
    const std::string pid = std::to_string(GetCurrentProcessId());
#else
    const std::string pid = std::to_string(::getpid());
#endif
    auto inUse = [&](const std::string& holder) {
        std::string who = holder.substr(0, holder.find_first_not_of("0123456789"));
        err = fmt::format(
            "the data folder {} is in use by {}: one data folder serves one "
            "process at a time (choose another with -data or -instance)",
            dir.empty() ? "." : dir,
            who.empty() ? std::string("another process") : "process " + who);
    };
    // The number is written into the file: through a second name it would reach a file
    // elsewhere.
    auto hardLinked = [&](uint64_t names) {
        err = fmt::format(
            "{} has {} names (a hard link): the number of the process that holds the data "
            "folder would be written into a file elsewhere",
            file.string(), names);
        if (linked) *linked = true;
    };
#ifdef _WIN32
    HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    // A byte far past the text is locked, so that the holder's number stays readable.
    OVERLAPPED at{};
    at.OffsetHigh = 1;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        char buf[32] = {};
        DWORD n = 0;
        ReadFile(h, buf, sizeof buf - 1, &n, nullptr);
        CloseHandle(h);
        inUse(std::string(buf, n));
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) && info.nNumberOfLinks > 1) {
        CloseHandle(h);
        hardLinked(info.nNumberOfLinks);
        return nullptr;
    }
    DWORD n = 0;
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(h);
    WriteFile(h, (pid + "\r\n").data(), static_cast<DWORD>(pid.size() + 2), &n, nullptr);
    return std::unique_ptr<FolderHold>(new FolderHold(reinterpret_cast<intptr_t>(h)));
#else
    auto cannotHold = [&](const std::string& why) {
        err = fmt::format(
            "{} {}, so the data folder cannot be held against a second process on it (remove "
            "it, or choose another folder with -data)",
            file.string(), why);
    };
    // Whatever stands there but a plain file is named, not opened: a FIFO or device is no
    // file to hold, and opening a device can act.
    {
        std::error_code ec;
        const fs::file_type type = fs::symlink_status(file, ec).type();
        if (type != fs::file_type::not_found && type != fs::file_type::regular &&
            type != fs::file_type::none) {
            cannotHold("is " + entryKindText(file.string()) + ", not a file");
            return nullptr;
        }
    }
    constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | kOpen, 0600);
    int code = fd < 0 ? errno : 0;
    // A file made by another user, or on a read-only disk, can still be held, only not written.
    if (fd < 0 && (code == EACCES || code == EROFS)) {
        fd = ::open(file.c_str(), O_RDONLY | kOpen);
        // No file to open: the folder's own refusal is the reason.
        if (fd < 0 && errno != ENOENT) code = errno;
    }
    if (fd < 0) {
        std::error_code ec;
        const bool there = fs::symlink_status(file, ec).type() != fs::file_type::not_found;
        // Only a folder that cannot take the file at all goes without a hold: a second process
        // could not write there either. Whatever else stands in the way would let one in.
        if (!there &&
            (code == EROFS || (code == EACCES && ::access(file.parent_path().c_str(), W_OK) != 0)))
            return nullptr;
        cannotHold(code == ELOOP || code == EISDIR
                       ? "is " + entryKindText(file.string()) + ", not a file"
                       : "cannot be opened: " + std::system_category().message(code));
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        cannotHold("is " + modeKindText(static_cast<unsigned>(st.st_mode)) + ", not a file");
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char buf[32] = {};
        ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        ::close(fd);
        inUse(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "");
        return nullptr;
    }
    // Only once held: a file another process holds is in use, whatever its names.
    if (st.st_nlink > 1) {
        ::close(fd);
        hardLinked(static_cast<uint64_t>(st.st_nlink));
        return nullptr;
    }
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, (pid + "\n").data(), pid.size() + 1, 0);
    return std::unique_ptr<FolderHold>(new FolderHold(fd));
#endif
}

void quickAckNow(int fd) {
#if defined(__linux__)
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
    (void)fd;
#endif
}

void adviseHugePages(void* data, size_t size) {
#ifdef _WIN32
    (void)data;
    (void)size;
#else
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const auto from = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto to = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

void warmHeap(size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    // Blocks below every mmap threshold come from the heap itself, one above the other.
    constexpr size_t kBlock = 60 << 10;
    constexpr size_t kMost = 64;
    void* blocks[kMost];
    const size_t n = std::min(kMost, bytes / kBlock);
    if (n == 0) return;
    for (size_t i = 0; i < n; ++i) blocks[i] = std::malloc(kBlock);
    constexpr uintptr_t kPage = 4096;
    for (size_t i = 0; i < n; ++i) {
        if (!blocks[i]) continue;
        const auto at = reinterpret_cast<uintptr_t>(blocks[i]);
        const uintptr_t from = (at + kPage - 1) & ~(kPage - 1), to = (at + kBlock) & ~(kPage - 1);
        madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    }
    for (size_t i = 0; i + 1 < n; ++i) std::free(blocks[i]);
    // The top block stays for good, cut to a word: freed at the top of the heap, the blocks
    // below would go straight back to the system. Each links to the one before, so that all
    // stay reachable.
    static std::atomic<void*> kept{nullptr};
    if (auto* top = static_cast<void**>(std::realloc(blocks[n - 1], sizeof(void*)))) {
        *top = kept.load();
        while (!kept.compare_exchange_weak(*top, top)) {
        }
    }
#else
    (void)bytes;
#endif
}

#if defined(__linux__) && defined(__GLIBC__) && defined(MADV_HUGEPAGE)
namespace {

// One mapping of /proc/self/maps.
struct Mapping {
    uintptr_t from = 0, to = 0;
    std::string perms;  // as "rw-p"
    std::string name;   // empty for anonymous memory
};

std::vector<Mapping> mappings() {
    std::vector<Mapping> out;
    std::istringstream in(readWholeFile("/proc/self/maps"));
    std::string line;
    while (std::getline(in, line)) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        int name = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &from, &to, perms, &name) < 3)
            continue;
        out.push_back({from, to, perms, name > 0 ? line.substr(static_cast<size_t>(name)) : ""});
    }
    return out;
}

}  // namespace
#endif

void hugePagesForThisHeap() {
#if defined(__linux__) && defined(__GLIBC__) && defined(MADV_HUGEPAGE)
    // The C library's heaps for threads other than the first are 64 MB of address space
    // each, aligned to their size, made readable as they grow.
    constexpr uintptr_t kThreadHeap = uintptr_t{64} << 20;
    static std::mutex m;
    static uintptr_t mainSeenTo = 0;
    static std::vector<uintptr_t> threadHeapsSeen;

    void* probe = std::malloc(1);
    const auto at = reinterpret_cast<uintptr_t>(probe);
    std::free(probe);
    const auto brk = reinterpret_cast<uintptr_t>(::sbrk(0));
    // The main heap lies below the program break, every mapping above it.
    const bool mainHeap = at < brk;
    const uintptr_t base = at & ~(kThreadHeap - 1);
    std::lock_guard<std::mutex> l(m);
    if (mainHeap ? brk == mainSeenTo
                 : std::find(threadHeapsSeen.begin(), threadHeapsSeen.end(), base) !=
                       threadHeapsSeen.end())
        return;
    // The main heap grows this far beyond each request, so that what it grows by is
    // advised before it is touched; untouched, it costs nothing.
    static const bool padded = mallopt(M_TOP_PAD, 8 << 20) == 1;
    (void)padded;
    const std::vector<Mapping> maps = mappings();
    if (mainHeap) {
        mainSeenTo = brk;
        for (const Mapping& mp : maps) {
            // Each piece whole: what the heap grew by since the last call is a mapping apart,
            // and advised alike the two become one, so that the 2 MB across their border
            // can be a huge page too.
            if (mp.name == "[heap]")
                madvise(reinterpret_cast<void*>(mp.from), mp.to - mp.from, MADV_HUGEPAGE);
        }
        return;
    }
    threadHeapsSeen.push_back(base);
    // Only a space laid out exactly as such a heap, its open part and then the part not yet
    // opened, so that nothing else (a stack, a library) is reached.
    uintptr_t covered = base;
    for (const Mapping& mp : maps) {
        if (mp.from != covered || mp.to > base + kThreadHeap || !mp.name.empty()) continue;
        if (mp.perms != (covered == base ? "rw-p" : "---p")) return;
        covered = mp.to;
    }
    if (covered != base + kThreadHeap) return;
    // Such a heap is opened a few pages at a time as it grows, and a huge page needs its
    // whole 2 MB open: the whole space is opened now. Its pages are still made only when
    // first touched, and the library's own opening later changes nothing.
    void* heap = reinterpret_cast<void*>(base);
    if (mprotect(heap, kThreadHeap, PROT_READ | PROT_WRITE) == 0)
        madvise(heap, kThreadHeap, MADV_HUGEPAGE);
#endif
}

void tableGrew(size_t rows) {
    // Every 32 rows, so that little of what the heap grew by is touched before it is advised.
    if (rows >= 1024 && rows % 32 == 0) hugePagesForThisHeap();
}

uintptr_t stackNow() {
#ifdef _WIN32
    return reinterpret_cast<uintptr_t>(_AddressOfReturnAddress());
#else
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
}

uintptr_t stackLow() {
#ifdef _WIN32
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return static_cast<uintptr_t>(low);
#else
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* addr = nullptr;
    size_t size = 0;
    size_t guard = 0;
    const bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0;
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
    return ok ? reinterpret_cast<uintptr_t>(addr) + guard : 0;
#endif
}

void* openLibrary(const char* name) {
#ifdef _WIN32
    void* lib = reinterpret_cast<void*>(LoadLibraryA(name));
    const std::string reason = lib ? "" : "error " + std::to_string(GetLastError());
#else
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    const char* why = lib ? nullptr : dlerror();
    const std::string reason = why ? why : "not found";
#endif
    // Said where the user and the log reader look: what needs it (TLS, fetch, SSH) would
    // otherwise fail without a word.
    if (!lib) processProblem(std::string("cannot load ") + name + ": " + reason);
    return lib;
}

void* librarySymbol(void* lib, const char* name) {
    if (!lib) return nullptr;
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
#else
    return dlsym(lib, name);
#endif
}

// ---- The system's random source

namespace {

// The kernel's bytes rather than OpenSSL's: they need no library that may be missing, and
// the first use of OpenSSL's generator costs milliseconds of set-up.
bool systemBytes(void* buf, size_t n) {
#ifdef _WIN32
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
#endif
}

std::atomic<RandomSource> source{nullptr};

}  // namespace

bool randomBytes(void* buf, size_t n) {
    RandomSource s = source.load(std::memory_order_acquire);
    return s ? s(buf, n) : systemBytes(buf, n);
}

void replaceRandomSource(RandomSource s) { source.store(s, std::memory_order_release); }

// ---- Who holds the far end of a connection from this PC

namespace {

// IPv4 addresses in their IPv6-mapped form: a client of one family may meet a listener of the
// other, and both ends still compare alike.
struct Endpoint {
    std::array<uint8_t, 16> addr{};
    uint16_t port = 0;  // host order
    bool operator==(const Endpoint&) const = default;
};

void mapV4(const void* v4, Endpoint& e) {
    e.addr.fill(0);
    e.addr[10] = e.addr[11] = 0xff;
    std::memcpy(&e.addr[12], v4, 4);
}

bool endpointOf(const sockaddr_storage& ss, Endpoint& e) {
    if (ss.ss_family == AF_INET) {
        const auto& s = reinterpret_cast<const sockaddr_in&>(ss);
        mapV4(&s.sin_addr, e);
        e.port = ntohs(s.sin_port);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto& s = reinterpret_cast<const sockaddr_in6&>(ss);
        std::memcpy(e.addr.data(), &s.sin6_addr, 16);
        e.port = ntohs(s.sin6_port);
        return true;
    }
    return false;
}

bool connectionEnds(int fd, Endpoint& peer, Endpoint& local) {
    sockaddr_storage p{}, l{};
    socklen_t pl = sizeof p, ll = sizeof l;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&p), &pl) == 0 &&
           ::getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll) == 0 && endpointOf(p, peer) &&
           endpointOf(l, local);
}

#ifndef _WIN32

// Upper-case hex digits, as the system writes them; false for anything else.
bool hexWord(const std::string& s, size_t from, size_t digits, uint32_t& out) {
    out = 0;
    for (size_t k = from; k < from + digits; k++) {
        char c = s[k];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        out = out << 4 | static_cast<uint32_t>(d);
    }
    return true;
}

// The system writes each 32-bit word of an address as the hex of the word as this machine
// reads it from memory; reading it back the same way gives the address's bytes.
bool parseWords(const std::string& hex, uint8_t* out, size_t words) {
    if (hex.size() != words * 8) return false;
    for (size_t i = 0; i < words; i++) {
        uint32_t w = 0;
        if (!hexWord(hex, i * 8, 8, w)) return false;
        std::memcpy(out + i * 4, &w, 4);
    }
    return true;
}

// "0100007F:1F90" of /proc/net/tcp, or the 32-digit form of /proc/net/tcp6.
bool parseProcEndpoint(const std::string& s, bool v6, Endpoint& e) {
    size_t colon = s.find(':');
    if (colon == std::string::npos || s.size() - colon - 1 != 4) return false;
    if (v6) {
        if (!parseWords(s.substr(0, colon), e.addr.data(), 4)) return false;
    } else {
        uint8_t v4[4];
        if (!parseWords(s.substr(0, colon), v4, 1)) return false;
        mapV4(v4, e);
    }
    uint32_t port = 0;
    if (!hexWord(s, colon + 1, 4, port)) return false;
    e.port = static_cast<uint16_t>(port);
    return true;
}

// The inode of the socket whose own end is `own` and whose far end is `other`; 0 for one that
// no process holds any more (closed, waiting out its time), -1 when there is none.
long long socketInode(const Endpoint& own, const Endpoint& other) {
    for (bool v6 : {false, true}) {
        std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        std::string line;
        std::getline(in, line);  // the column titles
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retries, uid, timeout;
            long long inode = -1;
            if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retries >> uid >>
                  timeout >> inode))
                continue;
            Endpoint l, r;
            if (parseProcEndpoint(local, v6, l) && l == own && parseProcEndpoint(remote, v6, r) &&
                r == other)
                return inode;
        }
    }
    return -1;
}

bool holdsSocket(long long inode) {
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return false;
    bool found = false;
    char target[64];
    while (dirent* e = ::readdir(d)) {
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n > 0 && static_cast<size_t>(n) == want.size() &&
            std::memcmp(target, want.data(), want.size()) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

PeerOwner ownerOf(const Endpoint& peer, const Endpoint& local) {
    // The far end's socket is the one whose own end is our peer and whose far end is us.
    long long inode = socketInode(peer, local);
    if (inode <= 0) return PeerOwner::unknown;
    return holdsSocket(inode) ? PeerOwner::thisProcess : PeerOwner::otherProcess;
}

#else

PeerOwner byPid(DWORD pid) {
    if (pid == 0) return PeerOwner::unknown;
    return pid == GetCurrentProcessId() ? PeerOwner::thisProcess : PeerOwner::otherProcess;
}

// The system's table of TCP connections of one family with the process that holds each.
std::vector<char> tcpTable(ULONG family) {
    std::vector<char> buf;
    ULONG size = 0;
    for (int i = 0; i < 4; i++) {
        DWORD rc = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                       TCP_TABLE_OWNER_PID_ALL, 0);
        if (rc == NO_ERROR) return buf;
        if (rc != ERROR_INSUFFICIENT_BUFFER) break;
        buf.resize(size);
    }
    return {};
}

void rowEnds(const MIB_TCPROW_OWNER_PID& row, Endpoint& local, Endpoint& remote) {
    mapV4(&row.dwLocalAddr, local);
    mapV4(&row.dwRemoteAddr, remote);
}

void rowEnds(const MIB_TCP6ROW_OWNER_PID& row, Endpoint& local, Endpoint& remote) {
    std::memcpy(local.addr.data(), row.ucLocalAddr, 16);
    std::memcpy(remote.addr.data(), row.ucRemoteAddr, 16);
}

// The holder of the connection whose own end is own and whose far end is other, among the
// connections of one family; none when it is not there.
template <class Table>
std::optional<PeerOwner> search(ULONG family, const Endpoint& own, const Endpoint& other) {
    std::vector<char> buf = tcpTable(family);
    if (buf.empty()) return std::nullopt;
    const auto* t = reinterpret_cast<const Table*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; i++) {
        Endpoint l, r;
        rowEnds(t->table[i], l, r);
        l.port = ntohs(static_cast<u_short>(t->table[i].dwLocalPort));
        r.port = ntohs(static_cast<u_short>(t->table[i].dwRemotePort));
        if (l == own && r == other) return byPid(t->table[i].dwOwningPid);
    }
    return std::nullopt;
}

PeerOwner ownerOf(const Endpoint& peer, const Endpoint& local) {
    if (auto o = search<MIB_TCPTABLE_OWNER_PID>(AF_INET, peer, local)) return *o;
    return search<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, peer, local).value_or(PeerOwner::unknown);
}

#endif

}  // namespace

PeerOwner peerOwner(int fd) {
    Endpoint peer, local;
    if (fd < 0 || !connectionEnds(fd, peer, local)) return PeerOwner::unknown;
    return ownerOf(peer, local);
}

}  // namespace nelvar
