#include "core/peer_owner.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock first: iphlpapi needs its types.
#include <iphlpapi.h>
#include <windows.h>
#pragma comment(lib, "iphlpapi.lib")
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace nelvar {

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
