// Tunnel connections reach the same service code as the listeners' connections: each is
// bridged into a socketpair whose other end goes to Services::adopt, so that the enabled
// check, max-sessions, kicks and the login limits apply to both alike.
#include "wireguard/tunnel_services.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "core/console.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/services.h"

namespace nelvar {

namespace {

constexpr size_t kPumpChunk = 65536;

std::string dotted(uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

IPAddr v4addr(uint32_t a) {
    IPAddr ip;
    ip.b[10] = ip.b[11] = 0xff;
    for (int i = 0; i < 4; i++) ip.b[12 + i] = static_cast<uint8_t>(a >> (24 - 8 * i));
    return ip;
}

std::string trim(std::string s) {
    const char* ws = " \t\r\n";
    s.erase(0, s.find_first_not_of(ws));
    s.erase(s.find_last_not_of(ws) + 1);
    return s;
}

// The descriptor closes once both directions of the pump are done with it.
struct pumpEnd {
    explicit pumpEnd(int fd) : fd(fd) {}
    ~pumpEnd() { ::close(fd); }
    const int fd;
};

}  // namespace

tunnelSvc tunnelService(Router& r, uint16_t port) {
    const Menu* m = menuAt("/ip/service");
    if (!m) return {};
    const std::string want = std::to_string(port);
    std::lock_guard<std::mutex> l(r.mu);
    for (const ItemP& it : r.itemsOf(*m))
        if (it->get("port") == want && !it->B("disabled"))
            return {it->get("name"), it->get("address")};
    return {};
}

bool addrAllowed(const IPAddr& a, const std::string& list) {
    if (trim(list).empty()) return true;
    size_t at = 0;
    for (;;) {
        const size_t comma = list.find(',', at);
        std::string piece =
            trim(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (!piece.empty()) {
            if (piece.find('/') == std::string::npos) piece += "/32";
            CIDR c;
            // "/32" on an IPv6 host would be a wide network, not the host: such a piece
            // cannot hold an IPv4 peer anyway, and contains() says so.
            if (!parseCIDRish(piece, c) && c.net.contains(a)) return true;
        }
        if (comma == std::string::npos) return false;
        at = comma + 1;
    }
}

bool tunnelAccepts(Router& r, uint16_t port, uint32_t peer) {
    const tunnelSvc s = tunnelService(r, port);
    if (s.name.empty() || !addrAllowed(v4addr(peer), s.address)) return false;
    std::lock_guard<std::mutex> l(r.mu);
    return r.svc != nullptr;
}

void tunnelPump(const tcpConnP& c, int fd) {
    auto end = std::make_shared<pumpEnd>(fd);
    // Peer to service: the peer's FIN becomes a half-close; a reset or a time-out ends the
    // service's side both ways, so that its handler wakes. Once the service stopped reading,
    // what the peer still sends is read and dropped, so that it is not held until the
    // connection ends.
    std::thread([c, end] {
        std::vector<uint8_t> buf(kPumpChunk);
        bool gone = false;
        for (;;) {
            tcpErr e;
            const size_t n = c->Read(buf.data(), buf.size(), e);
            if (n == 0) {
                if (!gone) ::shutdown(end->fd, c->failed() ? SHUT_RDWR : SHUT_WR);
                return;
            }
            for (size_t off = 0; off < n && !gone;) {
                const ssize_t w = ::send(end->fd, buf.data() + off, n - off, MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) gone = true;
                off += static_cast<size_t>(std::max<ssize_t>(w, 0));
            }
        }
    }).detach();
    // Service to peer: the service's close (or half-close) becomes an orderly Close.
    std::thread([c, end] {
        std::vector<uint8_t> buf(kPumpChunk);
        for (;;) {
            const ssize_t n = ::recv(end->fd, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            tcpErr e;
            if (c->Write(buf.data(), static_cast<size_t>(n), e) < static_cast<size_t>(n)) {
                ::shutdown(end->fd, SHUT_RDWR);
                return;
            }
        }
        c->Close();
    }).detach();
}

void tunnelServe(Router& r, const tcpConnP& c) {
    const tunnelSvc s = tunnelService(r, c->key.lport);
    std::shared_ptr<Services> svc;
    {
        std::lock_guard<std::mutex> l(r.mu);
        svc = r.svc;
    }
    if (s.name.empty() || !svc) return c->abort(tcpErr::eof);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        conWrite(fmt::format("  ! tunnel error: socketpair: {}\n", std::strerror(errno)));
        return c->abort(tcpErr::eof);
    }
    tunnelPump(c, sv[0]);
    svc->adopt(s.name, sv[1], hostPort(dotted(c->key.raddr), c->key.rport),
               hostPort(dotted(c->key.laddr), c->key.lport), true);
}

}  // namespace nelvar
