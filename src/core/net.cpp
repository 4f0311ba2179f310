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
#include <cstring>
#include <thread>

namespace nelvar {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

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
std::string resolve(const std::string& addr, int port, bool passive, AddrList& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    std::string svc = std::to_string(port);
    int rc = getaddrinfo(addr.empty() ? nullptr : addr.c_str(), svc.c_str(), &hints, &out.head);
    if (rc != 0) return "lookup " + addr + ": " + gai_strerror(rc);
    if (!out.head) return "lookup " + addr + ": no such host";
    return "";
}

std::string peerText(const sockaddr_storage& sa, socklen_t len) {
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        return "";
    std::string h = host;
    // An IPv4 client of a dual-stack listener shows as itself, as users know it.
    if (h.rfind("::ffff:", 0) == 0 && h.find('.') != std::string::npos) h = h.substr(7);
    return h;
}

void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int remainingMs(SteadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

class PlainStream final : public Stream {
  public:
    explicit PlainStream(int fd) : Stream(fd) {}
    ~PlainStream() override { ::close(fd_); }

    size_t read(char* buf, size_t n) override {
        for (;;) {
            if (down_.load()) return 0;
            if (readLimit().count() > 0 && !waitFD(fd_, false, readLimit())) return 0;
            ssize_t got = ::recv(fd_, buf, n, 0);
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) return 0;
        }
    }

    bool write(std::string_view data) override {
        std::lock_guard<std::mutex> l(wmu_);
        bool limited = writeLimit().count() > 0;
        auto deadline = SteadyClock::now() + writeLimit();
        while (!data.empty()) {
            if (down_.load()) return false;
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                data.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            if (limited && remainingMs(deadline) == 0) return false;
            if (!waitFD(fd_, true, limited ? milliseconds(remainingMs(deadline)) : milliseconds(0)))
                return false;
        }
        return true;
    }

    void shutdown() override {
        down_.store(true);
        shutdownFD(fd_);
    }

  private:
    std::mutex wmu_;
    std::atomic<bool> down_{false};
};

}  // namespace

std::string hostPort(const std::string& addr, int port) {
    if (addr.find(':') != std::string::npos) return "[" + addr + "]:" + std::to_string(port);
    return addr + ":" + std::to_string(port);
}

std::shared_ptr<Listener> Listener::open(const std::string& addr, int port, std::string& err) {
    std::string where = "listen tcp " + hostPort(addr, port) + ": ";
    if (port < 1 || port > 65535) {
        err = where + "invalid port";
        return nullptr;
    }
    AddrList ai;
    if (std::string e = resolve(addr, port, true, ai); !e.empty()) {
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
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

int Listener::accept(std::string* peer) {
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> l(m_);
            if (closed_.load()) return -1;
            fd = fd_;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return -1;
        std::lock_guard<std::mutex> l(m_);
        if (closed_.load()) return -1;
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
        if (c >= 0) {
            noDelay(c);
            if (peer) *peer = peerText(sa, len);
            return c;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            continue;
        // Out of descriptors or memory: wait a little instead of spinning on a ready socket.
        std::this_thread::sleep_for(milliseconds(100));
    }
}

void Listener::close() {
    std::lock_guard<std::mutex> l(m_);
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

int dialTCP(const std::string& addr, int port, milliseconds limit, std::string& err) {
    std::string where = "dial tcp " + hostPort(addr, port) + ": ";
    AddrList ai;
    if (std::string e = resolve(addr, port, false, ai); !e.empty()) {
        err = where + e;
        return -1;
    }
    auto deadline = SteadyClock::now() + limit;
    std::string last = "no address";
    for (const addrinfo* a = ai.head; a; a = a->ai_next) {
        int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            last = errText(errno);
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            if (!waitFD(fd, true, milliseconds(std::max(1, remainingMs(deadline))))) {
                last = "i/o timeout";
                ::close(fd);
                continue;
            }
            int soerr = 0;
            socklen_t len = sizeof soerr;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
            rc = soerr == 0 ? 0 : -1;
            errno = soerr;
        }
        if (rc != 0) {
            last = "connect: " + errText(errno);
            ::close(fd);
            continue;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        noDelay(fd);
        return fd;
    }
    err = where + last;
    return -1;
}

std::unique_ptr<Stream> plainStream(int fd) { return std::make_unique<PlainStream>(fd); }

bool waitFD(int fd, bool write, milliseconds limit) {
    int timeout = limit.count() > 0 ? static_cast<int>(limit.count()) : -1;
    auto deadline = SteadyClock::now() + limit;
    for (;;) {
        pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
        int rc = ::poll(&p, 1, timeout);
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return true;  // let the caller's read or write report it
        if (limit.count() > 0) timeout = std::max(0, remainingMs(deadline));
    }
}

void shutdownFD(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace nelvar
