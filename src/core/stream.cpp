/*
 * Carries bytes over a connected TCP socket, plain or under TLS, with deadlines, and opens
 * outgoing connections. Reads, writes and handshakes share one pattern: try without waiting, then
 * let waitFor poll until the socket is ready, the deadline passes or the stream is shut down; a
 * plain read may instead wait inside the receive. The mutex m_ guards single TLS calls and
 * descriptor changes and is not held while polling, so another thread can shut the stream down
 * meanwhile. A handshake must finish before TLS data is read or written. Shutting down wakes the
 * waiters and aborts linked streams; closing then releases the descriptor.
 */
#include "core/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/platform.h"
#include "core/values.h"

namespace nelvar {

namespace {

// TLS goes through our own socket calls: OpenSSL's socket BIO writes with write(), and a
// peer that has gone would then kill the whole process with SIGPIPE.
int bioWrite(BIO* b, const char* buf, int n) {
    // A retry flag left from an earlier call would make a hard error look like a full socket, and
    // the caller would poll instead of failing.
    BIO_clear_retry_flags(b);
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    ssize_t k = ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(b);
    // The -1 with the retry flag set becomes SSL_ERROR_WANT_WRITE, which sends the caller to
    // waitFor; without the flag it is a real failure.
    return static_cast<int>(k);
}

int bioRead(BIO* b, char* buf, int n) {
    BIO_clear_retry_flags(b);
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    ssize_t k = ::recv(fd, buf, static_cast<size_t>(n), MSG_DONTWAIT);
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
    return static_cast<int>(k);
}

// OpenSSL flushes the BIO during the handshake and takes anything but a positive answer as a
// failure; there is no buffer here, so a flush has nothing to do.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
    // OpenSSL refuses to read or write through a BIO that is not marked initialised.
    BIO_set_init(b, 1);
    return 1;
}

const BIO_METHOD* sockMethod() {
    // Built once, on first use, and shared by all TLS streams; C++ makes the initialisation of a
    // local static thread-safe. No destroy callback is set, so freeing a BIO leaves the descriptor
    // open for close() to release.
    static BIO_METHOD* m = [] {
        BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nelvar sock");
        BIO_meth_set_write(bm, bioWrite);
        BIO_meth_set_read(bm, bioRead);
        BIO_meth_set_ctrl(bm, bioCtrl);
        BIO_meth_set_create(bm, bioCreate);
        return bm;
    }();
    return m;
}

// Prefers the oldest entry in OpenSSL's queue and empties the rest, so they cannot be blamed on a
// later call. The errno fallback means something only because callers zero errno before the TLS
// call.
std::string sslErrText(int e) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        return buf;
    }
    if (e == SSL_ERROR_SYSCALL && errno != 0) return std::strerror(errno);
    return "connection closed";
}

bool again(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

// Every call that must not wait passes MSG_DONTWAIT instead of making the descriptor
// non-blocking, which would change it for a library that is given a copy of it as well. The
// receive timeout is set only by reads through the stream, which such a connection never has.
SockStream::SockStream(int fd) : fd_(fd) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Sentences are written whole; waiting to coalesce them only adds latency.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

SockStream::~SockStream() { close(); }

// Returns an empty string when the caller should try its call again. That includes a socket error
// or hang-up: poll reports those as ready, and the retried call then gives the actual reason.
std::string SockStream::waitFor(short events, Deadline dl) {
    for (;;) {
        if (down_.load()) return "connection closed";
        int timeout = -1;
        if (dl != noDeadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                dl - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "i/o timeout";
            // The cast drops fractions, so the extra millisecond keeps poll from waking just short
            // of the deadline: with 5.7 ms left, the count is 5 and poll waits 6. A wait capped at
            // INT_MAX simply goes round again.
            timeout = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
        }
        pollfd p{fd_, events, 0};
        int k = ::poll(&p, 1, timeout);
        if (k < 0) {
            if (errno == EINTR) continue;
            return std::strerror(errno);
        }
        if (k == 0) continue;  // the deadline check above decides
        if (p.revents & POLLNVAL) return "connection closed";
        return "";
    }
}

// Drives the handshake in either role. On failure ssl_ stays set and is freed by close().
std::string SockStream::handshake(SSL_CTX* ctx, bool server, Deadline dl) {
    {
        std::lock_guard<std::mutex> l(m_);
        ssl_ = SSL_new(ctx);
        if (!ssl_) return sslErrText(0);
        BIO* b = BIO_new(sockMethod());
        BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
        // Passing the same BIO for both directions hands over one reference, so SSL_free releases
        // it and it must not be freed separately.
        SSL_set_bio(ssl_, b, b);
        // Partial writes let writeAll advance after each record; the moving buffer mode lets a
        // retry pass the same bytes from another address.
        SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (server)
            SSL_set_accept_state(ssl_);
        else
            SSL_set_connect_state(ssl_);
    }
    for (;;) {
        int k, e;
        {
            std::lock_guard<std::mutex> l(m_);
            ERR_clear_error();
            errno = 0;
            k = SSL_do_handshake(ssl_);
            e = k == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, k);
            if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                return sslErrText(e);
        }
        if (k == 1) return "";
        if (auto err = waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, dl); !err.empty())
            return err;
    }
}

std::string SockStream::acceptTLS(SSL_CTX* ctx, Deadline dl) { return handshake(ctx, true, dl); }
std::string SockStream::connectTLS(SSL_CTX* ctx, Deadline dl) { return handshake(ctx, false, dl); }

// Tells whether a blocking receive may be used without overrunning the deadline, setting the
// socket's timeout if needed. With 30 s left it sets 15 s, and later reads with 15 s or more left
// need no system call; with 12 s left it drops to 6 s.
bool SockStream::receiveTimeoutWithin(Deadline dl) {
    if (dl == noDeadline) return true;  // a receive that times out goes on in poll
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        dl - std::chrono::steady_clock::now());
    if (rcvTimeout_.count() > 0 && rcvTimeout_ <= left) return true;
    // Half of what is left, so that the next reads, whose deadlines mostly lie as far
    // ahead, find it short enough as it is; a receive that times out goes on in poll.
    auto half = left / 2;
    // Below 20 ms left the read falls back to try and poll. The floor also keeps the value from
    // reaching zero, which the socket option takes as no timeout at all.
    if (half < std::chrono::milliseconds(10)) return false;
    timeval tv{static_cast<time_t>(half.count() / 1000),
               static_cast<suseconds_t>(half.count() % 1000 * 1000)};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    rcvTimeout_ = half;
    return true;
}

// Returns the number of bytes read, 0 when the peer has ended its stream, or -1 with err set.
long SockStream::read(char* buf, size_t n, Deadline dl, std::string& err) {
    for (;;) {
        if (down_.load()) {
            err = "connection closed";
            return -1;
        }
        short want = POLLIN;
        if (ssl_) {
            std::lock_guard<std::mutex> l(m_);
            ERR_clear_error();
            errno = 0;
            int k = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
            if (k > 0) {
                if (quickAck_) ackDue_.store(true);
                return k;
            }
            int e = SSL_get_error(ssl_, k);
            if (e == SSL_ERROR_ZERO_RETURN) return 0;
            // TLS may have to send protocol data before it can deliver any, so a read can end up
            // waiting for the socket to become writable.
            if (e == SSL_ERROR_WANT_WRITE)
                want = POLLOUT;
            else if (e != SSL_ERROR_WANT_READ) {
                err = sslErrText(e);
                return -1;
            }
        } else {
            // Waiting inside the receive takes one call where a try, a poll and a second try
            // take three; an acknowledgement due before waiting needs the try first.
            const bool block = !ackDue_.load() && receiveTimeoutWithin(dl);
            ssize_t k = ::recv(fd_, buf, n, block ? 0 : MSG_DONTWAIT);
            if (k > 0 && quickAck_) ackDue_.store(true);
            if (k == 0 && down_.load()) {
                err = "connection closed";  // a shutdown woke the receive
                return -1;
            }
            if (k >= 0) return k;
            if (!again(errno)) {
                err = std::strerror(errno);
                return -1;
            }
        }
        // The peer may hold back its next data until this acknowledgement arrives, so it goes out
        // before the wait. The exchange clears the mark, so it is sent once.
        if (want == POLLIN && ackDue_.exchange(false)) quickAckNow(fd_);
        if (err = waitFor(want, dl); !err.empty()) return -1;
    }
}

// Sends all of data or returns an error, in which case a first part may already have gone out.
// Holding wm_ throughout keeps writers from interleaving, and lets a TLS write that must be
// retried be repeated with the same bytes before any others.
std::string SockStream::writeAll(std::string_view data, Deadline dl) {
    std::lock_guard<std::mutex> one(wm_);
    size_t off = 0;
    while (off < data.size()) {
        if (down_.load()) return "connection closed";
        short want = POLLOUT;
        size_t left = std::min<size_t>(data.size() - off, INT_MAX);
        // Taken before the send: whatever arrived before it is acknowledged by it, and what
        // arrives after marks the acknowledgement due again.
        const bool due = ackDue_.exchange(false);
        // Nothing was sent, so the acknowledgement is still owed. It only ever sets the mark,
        // since storing a false due could wipe out one a reader has set since.
        auto unsent = [&] {
            if (due) ackDue_.store(true);
        };
        if (ssl_) {
            std::lock_guard<std::mutex> l(m_);
            ERR_clear_error();
            errno = 0;
            int k = SSL_write(ssl_, data.data() + off, static_cast<int>(left));
            if (k > 0) {
                // If 4000 of 10000 bytes were taken, the next round starts at offset 4000 with
                // 6000 left.
                off += static_cast<size_t>(k);
                continue;
            }
            unsent();
            int e = SSL_get_error(ssl_, k);
            if (e == SSL_ERROR_WANT_READ)
                want = POLLIN;
            else if (e != SSL_ERROR_WANT_WRITE)
                return sslErrText(e);
        } else {
            ssize_t k = ::send(fd_, data.data() + off, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (k > 0) {
                off += static_cast<size_t>(k);
                continue;
            }
            unsent();
            if (k == 0) continue;
            if (!again(errno)) return std::strerror(errno);
        }
        if (auto err = waitFor(want, dl); !err.empty()) return err;
    }
    return "";
}

// Ends both directions and wakes blocked calls but keeps the descriptor, so its number cannot be
// reused while another thread is still using it.
void SockStream::shutdown() {
    std::vector<std::weak_ptr<SockStream>> linked;
    {
        std::lock_guard<std::mutex> l(lm_);
        down_.store(true);
        // Emptying the list under the lock ends cycles: if two streams link each other, the second
        // one's abort comes back here and finds nothing left. The aborts run after lm_ is
        // released, as that return would otherwise deadlock.
        linked.swap(linked_);
    }
    {
        std::lock_guard<std::mutex> l(m_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    for (const auto& w : linked)
        if (auto s = w.lock()) s->abort();
}

void SockStream::abort() {
    {
        std::lock_guard<std::mutex> l(m_);
        // Lingering for zero seconds makes the final close reset the connection and drop unsent
        // data.
        linger now{1, 0};
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    shutdown();
}

// Makes other abort when this stream shuts down, not the reverse. The weak pointer does not keep
// it alive.
void SockStream::link(const std::shared_ptr<SockStream>& other) {
    if (!other || other.get() == this) return;
    {
        std::lock_guard<std::mutex> l(lm_);
        // shutdown() sets down_ and takes the list under this same lock, so a new link is either
        // in the list it takes or aborted here at once.
        if (!down_.load()) {
            // A long session links a connection for every transfer; the ended ones go here.
            std::erase_if(linked_, [](const std::weak_ptr<SockStream>& w) { return w.expired(); });
            linked_.push_back(other);
            return;
        }
    }
    other->abort();
}

// down_ stays unset, so writing goes on and a plain read reports an ordinary end of stream once
// buffered data is used up.
void SockStream::shutdownRead() {
    std::lock_guard<std::mutex> l(m_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

void SockStream::shutdownWrite() {
    std::lock_guard<std::mutex> l(m_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Call this when no read or write is running, since they use fd_ and ssl_ outside m_; shutdown()
// is what wakes them. A repeated call, such as the destructor's after an explicit close, does
// nothing more.
void SockStream::close() {
    down_.store(true);
    std::lock_guard<std::mutex> l(m_);
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string remoteAddr(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        std::string port = std::to_string(ntohs(a->sin6_port));
        // An IPv4 peer on an IPv6 socket appears as a mapped address; its last four bytes, from
        // offset 12, are printed so the peer reads the same on either kind of socket.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            inet_ntop(AF_INET, a->sin6_addr.s6_addr + 12, host, sizeof host);
            return std::string(host) + ":" + port;
        }
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + port;
    }
    return "";
}

// Gives the digest as 64 lowercase hex digits, or an empty string without TLS, without a peer
// certificate or if hashing fails. It does not judge whether the certificate is valid.
std::string SockStream::peerCertSHA256() {
    std::lock_guard<std::mutex> l(m_);
    if (!ssl_) return "";
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return "";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    std::string hex;
    if (X509_digest(cert, EVP_sha256(), md, &n) == 1) {
        static const char* digits = "0123456789abcdef";
        for (unsigned int i = 0; i < n; i++) {
            hex += digits[md[i] >> 4];
            hex += digits[md[i] & 15];
        }
    }
    X509_free(cert);
    return hex;
}

// Returns a connected, still non-blocking descriptor that the caller owns, or -1. Go by the
// result, not by err, which can hold text even after success.
int dialTCP(const std::string& addr, Deadline dl, std::string& err) {
    std::string host, port;
    if (!addr.empty() && addr[0] == '[') {
        auto close = addr.find(']');
        // For "[h]:80" the bracket is at index 2, so the host is the one character from index 1
        // and the port starts at index 4.
        if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
            err = "address " + addr + ": missing port";
            return -1;
        }
        host = addr.substr(1, close - 1);
        port = addr.substr(close + 2);
    } else {
        auto colon = addr.rfind(':');
        // More than one colon without brackets is refused, because the port could not be told from
        // the end of an IPv6 address.
        if (colon == std::string::npos || addr.find(':') != colon) {
            err = "address " + addr + ": missing port";
            return -1;
        }
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        // The texts read as a Go program words them, so that callers can sort them alike.
        err = "lookup " + host + ": " +
              (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_AGAIN || rc == EAI_FAIL
                   ? std::string("no such host")
                   : lowerASCII(gai_strerror(rc)));
        return -1;
    }
    err = "dial " + addr + ": no address";
    int fd = -1;
    // Addresses are tried in the resolver's order until one connects; they share the one deadline,
    // and the last failure is the one reported.
    for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
        int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         ai->ai_protocol);
        if (s < 0) {
            err = std::strerror(errno);
            continue;
        }
        int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    dl - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    errno = ETIMEDOUT;
                    break;
                }
                pollfd p{s, POLLOUT, 0};
                int k = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
                if (k < 0 && errno == EINTR) continue;
                if (k <= 0) {
                    errno = k == 0 ? ETIMEDOUT : errno;
                    break;
                }
                // Being writable only means that the attempt has ended; SO_ERROR tells how. Its
                // value goes into errno so that the message below covers immediate and delayed
                // failures alike.
                int soErr = 0;
                socklen_t l = sizeof soErr;
                getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &l);
                errno = soErr;
                rc = soErr == 0 ? 0 : -1;
                break;
            }
        }
        if (rc == 0) {
            fd = s;
        } else {
            err = "dial tcp " + addr + ": " +
                  (errno == ETIMEDOUT ? std::string("i/o timeout")
                                      : "connect: " + lowerASCII(std::strerror(errno)));
            ::close(s);
        }
    }
    freeaddrinfo(res);
    return fd;
}

}  // namespace nelvar
