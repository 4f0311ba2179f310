/*
 * Sends whole buffers over a connected socket, closes it with its owner, and cuts the host out of
 * a peer's address text.
 */
#include "cli/conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace nelvar {

ConnSocket::~ConnSocket() {
    if (fd_ >= 0) ::close(fd_);
}

void ConnSocket::send(std::string_view bytes) const {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE, which by
        // default ends the process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void ConnSocket::shut() const { ::shutdown(fd_, SHUT_RDWR); }

std::string peerHost(const std::string& addr) {
    if (addr.size() > 2 && addr[0] == '[') {
        size_t end = addr.find("]:");
        return end == std::string::npos ? addr : addr.substr(1, end - 1);
    }
    size_t colon = addr.find(':');
    // A second colon means a bare IPv6 address such as fe80::1.
    if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) return addr;
    return addr.substr(0, colon);
}

}  // namespace nelvar
