// The Telnet console: the small part of the Telnet protocol a console needs, the login and a
// line-editing terminal for the rest of the connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/login_gate.h"

namespace nelvar {

struct Router;
class SockStream;

// Takes the Telnet commands, option negotiation and NUL bytes out of the bytes a client
// sends and reports the window width it announces. The state carries from one chunk to the
// next, so a command may be split anywhere.
class TelnetDecoder {
  public:
    explicit TelnetDecoder(std::function<void(int cols)> onWidth) : onWidth_(std::move(onWidth)) {}
    // The data bytes of one received chunk.
    std::string feed(std::string_view raw);

  private:
    std::function<void(int)> onWidth_;
    int state_ = 0;
    std::string sub_;  // the sub-negotiation being collected
};

// What the server announces once, and never negotiates further: it echoes, it suppresses
// go-ahead, and the client should report its window size.
extern const std::string_view telnetOpening;

// Serves one Telnet connection from login to its end. peer is the remote address, its port
// included or not; login is its place in the service's login gate, when it came through one.
void handleTelnet(Router& r, const std::shared_ptr<SockStream>& sock, const std::string& peer,
                  LoginTicketP login = nullptr);
// The same on a descriptor that it owns and closes, registered for kicks by itself.
void handleTelnet(Router& r, int fd, const std::string& peer, LoginTicketP login = nullptr);

}  // namespace nelvar
