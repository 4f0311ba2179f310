// A connected socket, plain or TLS, whose reads and writes have deadlines and which another
// thread can shut down at any time (a kick, an overflow) to wake whoever is blocked on it.
// Every management service reads and writes its connections through one.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nelvar {

using Deadline = std::chrono::steady_clock::time_point;
inline Deadline after(std::chrono::steady_clock::duration d) {
    return std::chrono::steady_clock::now() + d;
}
constexpr Deadline noDeadline = Deadline::max();

class SockStream {
  public:
    // Takes ownership of the connected descriptor.
    explicit SockStream(int fd);
    ~SockStream();
    SockStream(const SockStream&) = delete;
    SockStream& operator=(const SockStream&) = delete;

    // The TLS handshake as server or client; "" on success, else the reason.
    std::string acceptTLS(SSL_CTX* ctx, Deadline dl);
    std::string connectTLS(SSL_CTX* ctx, Deadline dl);
    // The SHA-256 of the peer's TLS certificate in lower-case hex; "" without one.
    std::string peerCertSHA256();

    // The descriptor, for a library that runs the connection itself (it gets a copy made with
    // dup); -1 once closed.
    int fd() const { return fd_; }
    // Acknowledge what was read before waiting for more: a client that writes small pieces
    // without no-delay then does not wait for the delayed acknowledgement before it sends the
    // next one. Data we send carries the acknowledgement already, so a read answered by a
    // write costs no extra call.
    void quickAck(bool on) { quickAck_ = on; }

    // One read and one write may run at the same time from two threads; writes from several
    // threads go out one whole write after the other.
    // Bytes read, 0 at the end of the stream, -1 with err set.
    long read(char* buf, size_t n, Deadline dl, std::string& err);
    std::string writeAll(std::string_view data, Deadline dl);

    // Any thread: ends both directions; blocked and later calls fail at once.
    void shutdown();
    // The same, and what was written but not sent yet is dropped: once the stream is closed
    // the peer sees the connection reset, not a transfer that ends in order.
    void abort();
    // Any thread: a blocked and every later read sees the end of the stream, while writes
    // still go out (over TLS the session may not survive it).
    void shutdownRead();
    // Any thread: the peer sees the end of the stream once what was written has gone out,
    // while reads still take what it sends (over TLS without a close alert).
    void shutdownWrite();
    bool isShut() const { return down_.load(); }
    // Aborts other whenever this one is shut down, at once when it is already: a connection
    // that serves another (an FTP data connection) ends with it, by whatever road that one
    // ends. other is held weakly, for its own lifetime only.
    void link(const std::shared_ptr<SockStream>& other);
    // The owner, once no other thread uses the stream any more.
    void close();

  private:
    // Waits until the descriptor is ready for events or the deadline passes.
    std::string waitFor(short events, Deadline dl);
    std::string handshake(SSL_CTX* ctx, bool server, Deadline dl);
    // Whether a blocking receive returns by the deadline, its receive timeout set if need be.
    bool receiveTimeoutWithin(Deadline dl);

    std::mutex m_;   // one TLS call at a time; guards fd_ against close
    std::mutex wm_;  // one writeAll at a time
    int fd_;
    bool quickAck_ = false;
    std::atomic<bool> ackDue_{false};  // bytes read that no segment of ours acknowledged yet
    std::chrono::milliseconds rcvTimeout_{0};  // set on the socket by the reader; 0: none
    SSL* ssl_ = nullptr;
    std::atomic<bool> down_{false};
    std::mutex lm_;  // guards linked_
    std::vector<std::weak_ptr<SockStream>> linked_;
};

// The peer of a connected socket as "host:port" ("[host]:port" for IPv6); "" when unknown.
std::string remoteAddr(int fd);

// A TCP connection to "host:port" (an IPv6 host in square brackets) within the deadline:
// the descriptor, or -1 with err set.
int dialTCP(const std::string& addr, Deadline dl, std::string& err);

}  // namespace nelvar
