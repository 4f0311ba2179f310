// TCP listeners and connected byte streams of the management services. A connection is a
// plain socket descriptor, so that every server also works on one that came from elsewhere
// (a tunnel or a proxy bridged into a socketpair).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace nelvar {

// "address:port", with the address in square brackets when it contains a colon (IPv6).
std::string hostPort(const std::string& addr, int port);

// A listening TCP socket that another thread can close while one waits in accept.
class Listener {
  public:
    // A listener on addr:port, or null with the error text in err.
    static std::shared_ptr<Listener> open(const std::string& addr, int port, std::string& err);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }
    // Waits for the next connection and hands over its descriptor (the caller closes it);
    // -1 once the listener is closed. peer receives the remote address without the port.
    int accept(std::string* peer = nullptr);
    // Frees the port at once and wakes a waiting accept; closing twice is harmless.
    void close();
    bool closed() const { return closed_.load(); }

  private:
    Listener() = default;
    std::mutex m_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};  // a byte here wakes accept
    int port_ = 0;
    std::atomic<bool> closed_{false};
};

// A connection opened to addr:port within the time limit; -1 with the error text in err.
int dialTCP(const std::string& addr, int port, std::chrono::milliseconds limit, std::string& err);

// A connected byte stream over a socket descriptor that it owns. One task may read while
// others write: writes are whole (two writers never interleave their bytes), and shutdown
// from any thread ends a blocked read or write at once.
class Stream {
  public:
    virtual ~Stream() = default;
    // Up to n bytes; 0 at the end of the stream, on a failure or when the read time limit
    // passes.
    virtual size_t read(char* buf, size_t n) = 0;
    // False when the bytes could not all be written within the write time limit.
    virtual bool write(std::string_view data) = 0;
    // Ends the connection in both directions; callable from any thread, more than once.
    virtual void shutdown() = 0;
    // Time limits of each read and each whole write; zero waits without limit.
    void setTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
        readMs_ = read.count();
        writeMs_ = write.count();
    }
    int fd() const { return fd_; }

  protected:
    explicit Stream(int fd) : fd_(fd) {}
    std::chrono::milliseconds readLimit() const { return std::chrono::milliseconds(readMs_); }
    std::chrono::milliseconds writeLimit() const { return std::chrono::milliseconds(writeMs_); }
    int fd_;
    std::atomic<int64_t> readMs_{0};
    std::atomic<int64_t> writeMs_{0};
};

// The socket as it is, without encryption.
std::unique_ptr<Stream> plainStream(int fd);

// Waits until fd is readable (write false) or writable (write true); false on time-out.
// A zero limit waits without end.
bool waitFD(int fd, bool write, std::chrono::milliseconds limit);

// Ends a connection from another thread without closing the descriptor that its task uses.
void shutdownFD(int fd);

}  // namespace nelvar
