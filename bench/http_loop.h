// HTTP on loopback for the benchmarks: a kept-alive client, a server loop that serves every
// connection in a task of its own, and a bare server that answers without any work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/net.h"
#include "core/stream.h"

// One kept-alive connection: a request out, one whole answer in.
class HttpClient {
  public:
    explicit HttpClient(int port) {
        std::string err;
        s_ = std::make_unique<nelvar::SockStream>(nelvar::dialTCP(
            "127.0.0.1:" + std::to_string(port), nelvar::after(std::chrono::seconds(5)), err));
    }
    // The whole answer, header and body; "" when the exchange failed. bodyAt is where the
    // body begins.
    std::string exchange(const std::string& request, size_t* bodyAt = nullptr) {
        if (!s_->writeAll(request, nelvar::after(std::chrono::seconds(5))).empty()) return "";
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return "";
        size_t at = buf_.find("Content-Length: ");
        size_t len = at < end ? std::stoul(buf_.substr(at + 16)) : 0;
        while (buf_.size() < end + 4 + len)
            if (!fill()) return "";
        std::string out = buf_.substr(0, end + 4 + len);
        buf_.erase(0, end + 4 + len);
        if (bodyAt) *bodyAt = end + 4;
        return out;
    }

  private:
    bool fill() {
        char b[65536];
        std::string err;
        long n = s_->read(b, sizeof b, nelvar::after(std::chrono::seconds(5)), err);
        if (n <= 0) return false;
        buf_.append(b, static_cast<size_t>(n));
        return true;
    }
    std::unique_ptr<nelvar::SockStream> s_;
    std::string buf_;
};

// Serves every connection of a listener with serve(fd) in a task of its own.
inline std::thread acceptAll(std::shared_ptr<nelvar::Listener> ln, std::function<void(int)> serve) {
    return std::thread([ln, serve] {
        for (;;) {
            int fd = ln->accept();
            if (fd < 0) return;
            std::thread([serve, fd] { serve(fd); }).detach();
        }
    });
}

// Reads requests (with a body when they state its length) and answers each with the same
// fixed bytes.
inline void bareServer(int fd, const std::string& answer) {
    nelvar::SockStream s(fd);
    std::string buf;
    char b[65536];
    auto fill = [&] {
        std::string err;
        long n = s.read(b, sizeof b, nelvar::noDeadline, err);
        if (n <= 0) return false;
        buf.append(b, static_cast<size_t>(n));
        return true;
    };
    for (;;) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return;
        size_t at = buf.find("Content-Length: ");
        size_t len = at < end ? std::stoul(buf.substr(at + 16)) : 0;
        while (buf.size() < end + 4 + len)
            if (!fill()) return;
        buf.erase(0, end + 4 + len);
        if (!s.writeAll(answer, nelvar::noDeadline).empty()) return;
    }
}
