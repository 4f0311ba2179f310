// Clients of the consoles for tests: a socket read with deadlines, and real client programs
// (telnet, ssh) run with their standard streams on pipes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/process_fixture.h"

namespace nelvar::testing {

using namespace std::chrono_literals;

// Writes the script that answers ssh's password question with password. It is written aside
// and moved into place whole: a client still starting may run the one before, and running a
// file that a writer holds open fails with "Text file busy".
inline void writeAskpass(const std::string& path, const std::string& password) {
    const std::string aside = path + ".new";
    {
        std::ofstream f(aside);
        f << "#!/bin/sh\necho '" << password << "'\n";
    }
    ::chmod(aside.c_str(), 0700);
    std::rename(aside.c_str(), path.c_str());
}

// The text without terminal escape sequences (colours, cursor moves, line erases).
inline std::string plain(const std::string& s) {
    static const std::regex esc("\x1b\\[[0-9;?]*[A-Za-z]");
    return std::regex_replace(s, esc, "");
}

// Waits up to the deadline for bytes from fd and appends them to buf: 1 when some came, 0
// when the peer closed, -1 on time-out.
inline int readSome(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
    char b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return 0;
    buf.append(b, static_cast<size_t>(n));
    return 1;
}

// Reads from fd into buf until want appears in it, escape sequences left out (true), or the
// peer closes or the limit passes.
inline bool readUntil(int fd, std::string& buf, const std::string& want,
                      std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (plain(buf).find(want) == std::string::npos)
        if (readSome(fd, buf, deadline) <= 0) return false;
    return true;
}

// Reads everything until the peer closes; false when it stays open past the limit.
inline bool readToEnd(int fd, std::string& buf, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int r = readSome(fd, buf, deadline);
        if (r <= 0) return r == 0;
    }
}

inline void sendAll(int fd, const std::string& s) {
    (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

// Logs in as admin on a new Telnet connection and reads up to the first prompt.
inline bool telnetLogin(int fd, const std::string& password, std::string& got) {
    if (!readUntil(fd, got, "Login: ")) return false;
    sendAll(fd, "admin\r\n");
    if (!readUntil(fd, got, "Password: ")) return false;
    sendAll(fd, password + "\r\n");
    return readUntil(fd, got, "] > ");
}

// A terminal size in columns and rows.
struct WinSize {
    int cols, rows;
};

// A client program whose standard input, output and error are pipes of the test, or with a
// size given, a terminal of its own whose output the test reads.
class Client {
  public:
    explicit Client(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                    std::optional<WinSize> tty = std::nullopt) {
        auto exec = [&] {
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        };
        if (tty) {
            winsize ws{};
            ws.ws_col = static_cast<unsigned short>(tty->cols);
            ws.ws_row = static_cast<unsigned short>(tty->rows);
            int master = -1;
            pid_ = ::forkpty(&master, nullptr, nullptr, &ws);
            if (pid_ == 0) exec();
            out_ = master;
            in_ = ::dup(master);
            return;
        }
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::setsid();  // no controlling terminal: clients must take the pipes
            exec();
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Client() {
        closeInput();
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const std::string& s) { (void)!::write(in_, s.data(), s.size()); }
    // A new size of the client's terminal; the program hears of it at once.
    void resize(WinSize size) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(size.cols);
        ws.ws_row = static_cast<unsigned short>(size.rows);
        ::ioctl(out_, TIOCSWINSZ, &ws);
    }
    void closeInput() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    // Reads the output until want appears in it at from or later, escape sequences left out;
    // false when it does not within the limit, which only stops a hang.
    bool until(const std::string& want, size_t from = 0, std::chrono::milliseconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (plainOut().find(want, from) == std::string::npos) {
            if (!pump(deadline)) return false;
        }
        return true;
    }
    // The output so far without escape sequences; a sequence not yet complete waits for its
    // rest. Kept up to date as output arrives, since stripping megabytes of it again on every
    // chunk makes a long session crawl.
    const std::string& plainOut() {
        size_t end = out.size();
        size_t esc = out.rfind('\x1b');
        if (esc != std::string::npos && esc >= plainAt_ &&
            std::find_if(out.begin() + static_cast<long>(esc) + 1, out.end(), [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            }) == out.end())
            end = esc;
        if (end > plainAt_) {
            plain_ += plain(out.substr(plainAt_, end - plainAt_));
            plainAt_ = end;
        }
        return plain_;
    }
    // Reads both streams to their end and answers the exit status, -1 when the program did
    // not end within the limit.
    int wait(std::chrono::milliseconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out_ >= 0 || err_ >= 0)
            if (!pump(deadline)) break;
        int st = reapBy(pid_, deadline);
        if (st >= 0) status_ = st;
        return st;
    }

    std::string out, err;

  private:
    bool pump(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return false;
        pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(left.count())) <= 0) return false;
        for (int i = 0; i < 2; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int& fd = i == 0 ? out_ : err_;
            char b[65536];
            ssize_t n = ::read(fd, b, sizeof b);
            if (n <= 0) {
                ::close(fd);
                fd = -1;
                continue;
            }
            (i == 0 ? out : err).append(b, static_cast<size_t>(n));
        }
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string plain_;  // plainOut of out up to plainAt_
    size_t plainAt_ = 0;
    int status_ = -1;
};

}  // namespace nelvar::testing
