#include "cli/telnet.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/conn.h"
#include "cli/term.h"
#include "core/router.h"

namespace nelvar {

namespace {

constexpr unsigned char IAC = 0xFF, SB = 0xFA, SE = 0xF0, WILL = 0xFB, DONT = 0xFE, NAWS = 31;

// A login that sends nothing for this long is ended.
constexpr int loginSilenceMs = 120'000;
// Longer names and passwords than any router accepts are cut here, so that a client that
// never sends a line end cannot grow the line without bound.
constexpr size_t maxLoginLine = 1024;
// Only window sizes are read from sub-negotiations; anything longer is cut.
constexpr size_t maxSub = 64;

constexpr std::string_view loginFailed = "Login failed, incorrect username or password\r\n\r\n";

class TelnetConn {
  public:
    TelnetConn(Router& r, ConnSocketP sock, std::string peer, LoginTicketP ticket)
        : r_(r),
          sock_(std::move(sock)),
          peer_(std::move(peer)),
          ticket_(std::move(ticket)),
          dec_([this](int w) { width_ = w; }) {}

    void serve() {
        sock_->send(telnetOpening);
        std::string name;
        if (!login(name) || !loggedIn(ticket_)) return;
        std::string user = name.substr(0, name.find('+'));
        std::string session = r_.userLogin(user, "telnet", peer_);
        console(user);
        r_.userLogout(session);
    }

  private:
    // The data bytes of the next chunk, or nothing when the connection ended or stayed
    // silent for timeoutMs (-1 waits for ever).
    std::optional<std::string> read(int timeoutMs) {
        char buf[512];
        for (;;) {
            if (timeoutMs >= 0) {
                pollfd p{sock_->fd(), POLLIN, 0};
                int n = ::poll(&p, 1, timeoutMs);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return std::nullopt;
            }
            ssize_t n = ::recv(sock_->fd(), buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            return dec_.feed(std::string_view(buf, static_cast<size_t>(n)));
        }
    }

    // One line typed at a login prompt; what follows its line end in the same chunk is
    // dropped.
    std::optional<std::string> loginLine(bool echo) {
        std::string line;
        for (;;) {
            auto chunk = read(loginSilenceMs);
            if (!chunk) return std::nullopt;
            std::string back;
            for (unsigned char b : *chunk) {
                if (b == 0x08 || b == 0x7F) {
                    if (line.empty()) continue;
                    line.pop_back();
                    if (echo) back += "\b \b";
                } else if (b == '\r' || b == '\n') {
                    sock_->send(back + "\r\n");
                    return line;
                } else if (b >= 0x20) {
                    if (line.size() >= maxLoginLine) continue;
                    line += static_cast<char>(b);
                    if (echo) back += static_cast<char>(b);
                }
            }
            sock_->send(back);
        }
    }

    bool login(std::string& name) {
        for (int attempt = 0; attempt < 3; attempt++) {
            sock_->send("Login: ");
            auto user = loginLine(true);
            if (!user) return false;
            sock_->send("Password: ");
            auto password = loginLine(false);
            if (!password) return false;
            // A refusal comes back after the pause of the shared login check.
            if (!r_.login(*user, *password, "telnet", peer_)) {
                name = *user;
                return true;
            }
            sock_->send(loginFailed);
        }
        return false;
    }

    void console(const std::string& user) {
        ConnSocketP sock = sock_;
        Term term(r_, user, "telnet", peer_, [sock](std::string_view b) { sock->send(b); });
        term.SetWidth(width_);
        term.OnClose([sock] {
            sock->send("\r\nConnection closed.\r\n");
            sock->shut();
        });
        term.Start();
        while (auto chunk = read(-1)) {
            term.SetWidth(width_);
            if (!chunk->empty()) term.Input(*chunk);
        }
    }

    Router& r_;
    ConnSocketP sock_;
    std::string peer_;
    LoginTicketP ticket_;
    int width_ = 100;
    TelnetDecoder dec_;
};

}  // namespace

const std::string_view telnetOpening = "\xFF\xFB\x01\xFF\xFB\x03\xFF\xFD\x1F";

std::string TelnetDecoder::feed(std::string_view raw) {
    std::string data;
    for (char ch : raw) {
        auto b = static_cast<unsigned char>(ch);
        switch (state_) {
            case 0:
                if (b == IAC)
                    state_ = 1;
                else if (b != 0)
                    data += ch;
                break;
            case 1:
                if (b == SB) {
                    sub_.clear();
                    state_ = 3;
                } else if (b >= WILL && b <= DONT) {
                    state_ = 2;
                } else {
                    if (b == IAC) data += ch;
                    state_ = 0;
                }
                break;
            case 2:
                state_ = 0;
                break;
            case 3:
                if (b == IAC)
                    state_ = 4;
                else if (sub_.size() < maxSub)
                    sub_ += ch;
                break;
            default:
                if (b == SE) {
                    if (sub_.size() >= 5 && static_cast<unsigned char>(sub_[0]) == NAWS && onWidth_)
                        onWidth_(static_cast<unsigned char>(sub_[1]) << 8 |
                                 static_cast<unsigned char>(sub_[2]));
                    state_ = 0;
                } else {
                    if (sub_.size() < maxSub) sub_ += ch;
                    state_ = 3;
                }
        }
    }
    return data;
}

void handleTelnet(Router& r, int fd, const std::string& peer, LoginTicketP login) {
    auto sock = std::make_shared<ConnSocket>(fd);
    {
        std::lock_guard<std::mutex> l(r.mu);
        if (r.state != "running") return;
    }
    int kick = r.onKick([sock] { sock->shut(); });
    TelnetConn(r, sock, peerHost(peer), std::move(login)).serve();
    r.offKick(kick);
    sock->shut();
}

}  // namespace nelvar
