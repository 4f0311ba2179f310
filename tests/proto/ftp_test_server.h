// An in-process FTP service on loopback for tests: an accept loop that hands every
// connection to handleFTP, and a raw control connection that sees every reply line.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/net.h"
#include "core/net_fixture.h"
#include "core/router.h"
#include "core/stream.h"
#include "proto/ftp_server.h"
#include "proto/test_service.h"

namespace nelvar::testing {

class TestFTPServer : public TestService {
  public:
    explicit TestFTPServer(Router& r)
        : TestService(r, [&r](int fd, const std::string& peer) { handleFTP(r, fd, peer); }) {}
};

// A TCP connection to 127.0.0.1:port made from the local address from (another loopback host
// such as 127.0.0.2 plays a second machine); -1 when refused.
inline int connectFrom(const char* from, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, from, &me.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A control connection that speaks raw lines.
class RawFTP {
  public:
    explicit RawFTP(int port) : s_(connectLocal(port)) {}
    // The next reply line without CR LF; "" when none came.
    std::string line() {
        using namespace std::chrono_literals;
        for (;;) {
            size_t nl = in_.find("\r\n");
            if (nl != std::string::npos) {
                std::string l = in_.substr(0, nl);
                in_.erase(0, nl + 2);
                return l;
            }
            char b[4096];
            std::string err;
            long n = s_.read(b, sizeof b, after(20s), err);
            if (n <= 0) return "";
            in_.append(b, static_cast<size_t>(n));
        }
    }
    void send(const std::string& cmd) {
        using namespace std::chrono_literals;
        s_.writeAll(cmd + "\r\n", after(5s));
    }
    std::string talk(const std::string& cmd) {
        send(cmd);
        return line();
    }
    // PASV, then the port of its reply; 0 when it failed.
    int pasv() {
        std::string r = talk("PASV");
        int a, b, c, d, p1, p2;
        if (std::sscanf(r.c_str(), "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d)", &a, &b, &c, &d,
                        &p1, &p2) != 6)
            return 0;
        return p1 * 256 + p2;
    }
    bool login(const std::string& user = "admin", const std::string& pw = "") {
        talk("USER " + user);
        return talk("PASS " + pw).rfind("230 ", 0) == 0;
    }

  private:
    SockStream s_;
    std::string in_;
};

// Everything a connection sends until it closes.
inline std::string readAll(int fd) {
    using namespace std::chrono_literals;
    SockStream s(fd);
    std::string out, err;
    char b[65536];
    for (long n; (n = s.read(b, sizeof b, after(20s), err)) > 0;)
        out.append(b, static_cast<size_t>(n));
    return out;
}

inline void writeAll(int fd, const std::string& data) {
    using namespace std::chrono_literals;
    SockStream s(fd);
    s.writeAll(data, after(20s));
}

}  // namespace nelvar::testing
