// Helpers for tests that open loopback sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/net.h"

namespace nelvar::testing {

// The first port of n consecutive ports that are free on 127.0.0.1. Each test process searches
// from its own place and each call moves past the ports it handed out, so that tests running
// side by side do not meet.
inline int freePorts(int n) {
    static int next = 20000 + static_cast<int>(::getpid() % 100) * 400;
    for (int base = next; base + n < 65000; base++) {
        bool ok = true;
        for (int p = base; p < base + n && ok; p++) {
            std::string err;
            ok = Listener::open("127.0.0.1", p, err) != nullptr;
            if (!ok) base = p;
        }
        if (ok) {
            next = base + n;
            return base;
        }
    }
    return 0;
}

// A connection to 127.0.0.1:port, or -1 when it is refused.
inline int connectLocal(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace nelvar::testing
