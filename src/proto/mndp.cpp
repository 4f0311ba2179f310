#include "proto/mndp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/console.h"

namespace nelvar {

std::shared_ptr<MNDP> globalMNDP;

namespace {

// A UDP socket on all addresses at port (0: any free port), shared with other programs that
// listen for the same broadcasts; -1 with the error text.
int openUDP(int port, std::string& err) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        err = "listen udp 0.0.0.0:" + std::to_string(port) + ": bind: " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

MNDP::~MNDP() { stop(); }

void MNDP::stop() {
    if (conn >= 0) ::close(conn);
    conn = -1;
}

std::shared_ptr<MNDP> startMNDP(Router&) {
    auto m = std::make_shared<MNDP>();
    std::string err;
    m->conn = openUDP(5678, err);
    if (m->conn < 0) {
        problem("MNDP (UDP 5678) unavailable: " + err +
                " - using an ephemeral port for announcements only");
        m->conn = openUDP(0, err);
    }
    return m;
}

}  // namespace nelvar
