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
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void ConnSocket::shut() const { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace nelvar
