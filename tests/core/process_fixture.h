// Runs the real nelvar program for black-box tests and reads its console line by line.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/command_output.h"

namespace nelvar::testing {

// Waits until the deadline for a child process to end: its exit status (128 and the signal
// when a signal ended it), or -1 when it still runs.
inline int reapBy(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        ::usleep(10000);
    }
}

// The port of a service from the program's console summary, such as "  SSH  ...:2232".
inline std::string summaryPort(const std::string& console, const std::string& label) {
    std::smatch m;
    std::regex re("\n  " + label + " +[^\n]*:([0-9]+)/?\n");
    return std::regex_search(console, m, re) ? m[1].str() : "";
}

class RouterProcess {
  public:
    // Starts nelvar with the arguments, as the user as when it is not 0 (the test runs as
    // root then); its standard output is read through lines().
    explicit RouterProcess(const std::vector<std::string>& args, uid_t as = 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (as != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(as) != 0 || ::setuid(as) != 0))
                ::_exit(126);
            ::dup2(fds[1], 1);
            std::vector<char*> argv;
            std::string bin = NELVAR_BIN;
            argv.push_back(bin.data());
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(bin.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~RouterProcess() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // The next line of output without its line feed; false when none came within the limit
    // or the output ended. The limit only stops a hang: a busy machine may take seconds for
    // what takes a moment alone.
    bool line(std::string& l, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                all_ += l + "\n";
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char b[4096];
            ssize_t n = ::read(out_, b, sizeof b);
            if (n <= 0) return false;
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    // Reads lines until one equals want (true) or the output stops (false).
    bool until(const std::string& want) {
        std::string l;
        while (line(l))
            if (l == want) return true;
        return false;
    }
    // Everything read so far.
    const std::string& seen() const { return all_; }

    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    // A number of the process's /proc status, such as "Threads" or "VmRSS" (in kB); -1 when
    // it cannot be read.
    long status(const std::string& key) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string l; std::getline(in, l);)
            if (l.rfind(key + ":", 0) == 0)
                return std::strtol(l.c_str() + key.size() + 1, nullptr, 10);
        return -1;
    }
    // The resident memory of the process in KiB; 0 once it is gone.
    long rssKB() const {
        long kb = status("VmRSS");
        return kb < 0 ? 0 : kb;
    }
    // The exit status, or -1 when the process did not end within the limit.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        int st = reapBy(pid_, std::chrono::steady_clock::now() + limit);
        if (st >= 0) status_ = st;
        return st;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string buf_, all_;
};

}  // namespace nelvar::testing
