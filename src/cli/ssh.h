// The SSH console: logins by password or keyboard-interactive, shells with the line editor,
// single commands, and SCP transfers handed to the file transfer server.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/login_gate.h"
#include "core/tls.h"
#include "core/types.h"

namespace nelvar {

struct Router;
class SockStream;

// One SSH session channel as a byte stream, for a transfer that runs in a task of its own.
class SSHStream {
  public:
    virtual ~SSHStream() = default;
    // Waits up to timeoutMs (-1: for ever) for bytes from the client: their count, 0 at the
    // end of the client's data or of the channel, -1 on time-out.
    virtual long read(char* buf, size_t n, int timeoutMs) = 0;
    // Queue bytes for the client's standard output and error streams; they wait only while
    // the client is far behind in reading.
    virtual void write(std::string_view bytes) = 0;
    virtual void writeErr(std::string_view bytes) = 0;
};

// Runs one SCP transfer for an exec command that begins with "scp " and answers its exit
// status (0 or 1). Empty until the file transfer server registers.
using SCPServer = std::function<int(Router& r, const Identity& who, const std::string& peer,
                                    SSHStream& channel, const std::string& command)>;
extern SCPServer scpServe;

// Serves one SSH connection from its handshake to its end. peer is the remote address, its
// port included or not; keys are the router's host keys, Ed25519 first; login is the
// connection's place in the service's login gate, when it came through one.
void handleSSH(Router& r, const std::shared_ptr<SockStream>& conn, const std::string& peer,
               const std::vector<HostKey>& keys, LoginTicketP login = nullptr);

}  // namespace nelvar
