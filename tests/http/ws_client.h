// The client side of a WebSocket, as bytes: frames built the way browsers and test tools
// send them, and frames read back off a socket.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace nelvar::testing {

// A client frame; masked ones carry a fixed key, so that a test can tell masking happened.
// lengthForm forces the 126 or 127 form for a short payload.
inline std::string clientFrame(uint8_t opcode, std::string_view payload, bool mask = true,
                               bool fin = true, int lengthForm = 0) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const uint64_t n = payload.size();
    const char m = mask ? static_cast<char>(0x80) : 0;
    int form = lengthForm ? lengthForm : n < 126 ? 0 : n < 65536 ? 126 : 127;
    if (form == 0) {
        f += static_cast<char>(m | static_cast<char>(n));
    } else if (form == 126) {
        f += static_cast<char>(m | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(m | 127);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (mask) f.append(key, 4);
    for (size_t i = 0; i < payload.size(); i++)
        f += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return f;
}

// Reads frames off a descriptor: whole frames, with what arrives past them kept for the next.
class FrameReader {
  public:
    explicit FrameReader(int fd, std::string buffered = "") : fd_(fd), buf_(std::move(buffered)) {}

    struct Frame {
        uint8_t first = 0;   // FIN and opcode
        int lengthForm = 0;  // 0, 126 or 127
        std::string payload;
    };

    // The next frame within timeoutMs; false when the peer closed or stayed silent.
    bool next(Frame& f, int timeoutMs = 30000) {
        if (!fill(2, timeoutMs)) return false;
        f.first = static_cast<uint8_t>(buf_[0]);
        uint64_t n = static_cast<uint8_t>(buf_[1]) & 0x7F;
        size_t head = 2;
        f.lengthForm = n >= 126 ? static_cast<int>(n) : 0;
        if (n >= 126) {
            size_t ext = n == 126 ? 2 : 8;
            if (!fill(2 + ext, timeoutMs)) return false;
            n = 0;
            for (size_t i = 0; i < ext; i++) n = n << 8 | static_cast<uint8_t>(buf_[2 + i]);
            head += ext;
        }
        if (!fill(head + n, timeoutMs)) return false;
        f.payload = buf_.substr(head, n);
        buf_.erase(0, head + n);
        return true;
    }

    // The text of the frames that arrive until one holds want (or none comes in time).
    std::string textUntil(std::string_view want, int timeoutMs = 30000) {
        std::string out;
        Frame f;
        while (out.find(want) == std::string::npos && next(f, timeoutMs)) out += f.payload;
        return out;
    }

    // Whether the peer closes within timeoutMs, reading past whatever it still sends.
    bool closes(int timeoutMs = 30000) {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return false;
            char b[65536];
            if (::read(fd_, b, sizeof b) <= 0) return true;
        }
    }

  private:
    bool fill(size_t n, int timeoutMs) {
        while (buf_.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return false;
            char b[65536];
            ssize_t k = ::read(fd_, b, sizeof b);
            if (k <= 0) return false;
            buf_.append(b, static_cast<size_t>(k));
        }
        return true;
    }

    int fd_;
    std::string buf_;
};

}  // namespace nelvar::testing
