#include "wireguard/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
        // One system call for a whole batch; a datagram that fails costs only itself, as it
        // would on its own.
        std::vector<sockaddr_storage> sa(std::min(list.size(), kBatch));
        std::vector<iovec> iov(sa.size());
        std::vector<mmsghdr> h(sa.size());
        for (size_t at = 0; at < list.size(); at += sa.size()) {
            const size_t n = std::min(sa.size(), list.size() - at);
            size_t used = 0;
            std::vector<wgDatagram*> which;
            which.reserve(n);
            for (size_t i = 0; i < n; i++) {
                wgDatagram& d = list[at + i];
                d.sent = false;
                socklen_t len = 0;
                if (!address(d.to, sa[used], len)) continue;
                iov[used] = {d.data.data(), d.data.size()};
                h[used] = {};
                h[used].msg_hdr.msg_name = &sa[used];
                h[used].msg_hdr.msg_namelen = len;
                h[used].msg_hdr.msg_iov = &iov[used];
                h[used].msg_hdr.msg_iovlen = 1;
                which.push_back(&d);
                used++;
            }
            std::shared_lock l(m_);
            if (fd_ < 0) return;
            for (size_t i = 0; i < used;) {
                const int r = ::sendmmsg(fd_, &h[i], static_cast<unsigned>(used - i), MSG_NOSIGNAL);
                if (r < 0) {
                    if (errno != EINTR) i++;
                    continue;
                }
                for (int k = 0; k < r; k++, i++) which[i]->sent = h[i].msg_len == iov[i].iov_len;
            }
        }
    }

    long recv(std::span<uint8_t> buf, wgAddr& from) override {
        wgSlot one{buf, 0, {}};
        const long n = recvMany({&one, 1});
        if (n < 0) return -1;
        from = one.from;
        return static_cast<long>(one.len);
    }

    long recvMany(std::span<wgSlot> slots) override {
        if (slots.empty()) return -1;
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
            }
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
        [[maybe_unused]] ssize_t n = ::write(wakeW_, &b, 1);
    }

    bool dualStack() const override { return v6_; }

  private:
    // The most datagrams one system call moves.
    static constexpr size_t kBatch = 64;

    bool address(const wgAddr& to, sockaddr_storage& sa, socklen_t& len) const {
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
        eno = errno;
        err = "bind: " + errText(eno);
        ::close(fd);
        return -1;
    }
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
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        err = where + "pipe: " + errText(errno);
        ::close(fd);
        return nullptr;
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    bound = fromSockaddr(sa).port;
    return std::make_shared<udpConn>(fd, wake[0], wake[1], v6);
}

std::optional<wgAddr> resolveEndpoint(const std::string& hostText, int port, bool v6) {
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
    hints.ai_family = v6 ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    std::optional<wgAddr> out;
    for (addrinfo* ai = res; ai && !out; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        sockaddr_storage sa{};
        std::memcpy(&sa, ai->ai_addr, ai->ai_addrlen);
        wgAddr r = fromSockaddr(sa);
        r.port = static_cast<uint16_t>(port);
        out = r;
    }
    freeaddrinfo(res);
    return out;
}

}  // namespace nelvar
