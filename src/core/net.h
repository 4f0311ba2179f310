// TCP listeners of the management services. A connection is handed on as a plain socket
// descriptor, so that every server also works on one that came from elsewhere (a tunnel or a
// proxy bridged into a socketpair).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace nelvar {

// "address:port", with the address in square brackets when it contains a colon (IPv6).
std::string hostPort(const std::string& addr, int port);

// The host of "address:port" ("[address]:port" for IPv6); the whole text when it does not
// split so (an address without a port, a bare IPv6 address).
std::string hostOf(const std::string& addr);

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
    // -1 once the listener is closed. peer receives the remote "address:port", local the
    // address:port it came in on.
    int accept(std::string* peer = nullptr, std::string* local = nullptr);
    // For a task that waits on several listeners at once: the descriptor to wait on for
    // reading (-1 once closed), and the next connection without waiting, or -1 when none is
    // there or the listener is closed. starved tells that the system had no descriptor or
    // memory for it, and the listener stays ready: wait a little before trying again.
    int waitFD();
    int tryAccept(std::string* peer, std::string* local, bool* starved = nullptr);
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

// Ends a connection from another thread without closing the descriptor that its task uses.
void shutdownFD(int fd);

}  // namespace nelvar
