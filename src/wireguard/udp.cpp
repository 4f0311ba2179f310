/*
 * Opens a UDP socket for both address families and moves datagrams through it singly or in
 * batches. openUDP binds the socket, falls back to IPv4 where needed, and hands it with a wake
 * pipe to a udpConn, which callers see as a wgConn. Senders and receivers hold a shared lock
 * around their reads and writes and close takes it exclusively, so the descriptor number cannot be
 * reused under them. Addresses pass through fromSockaddr and address, which keep IPv4 in mapped
 * form on this side.
 */
#include "wireguard/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace nelvar {

namespace {

std::string errText(int e) {
    std::string s = std::strerror(e);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// IPv4 goes into bytes 12 to 15 behind two 0xff bytes, so comparing wgAddr values works the same
// whether a datagram came through an IPv4 or a dual-stack socket. A family other than these two
// gives a default wgAddr with port 0.
wgAddr fromSockaddr(const sockaddr_storage& sa) {
    wgAddr a;
    if (sa.ss_family == AF_INET) {
        const auto& s4 = reinterpret_cast<const sockaddr_in&>(sa);
        a.ip.b[10] = a.ip.b[11] = 0xff;
        std::memcpy(&a.ip.b[12], &s4.sin_addr, 4);
        a.port = ntohs(s4.sin_port);
    } else if (sa.ss_family == AF_INET6) {
        const auto& s6 = reinterpret_cast<const sockaddr_in6&>(sa);
        std::memcpy(a.ip.b.data(), &s6.sin6_addr, 16);
        a.port = ntohs(s6.sin6_port);
    }
    return a;
}

class udpConn : public wgConn {
  public:
    udpConn(int fd, int wakeR, int wakeW, bool v6)
        : fd_(fd), wakeR_(wakeR), wakeW_(wakeW), v6_(v6) {}
    // The pipe closes here and not in close, because a receive that close has just woken may still
    // be polling it; no call may be running by this time.
    ~udpConn() override {
        close();
        ::close(wakeR_);
        ::close(wakeW_);
    }

    bool send(const wgAddr& to, std::span<const uint8_t> data) override {
        sockaddr_storage sa{};
        socklen_t len = 0;
        if (!address(to, sa, len)) return false;
        std::shared_lock l(m_);
        if (fd_ < 0) return false;
        return ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&sa), len) == ssize_t(data.size());
    }

    void sendMany(std::span<wgDatagram> list) override {
        for (wgDatagram& d : list) d.sent = false;
        // Each round moves on by at least one datagram, so this ends; what a round skips keeps the
        // false set above.
        for (size_t at = 0; at < list.size();) at = sendRound(list, at);
    }

    long recv(std::span<uint8_t> buf, wgAddr& from) override {
        wgSlot one{buf, 0, {}};
        const long n = recvMany({&one, 1}, true);
        if (n < 0) return -1;
        from = one.from;
        return static_cast<long>(one.len);
    }

    long recvMany(std::span<wgSlot> slots, bool wait) override {
        if (slots.empty()) return -1;
        // Slots past the 64th stay untouched; callers must go by the returned count.
        const size_t count = std::min(slots.size(), kBatch);
        std::vector<sockaddr_storage> sa(count);
        std::vector<iovec> iov(count);
        std::vector<mmsghdr> h(count);
        for (size_t i = 0; i < count; i++) {
            iov[i] = {slots[i].buf.data(), slots[i].buf.size()};
            h[i].msg_hdr.msg_name = &sa[i];
            h[i].msg_hdr.msg_iov = &iov[i];
            h[i].msg_hdr.msg_iovlen = 1;
        }
        for (;;) {
            // The kernel overwrites this length with that of the sender's address, so it is
            // restored before each try.
            for (size_t i = 0; i < count; i++) h[i].msg_hdr.msg_namelen = sizeof sa[i];
            int fd;
            {
                // The descriptor is read only while it is known to be open, so a close in
                // between can never hand this read a reused number. What is waiting already
                // is taken without a poll first.
                std::shared_lock l(m_);
                if (fd_ < 0) return -1;
                fd = fd_;
                const int n = ::recvmmsg(fd_, h.data(), static_cast<unsigned>(count),
                                         MSG_DONTWAIT, nullptr);
                if (n > 0) {
                    for (int i = 0; i < n; i++) {
                        slots[i].len = h[i].msg_len;
                        slots[i].from = fromSockaddr(sa[i]);
                    }
                    return n;
                }
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return -1;
                if (!wait) return 0;
            }
            // The lock is not held here, or a close could never get in to wake the wait. If the
            // descriptor is closed meanwhile, the next turn sees fd_ at -1 and leaves.
            pollfd p[2] = {{fd, POLLIN, 0}, {wakeR_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) return -1;
        }
    }

    void close() override {
        std::unique_lock l(m_);
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
        char b = 1;
        // The byte is not read anywhere, so the pipe stays readable and a poll that starts after
        // this also returns at once.
        [[maybe_unused]] ssize_t n = ::write(wakeW_, &b, 1);
    }

    bool dualStack() const override { return v6_; }

  private:
    // The most datagrams one system call moves.
    static constexpr size_t kBatch = 64;
    // A run of datagrams to one address, all of one size but a shorter last one, goes as one
    // message that the system cuts apart (segmentation offload): one route lookup and one
    // trip down the stack for the run. The receiver still gets them one by one.
    static constexpr size_t kRunBytes = 60000;

    struct message {
        size_t first = 0, count = 0, bytes = 0;
        socklen_t nameLen = 0;
    };

    // One system call's worth of the list from at on; answers where the next one starts.
    size_t sendRound(std::span<wgDatagram> list, size_t at) {
        std::array<sockaddr_storage, kBatch> sa;
        std::array<iovec, kBatch> iov;
        std::array<mmsghdr, kBatch> h;
        std::array<message, kBatch> msg;
        struct control {
            alignas(cmsghdr) char b[CMSG_SPACE(sizeof(uint16_t))];
        };
        std::array<control, kBatch> ctl;
        const bool runs = offload_.load(std::memory_order_relaxed);
        size_t m = 0, used = 0, i = at;
        // used counts datagrams and m messages; a message holds at least one datagram, so m never
        // passes used and the arrays stay within their 64 entries.
        while (i < list.size() && used < kBatch) {
            const wgDatagram& d = list[i];
            message& g = msg[m];
            g = {i, 1, d.data.size(), 0};
            if (!address(d.to, sa[m], g.nameLen)) {
                i++;
                continue;
            }
            // For sizes 1400, 1400, 600 and 1400 to one address, the first three form a run of
            // 3400 bytes: the 600 ends it, since the kernel cuts at every 1400 bytes and only the
            // last piece can be short. The fourth starts a new message. An empty datagram has no
            // bytes to cut and goes alone.
            while (runs && !d.data.empty() && i + g.count < list.size() &&
                   used + g.count < kBatch) {
                const wgDatagram& e = list[i + g.count];
                if (!(e.to == d.to) || e.data.empty() || e.data.size() > d.data.size() ||
                    g.bytes + e.data.size() > kRunBytes)
                    break;
                g.bytes += e.data.size();
                g.count++;
                if (e.data.size() < d.data.size()) break;  // only the last may be shorter
            }
            for (size_t k = 0; k < g.count; k++)
                iov[used + k] = {list[i + k].data.data(), list[i + k].data.size()};
            h[m] = {};
            h[m].msg_hdr.msg_name = &sa[m];
            h[m].msg_hdr.msg_namelen = g.nameLen;
            h[m].msg_hdr.msg_iov = &iov[used];
            h[m].msg_hdr.msg_iovlen = g.count;
            if (g.count > 1) {
                h[m].msg_hdr.msg_control = ctl[m].b;
                h[m].msg_hdr.msg_controllen = sizeof ctl[m].b;
                cmsghdr* c = CMSG_FIRSTHDR(&h[m].msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                // A run passed the kRunBytes test with at least one more byte behind this
                // datagram, so its size is below 60000 and fits 16 bits.
                const auto size = static_cast<uint16_t>(d.data.size());
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            used += g.count;
            i += g.count;
            m++;
        }
        std::shared_lock l(m_);
        // Answering the list's end stops sendMany; this round's datagrams and the later ones stay
        // unsent.
        if (fd_ < 0) return list.size();
        for (size_t done = 0; done < m;) {
            // sendmmsg may take only some of the messages; it reports an error only when the first
            // one it was given fails, so a negative answer is about msg[done] alone.
            const int r = ::sendmmsg(fd_, &h[done], static_cast<unsigned>(m - done), MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                // A datagram that fails costs only itself, as it would on its own; a run the
                // system would not cut goes one by one, and a socket that cannot cut at all
                // stops making runs.
                const message& g = msg[done];
                if (g.count > 1) {
                    // errno is examined before the sendto calls below can change it. Runs already
                    // built for this round may still fail and come through here one after another.
                    if (errno == EIO || errno == EOPNOTSUPP || errno == ENOPROTOOPT)
                        offload_.store(false, std::memory_order_relaxed);
                    for (size_t k = 0; k < g.count; k++) {
                        wgDatagram& d = list[g.first + k];
                        d.sent = ::sendto(fd_, d.data.data(), d.data.size(), MSG_NOSIGNAL,
                                          reinterpret_cast<const sockaddr*>(&sa[done]),
                                          g.nameLen) == ssize_t(d.data.size());
                    }
                }
                done++;
                continue;
            }
            for (int k = 0; k < r; k++, done++) {
                const message& g = msg[done];
                for (size_t q = 0; q < g.count; q++)
                    list[g.first + q].sent = h[done].msg_len == g.bytes;
            }
        }
        return i;
    }

    // Goes from true to false once and never back. Relaxed order suffices: a sender that still
    // sees true only has its runs refused and sent singly.
    std::atomic<bool> offload_{true};

    // A dual-stack socket takes the mapped form as it is, so IPv4 peers need no branch there; an
    // IPv4 socket can only take the last four bytes and refuses a real IPv6 address.
    bool address(const wgAddr& to, sockaddr_storage& sa, socklen_t& len) const {
        sa = {};
        if (v6_) {
            auto& s6 = reinterpret_cast<sockaddr_in6&>(sa);
            s6.sin6_family = AF_INET6;
            s6.sin6_port = htons(to.port);
            std::memcpy(&s6.sin6_addr, to.ip.b.data(), 16);
            len = sizeof s6;
            return true;
        }
        if (!to.ip.v4()) return false;
        auto& s4 = reinterpret_cast<sockaddr_in&>(sa);
        s4.sin_family = AF_INET;
        s4.sin_port = htons(to.port);
        std::memcpy(&s4.sin_addr, &to.ip.b[12], 4);
        len = sizeof s4;
        return true;
    }

    std::shared_mutex m_;
    int fd_;
    int wakeR_, wakeW_;
    bool v6_;
};

constexpr int kReceiveRoom = 4 << 20;

// The bound socket, or -1 with the error number and its text.
int bindUDP(int family, int port, int& eno, std::string& err) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        eno = errno;
        err = "socket: " + errText(eno);
        return -1;
    }
    sockaddr_storage sa{};
    socklen_t len;
    if (family == AF_INET6) {
        int off = 0;
        // Turned off so that this socket also receives IPv4, shown as mapped addresses; it has to
        // be set before the bind.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto& s6 = reinterpret_cast<sockaddr_in6&>(sa);
        s6.sin6_family = AF_INET6;
        s6.sin6_addr = in6addr_any;
        s6.sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof s6;
    } else {
        auto& s4 = reinterpret_cast<sockaddr_in&>(sa);
        s4.sin_family = AF_INET;
        s4.sin_addr.s_addr = htonl(INADDR_ANY);
        s4.sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof s4;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        // Saved before the close below, which may set errno itself.
        eno = errno;
        err = "bind: " + errText(eno);
        ::close(fd);
        return -1;
    }
    // Room for what comes while the receive task waits for a processor: with the system's
    // default a flood of handshakes fills the socket within milliseconds, and a real peer's
    // datagram that finds it full is lost. Beyond the system's cap only with the right to.
    int room = kReceiveRoom;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return fd;
}

}  // namespace

std::shared_ptr<wgConn> openUDP(int port, int& bound, std::string& err) {
    std::string where = "listen udp :" + std::to_string(port) + ": ";
    if (port < 0 || port > 65535) {
        err = where + "invalid port";
        return nullptr;
    }
    bool v6 = true;
    std::string e;
    int eno = 0;
    int fd = bindUDP(AF_INET6, port, eno, e);
    // Only a missing address family or address leads to the second try; a port in use, for
    // instance, is reported and not retried on IPv4.
    if (fd < 0 && (eno == EAFNOSUPPORT || eno == EADDRNOTAVAIL)) {
        // A PC without IPv6 still serves IPv4 peers.
        v6 = false;
        fd = bindUDP(AF_INET, port, eno, e);
    }
    if (fd < 0) {
        err = where + e;
        return nullptr;
    }
    int wake[2];
    // Non-blocking, so the write in udpConn::close cannot hang while it holds the lock.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        err = where + "pipe: " + errText(errno);
        ::close(fd);
        return nullptr;
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // Read back from the socket because port 0 leaves the choice to the kernel.
    bound = fromSockaddr(sa).port;
    return std::make_shared<udpConn>(fd, wake[0], wake[1], v6);
}

std::optional<wgAddr> resolveEndpoint(const std::string& hostText, int port, bool v6) {
    // Unlike in openUDP, 0 is refused: it is no port to send to.
    if (port <= 0 || port > 65535) return std::nullopt;
    std::string host = hostText;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    wgAddr a;
    a.port = static_cast<uint16_t>(port);
    if (parseIP(host, a.ip)) {
        if (!v6 && !a.ip.v4()) return std::nullopt;
        return a;
    }
    addrinfo hints{};
    // With IPv6 both families are asked for, because the mapped form reaches IPv4 peers too.
    hints.ai_family = v6 ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    std::optional<wgAddr> out;
    // The first usable entry wins, in the resolver's order of preference.
    for (addrinfo* ai = res; ai && !out; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        sockaddr_storage sa{};
        std::memcpy(&sa, ai->ai_addr, ai->ai_addrlen);
        wgAddr r = fromSockaddr(sa);
        // The lookup was made without a service, so its entry carries no port.
        r.port = static_cast<uint16_t>(port);
        out = r;
    }
    freeaddrinfo(res);
    return out;
}

}  // namespace nelvar
