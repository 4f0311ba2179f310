/*
 * Opens listening TCP sockets and hands accepted connections on as bare descriptors, with helpers
 * that join and split address:port text. Listener::open resolves, binds and listens before it
 * builds the object, so a Listener that a caller holds is ready to accept. accept sleeps in poll
 * on the socket and on a pipe, then leaves the accepting to tryAccept, which a task that polls
 * several listeners calls itself. The mutex guards fd_ against a concurrent close; the sleeping is
 * done without it.
 */
#include "core/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace nelvar {

namespace {

using std::chrono::milliseconds;

// The system's error text in the lower-case form of the program's other messages.
std::string errText(int e) {
    std::string s = std::strerror(e);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

struct AddrList {
    addrinfo* head = nullptr;
    ~AddrList() {
        if (head) freeaddrinfo(head);
    }
};

// Resolves addr:port; the error text or "".
std::string resolve(const std::string& addr, int port, AddrList& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    std::string svc = std::to_string(port);
    // An empty addr becomes a null node, which together with AI_PASSIVE stands for the wildcard
    // address, so the listener takes connections on all interfaces.
    int rc = getaddrinfo(addr.empty() ? nullptr : addr.c_str(), svc.c_str(), &hints, &out.head);
    if (rc != 0) return "lookup " + addr + ": " + gai_strerror(rc);
    if (!out.head) return "lookup " + addr + ": no such host";
    return "";
}

std::string peerText(const sockaddr_storage& sa, socklen_t len) {
    char host[NI_MAXHOST], port[NI_MAXSERV];
    // The numeric flags keep getnameinfo from asking a name server, which could hold up the
    // accepting task.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "";
    std::string h = host;
    // An IPv4 client of a dual-stack listener shows as itself, as users know it.
    if (h.rfind("::ffff:", 0) == 0 && h.find('.') != std::string::npos) h = h.substr(7);
    return hostPort(h, std::atoi(port));
}

void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

std::string hostOf(const std::string& addr) {
    if (!addr.empty() && addr[0] == '[') {
        size_t close = addr.find(']');
        if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':' &&
            addr.find(':', close + 2) == std::string::npos)
            return addr.substr(1, close - 1);
        return addr;
    }
    // More than one colon without brackets is a bare IPv6 address, whose last group must not be
    // taken for a port; "router:80" has one colon and gives "router".
    size_t colon = addr.find(':');
    if (colon == std::string::npos || addr.rfind(':') != colon) return addr;
    return addr.substr(0, colon);
}

std::string hostPort(const std::string& addr, int port) {
    if (addr.find(':') != std::string::npos) return "[" + addr + "]:" + std::to_string(port);
    return addr + ":" + std::to_string(port);
}

std::shared_ptr<Listener> Listener::open(const std::string& addr, int port, std::string& err) {
    std::string where = "listen tcp " + hostPort(addr, port) + ": ";
    // Port 0 would let the system pick a port that port_ does not show.
    if (port < 1 || port > 65535) {
        err = where + "invalid port";
        return nullptr;
    }
    AddrList ai;
    if (std::string e = resolve(addr, port, ai); !e.empty()) {
        err = where + e;
        return nullptr;
    }
    const addrinfo* a = ai.head;
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
        err = where + "socket: " + errText(errno);
        return nullptr;
    }
    // A port just left by a restarted service is free again at once.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
        err = where + "bind: " + errText(errno);
        ::close(fd);
        return nullptr;
    }
    if (::listen(fd, 128) != 0) {
        err = where + "listen: " + errText(errno);
        ::close(fd);
        return nullptr;
    }
    // accept never blocks: a connection that vanished between poll and accept would
    // otherwise hold the task past a close.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::shared_ptr<Listener> l(new Listener());
    // fd_ is still -1 at this point, so the destructor of l would not close the socket; the
    // failure path does it itself.
    if (::pipe2(l->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        err = where + "pipe: " + errText(errno);
        ::close(fd);
        return nullptr;
    }
    l->fd_ = fd;
    l->port_ = port;
    return l;
}

Listener::~Listener() {
    close();
    // The pipe outlives close(), because an accept in another task may still be polling it then.
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

int Listener::accept(std::string* peer, std::string* local) {
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> l(m_);
            if (closed_.load()) return -1;
            fd = fd_;
        }
        // Either descriptor ends the wait. The byte in the pipe is never read back, so the pipe
        // stays readable after a close and every waiting accept sees it.
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return -1;
        bool starved = false;
        int c = tryAccept(peer, local, &starved);
        if (c >= 0 || closed_.load()) return c;
        if (!starved) continue;
        // Out of descriptors or memory: wait a little instead of spinning on a ready socket,
        // and without the lock, so that a close does not wait.
        pollfd w{wake_[0], POLLIN, 0};
        ::poll(&w, 1, 100);
    }
}

int Listener::waitFD() {
    std::lock_guard<std::mutex> l(m_);
    return closed_.load() ? -1 : fd_;
}

int Listener::tryAccept(std::string* peer, std::string* local, bool* starved) {
    if (starved) *starved = false;
    int c = -1, err = 0;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    {
        std::lock_guard<std::mutex> l(m_);
        if (closed_.load()) return -1;
        // Accepting under the lock keeps close() from freeing the descriptor number for reuse in
        // between. The new socket is a blocking one, as accept4 does not pass on the listener's
        // O_NONBLOCK.
        c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
        err = errno;
    }
    if (c < 0) {
        // These four only mean that there is nothing to take now, so polling again is right.
        // Others, such as EMFILE, can leave the connection queued, and poll would return at once.
        if (starved)
            *starved = err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED;
        return -1;
    }
    noDelay(c);
    if (peer) *peer = peerText(sa, len);
    if (local) {
        sockaddr_storage own{};
        socklen_t ownLen = sizeof own;
        *local = ::getsockname(c, reinterpret_cast<sockaddr*>(&own), &ownLen) == 0
                     ? peerText(own, ownLen)
                     : "";
    }
    return c;
}

void Listener::close() {
    std::lock_guard<std::mutex> l(m_);
    // Only the first caller gets past the exchange, so fd_ is closed once. closed_ is set before
    // the wake byte is written, so a woken accept finds it set and returns -1.
    if (closed_.exchange(true)) return;
    if (fd_ >= 0) {
        // shutdown frees the port even while a poll in another task still holds the socket.
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
    if (wake_[1] >= 0) {
        char b = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    }
}

void shutdownFD(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace nelvar
