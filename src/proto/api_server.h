// The RouterOS API server: one connection served from login to its end.
#pragma once

#include <openssl/types.h>

#include <string>

#include "core/login_gate.h"
#include "core/types.h"

namespace nelvar {

struct Router;

// Serves one connected socket to its end and closes it; runs in the caller's thread. With a
// TLS context the connection is api-ssl and starts with the TLS handshake, else it is api.
// peer is the remote "host:port"; when empty it is read from the socket.
// login: the connection's place in its service's login gate, when it came through one.
void handleAPI(Router& r, int fd, SSL_CTX* tls, const std::string& peer = "",
               LoginTicketP login = nullptr);

// Makes handleAPI the handler of the api and api-ssl services.
void registerAPIHandlers();

// The host part of "host:port" or "[host]:port"; the whole text when it does not split.
std::string hostOnly(const std::string& addr);

// Whether a command runs in a task of its own until it is cancelled or ends by itself.
bool isStreaming(const std::string& cmd, const Args& attrs);

// Streaming commands one connection may run at once.
constexpr int apiMaxStreaming = 64;

}  // namespace nelvar
