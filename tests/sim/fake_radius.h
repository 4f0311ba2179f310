// A RADIUS server on loopback whose answers a test writes: it records every datagram and
// sends back what the test's handler returns for it. Replies are signed here with OpenSSL
// directly, so that they check the client's reading of them rather than repeat it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/radius.h"

namespace nelvar::testing {

inline std::string md5Of(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

inline std::string hmacMD5Of(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

// Attributes of a request by type, in order (the packet is not checked).
inline std::vector<radAttr> attrsOf(const std::string& packet) {
    std::vector<radAttr> out;
    for (size_t at = 20; at + 2 <= packet.size();) {
        const size_t n = static_cast<uint8_t>(packet[at + 1]);
        if (n < 2 || at + n > packet.size()) break;
        out.push_back({static_cast<uint8_t>(packet[at]), packet.substr(at + 2, n - 2)});
        at += n;
    }
    return out;
}

inline std::string attrOf(const std::string& packet, uint8_t t) {
    for (const radAttr& a : attrsOf(packet))
        if (a.t == t) return a.v;
    return {};
}

// Whether a reply carries a Message-Authenticator: when its request did, as a sound server
// answers, or never, as servers from before that rule do.
enum class replyMA { asRequest, none };

// A signed reply to a request: code, the request's identifier, the attributes, the
// response authenticator, and a Message-Authenticator first as ma says.
inline std::string signedReply(const std::string& request, uint8_t code,
                               const std::vector<radAttr>& attrs, const std::string& secret,
                               replyMA ma = replyMA::asRequest) {
    const bool withMA = ma == replyMA::asRequest && attrOf(request, 80).size() == 16;
    std::string body;
    if (withMA) body += std::string("\x50\x12", 2) + std::string(16, '\0');
    for (const radAttr& a : attrs)
        body += std::string(1, static_cast<char>(a.t)) +
                std::string(1, static_cast<char>(a.v.size() + 2)) + a.v;
    const size_t len = 20 + body.size();
    std::string head = {static_cast<char>(code), request[1], static_cast<char>(len >> 8),
                        static_cast<char>(len)};
    const std::string reqAuth = request.substr(4, 16);
    std::string packet = head + reqAuth + body;
    if (withMA) packet.replace(22, 16, hmacMD5Of(secret, packet));
    packet.replace(4, 16, md5Of(head + reqAuth + packet.substr(20) + secret));
    return packet;
}

inline uint32_t intOf(const std::string& v) {
    if (v.size() != 4) return 0;
    return static_cast<uint32_t>(static_cast<uint8_t>(v[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(v[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(v[2])) << 8 | static_cast<uint8_t>(v[3]);
}

inline std::string be32Of(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

class FakeRadius {
  public:
    using Handler = std::function<std::vector<std::string>(const std::string& request)>;

    explicit FakeRadius(Handler h = {}) : handler_(std::move(h)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeRadius() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    FakeRadius(const FakeRadius&) = delete;
    FakeRadius& operator=(const FakeRadius&) = delete;

    std::string port() const { return std::to_string(port_); }
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> l(m_);
        return got_;
    }
    // Waits for n datagrams, up to a limit that only stops a hang.
    bool await(size_t n) {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < end;) {
            if (received().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return received().size() >= n;
    }

  private:
    void serve() {
        char buf[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t n = sizeof from;
            ssize_t k = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (k <= 0) continue;
            std::string req(buf, static_cast<size_t>(k));
            {
                std::lock_guard<std::mutex> l(m_);
                got_.push_back(req);
            }
            if (!handler_) continue;
            for (const std::string& out : handler_(req))
                ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
        }
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> got_;
    std::thread thread_;
};

// A server entry for the client, pointing at a fake.
inline radServer fakeServer(const FakeRadius& f, const std::string& id = "*1",
                            const std::string& secret = "testing123") {
    radServer s;
    s.id = id;
    s.host = "127.0.0.1";
    s.authPort = f.port();
    s.acctPort = f.port();
    s.secret = secret;
    return s;
}

}  // namespace nelvar::testing
