/*
 * Checks that peerOwner, asked about the accepted end of a TCP connection, tells a client in this
 * process from one in another process and from one that has closed. For each address family the
 * test opens a loopback listener, dials it first from the test itself and then from a forked
 * child, and asks about each accepted socket in turn. The first connection is closed on both ends
 * before the fork, so the child inherits the listener but no old connection.
 */
#include "core/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace nelvar {
namespace {

// A loopback listener of one family, and the address its clients dial.
struct Family {
    const char* name;
    int listenFamily;
    const char* listenAddr;
    bool v6only;
    // Kept apart from listenFamily because a dual-stack IPv6 listener is dialled here from an IPv4
    // socket.
    int dialFamily;
    const char* dialAddr;
};

// Sets len to the size of the family's own struct, which bind and connect expect, not that of the
// larger storage.
sockaddr_storage addressOf(int family, const char* text, int port, socklen_t& len) {
    sockaddr_storage ss{};
    if (family == AF_INET) {
        auto& s = reinterpret_cast<sockaddr_in&>(ss);
        s.sin_family = AF_INET;
        s.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text, &s.sin_addr);
        len = sizeof s;
    } else {
        auto& s = reinterpret_cast<sockaddr_in6&>(ss);
        s.sin6_family = AF_INET6;
        s.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, text, &s.sin6_addr);
        len = sizeof s;
    }
    return ss;
}

// A listener on a port the system picks; -1 where the family is not to be had.
int listenOn(const Family& f, int& port) {
    int fd = ::socket(f.listenFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (f.listenFamily == AF_INET6) {
        // Set both ways before bind, since the system default varies; 0 lets the "::" listener
        // take IPv4 clients.
        int only = f.v6only ? 1 : 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    socklen_t len = 0;
    sockaddr_storage ss = addressOf(f.listenFamily, f.listenAddr, 0, len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    // getsockname reads len as the room available, so it is widened again from the size bind used.
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(f.listenFamily == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    return fd;
}

// Only calls that a child of a threaded process may make.
int dialTo(const Family& f, int port) {
    int fd = ::socket(f.dialFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    sockaddr_storage ss = addressOf(f.dialFamily, f.dialAddr, port, len);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(PeerOwner, TellsThisProgramsOwnClientsFromOtherProgramsAndFromGoneOnes) {
    const Family families[] = {
        {"IPv4", AF_INET, "127.0.0.1", false, AF_INET, "127.0.0.1"},
        {"IPv6", AF_INET6, "::1", true, AF_INET6, "::1"},
        {"IPv4 client of a dual-stack listener", AF_INET6, "::", false, AF_INET, "127.0.0.1"},
    };
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        int port = 0;
        int ln = listenOn(f, port);
        if (ln < 0) continue;  // no IPv6 here

        int own = dialTo(f, port);
        ASSERT_GE(own, 0);
        // One thread can dial and then accept, because the listen backlog completes the connect.
        int served = ::accept(ln, nullptr, nullptr);
        ASSERT_GE(served, 0);
        EXPECT_EQ(peerOwner(served), PeerOwner::thisProcess);

        // Once the client has closed, nobody holds its end: nothing to vouch for it.
        ::close(own);
        // Reading end-of-stream proves that the client's close has arrived before the owner is
        // asked for again.
        char b;
        EXPECT_EQ(::recv(served, &b, 1, 0), 0);
        EXPECT_EQ(peerOwner(served), PeerOwner::unknown);
        ::close(served);

        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int fd = dialTo(f, port);
            if (fd >= 0) ::recv(fd, &b, 1, 0);  // until the server closes
            ::_exit(0);
        }
        served = ::accept(ln, nullptr, nullptr);
        ASSERT_GE(served, 0);
        // The child still blocks in recv, so its end is open now; waiting for it before closing
        // served would hang.
        EXPECT_EQ(peerOwner(served), PeerOwner::otherProcess);
        ::close(served);
        ::waitpid(child, nullptr, 0);
        ::close(ln);
    }
    EXPECT_EQ(peerOwner(-1), PeerOwner::unknown);
}

}  // namespace
}  // namespace nelvar
