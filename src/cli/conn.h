// A console connection's socket, shared by the tasks that serve it: the reader, the commands
// that write to it and the kick callback that ends it from the power action's task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace nelvar {

class ConnSocket {
  public:
    explicit ConnSocket(int fd) : fd_(fd) {}
    // The descriptor closes with the last holder, so that a late kick or writer never meets
    // a number the process has handed out again.
    ~ConnSocket();
    ConnSocket(const ConnSocket&) = delete;
    ConnSocket& operator=(const ConnSocket&) = delete;

    int fd() const { return fd_; }
    // Writes all bytes unless the peer is gone; a failed write is noticed by the reader.
    void send(std::string_view bytes) const;
    // Ends the connection in both directions and wakes a task blocked on it.
    void shut() const;

  private:
    int fd_;
};
using ConnSocketP = std::shared_ptr<ConnSocket>;

// The host of a remote "address:port" ("[address]:port" for IPv6); the whole text when it
// cannot be split so.
std::string peerHost(const std::string& addr);

}  // namespace nelvar
