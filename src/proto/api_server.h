// The RouterOS API server: one connection served from login to its end.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "core/login_gate.h"
#include "core/types.h"

namespace nelvar {

struct Router;
class SockStream;

// Serves one connection to its end; runs in the caller's thread. With a TLS context the
// connection is api-ssl and starts with the TLS handshake, else it is api. peer is the remote
// address, with or without its port; login is the connection's place in its service's login
// gate, when it came through one.
void handleAPI(Router& r, const std::shared_ptr<SockStream>& c, SSL_CTX* tls,
               const std::string& peer, LoginTicketP login = nullptr);
// The same on a descriptor that it owns and closes, registered for kicks by itself; an empty
// peer is read from the socket.
void handleAPI(Router& r, int fd, SSL_CTX* tls, const std::string& peer = "",
               LoginTicketP login = nullptr);

// Makes handleAPI the handler of the api and api-ssl services.
void registerAPIHandlers();

// Whether a command runs in a task of its own until it is cancelled or ends by itself.
bool isStreaming(const std::string& cmd, const Args& attrs);
// The same from the path alone, for a caller that keeps it for repeated commands.
enum class Streaming { never, always, unlessOnce };
Streaming streamingOf(const std::string& cmd);
bool isStreaming(Streaming kind, const Args& attrs);

// Streaming commands one connection may run at once.
constexpr int apiMaxStreaming = 64;

}  // namespace nelvar
