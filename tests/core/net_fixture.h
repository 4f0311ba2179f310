// Helpers for tests that open loopback sockets.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/net.h"

namespace nelvar::testing {

// Test processes run side by side and each starts routers on ports it found free: two that
// found the same ports before either router bound them would meet (a router then moves its
// service on, and the test talks to the other's). So each process claims blocks of ports for
// its lifetime with a lock file the kernel lets go when the process ends. The blocks lie below
// 35000: the web tests search from there, and scripts/netns-run keeps the kernel's own client
// ports above 50000.
inline constexpr int kPortBlock = 400, kFirstBlockPort = 20000, kPortBlocks = 37;

inline int claimPortBlock() {
    static int tried = 0;
    const int first = static_cast<int>(::getpid() % kPortBlocks);
    for (; tried < kPortBlocks; tried++) {
        int block = (first + tried) % kPortBlocks;
        std::string path = "/tmp/nelvar-test-ports-" + std::to_string(block) + ".lock";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            tried++;
            return kFirstBlockPort + block * kPortBlock;  // the lock is held until exit
        }
        ::close(fd);
    }
    return 0;
}

// The first port of n (at most a block) consecutive ports that are free on 127.0.0.1, from
// this process's blocks; each call moves past the ports it handed out.
inline int freePorts(int n) {
    static int next = 0, end = 0;
    for (;;) {
        if (next == 0 || next + n > end) {
            next = claimPortBlock();
            if (next == 0) return 0;
            end = next + kPortBlock;
        }
        bool ok = true;
        for (int p = next; p < next + n && ok; p++) {
            std::string err;
            ok = Listener::open("127.0.0.1", p, err) != nullptr;
            if (!ok) next = p + 1;
        }
        if (ok && next + n <= end) {
            next += n;
            return next - n;
        }
    }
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
