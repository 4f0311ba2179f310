#include "cli/telnet.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/term.h"
#include "core/access.h"
#include "core/net.h"
#include "core/router.h"
#include "core/stream.h"

namespace nelvar {

namespace {

constexpr unsigned char IAC = 0xFF, SB = 0xFA, SE = 0xF0, WILL = 0xFB, DONT = 0xFE, NAWS = 31;

using namespace std::chrono_literals;

// A login that sends nothing for this long is ended.
constexpr auto loginSilence = 120s;
// A client that takes nothing of what it is sent for this long is gone: its connection ends
// instead of holding the command that writes to it.
constexpr auto writeLimit = 20s;
// Longer names and passwords than any router accepts are cut here, so that a client that
// never sends a line end cannot grow the line without bound.
constexpr size_t maxLoginLine = 1024;
// Only window sizes are read from sub-negotiations; anything longer is cut.
constexpr size_t maxSub = 64;

constexpr std::string_view loginFailed = "Login failed, incorrect username or password\r\n\r\n";

class TelnetConn {
  public:
    TelnetConn(Router& r, std::shared_ptr<SockStream> sock, std::string peer, LoginTicketP ticket)
        : r_(r),
          sock_(std::move(sock)),
          peer_(std::move(peer)),
          ticket_(std::move(ticket)),
          dec_([this](int w) { width_ = w; }) {}

    void serve() {
        send(sock_, telnetOpening);
        std::string name;
        ItemP row;
        if (!login(name, row) || !loggedIn(ticket_)) return;
        std::string user = loginName(name);
        // The user's end closes the connection as a power cycle does.
        std::string session = r_.userLogin(
            user, "telnet", peer_, row, [sock = sock_](const std::string&) { sock->shutdown(); });
        if (session.empty()) return;
        console(Identity{.User = user, .Row = std::move(row)});
        r_.userLogout(session);
    }

  private:
    // Writes the bytes; a client that does not take them in time loses its connection, which
    // the reading side then notices. False when the connection could not be written.
    static bool send(const std::shared_ptr<SockStream>& sock, std::string_view bytes) {
        if (sock->writeAll(bytes, after(writeLimit)).empty()) return true;
        sock->shutdown();
        return false;
    }

    // The data bytes of the next chunk, or nothing when the connection ended or stayed
    // silent past the deadline.
    std::optional<std::string> read(Deadline dl) {
        char buf[512];
        std::string err;
        long n = sock_->read(buf, sizeof buf, dl, err);
        if (n <= 0) return std::nullopt;
        return dec_.feed(std::string_view(buf, static_cast<size_t>(n)));
    }

    // One line typed at a login prompt; what follows its line end in the same chunk is
    // dropped.
    std::optional<std::string> loginLine(bool echo) {
        std::string line;
        for (;;) {
            auto chunk = read(after(loginSilence));
            if (!chunk) return std::nullopt;
            std::string back;
            for (unsigned char b : *chunk) {
                if (b == 0x08 || b == 0x7F) {
                    if (line.empty()) continue;
                    line.pop_back();
                    if (echo) back += "\b \b";
                } else if (b == '\r' || b == '\n') {
                    send(sock_, back + "\r\n");
                    return line;
                } else if (b >= 0x20) {
                    if (line.size() >= maxLoginLine) continue;
                    line += static_cast<char>(b);
                    if (echo) back += static_cast<char>(b);
                }
            }
            send(sock_, back);
        }
    }

    bool login(std::string& name, ItemP& row) {
        for (int attempt = 0; attempt < 3; attempt++) {
            send(sock_, "Login: ");
            auto user = loginLine(true);
            if (!user) return false;
            send(sock_, "Password: ");
            auto password = loginLine(false);
            if (!password) return false;
            // A refusal comes back after the pause of the shared login check.
            if (!r_.login(*user, *password, "telnet", peer_, &row)) {
                name = *user;
                return true;
            }
            send(sock_, loginFailed);
        }
        return false;
    }

    void console(Identity who) {
        std::shared_ptr<SockStream> sock = sock_;
        Term term(r_, std::move(who), "telnet", peer_,
                  [sock](std::string_view b) { return send(sock, b); });
        term.SetWidth(width_);
        term.OnClose([sock] {
            send(sock, "\r\nConnection closed.\r\n");
            sock->shutdown();
        });
        term.Start();
        while (auto chunk = read(noDeadline)) {
            term.SetWidth(width_);
            if (!chunk->empty()) term.Input(*chunk);
        }
    }

    Router& r_;
    std::shared_ptr<SockStream> sock_;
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

void handleTelnet(Router& r, const std::shared_ptr<SockStream>& sock, const std::string& peer,
                  LoginTicketP login) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        if (r.state != "running") return;
    }
    TelnetConn(r, sock, hostOf(peer), std::move(login)).serve();
    sock->shutdown();
}

void handleTelnet(Router& r, int fd, const std::string& peer, LoginTicketP login) {
    auto sock = std::make_shared<SockStream>(fd);
    int kick = r.onKick([sock] { sock->shutdown(); });
    handleTelnet(r, sock, peer, std::move(login));
    r.offKick(kick);
}

}  // namespace nelvar
