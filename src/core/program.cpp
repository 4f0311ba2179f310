#include "core/program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace nelvar {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::string statusText(int status) {
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        return code == 0 ? "" : "exit status " + std::to_string(code);
    }
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        if (sig == SIGKILL) return "signal: killed";
        const char* name = ::strsignal(sig);
        return std::string("signal: ") + (name ? name : std::to_string(sig));
    }
    return "exit status unknown";
}

ProgramResult run(const std::vector<std::string>& argv, const std::string* input,
                  std::chrono::milliseconds limit, size_t maxOutput) {
    ProgramResult res;
    if (argv.empty() || argv[0].empty()) {
        res.error = "exec: no command";
        return res;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        res.error = std::string("pipe: ") + std::strerror(errno);
        return res;
    }
    Fd rd{p[0]}, wr{p[1]};
    Fd inRd, inWr;
    if (input) {
        int q[2];
        if (::pipe2(q, O_CLOEXEC) != 0) {
            res.error = std::string("pipe: ") + std::strerror(errno);
            return res;
        }
        inRd.fd = q[0];
        inWr.fd = q[1];
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&at);
    if (input)
        posix_spawn_file_actions_adddup2(&fa, inRd.fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, wr.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, wr.fd, 2);
    // Its own process group, so that the limit ends whatever the program started as well;
    // signals this process blocks or ignores are back to normal in the child.
    sigset_t none, deflt;
    sigemptyset(&none);
    sigemptyset(&deflt);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&deflt, s);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &deflt);
    posix_spawnattr_setpgroup(&at, 0);
    posix_spawnattr_setflags(
        &at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &at, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    wr.reset();
    inRd.reset();
    if (rc != 0) {
        if (rc == ENOENT)
            res.error = "exec: \"" + argv[0] + "\": executable file not found in $PATH";
        else
            res.error = "exec: \"" + argv[0] + "\": " + std::strerror(rc);
        return res;
    }
    res.started = true;
    // The input is written beside the reading, so that a program that answers before it has
    // read everything cannot block both sides; a program that leaves unread input just ends
    // the write (broken pipes are errors, not signals, in this process).
    std::thread feeder;
    if (input)
        feeder = std::thread([fd = inWr.fd, data = *input] {
            size_t at = 0;
            while (at < data.size()) {
                ssize_t n = ::write(fd, data.data() + at, data.size() - at);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            ::close(fd);
        });
    inWr.fd = -1;  // the feeder closes it

    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[8192];
    bool killed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 && !killed) {
            ::kill(-pid, SIGKILL);
            killed = true;
            res.timedOut = true;
        }
        pollfd pf{rd.fd, POLLIN, 0};
        // Once killed, the pipe can still be held open by a grandchild that left the group:
        // a short wait for the rest, then give up on it.
        int wait = killed ? 200 : static_cast<int>(std::min<long long>(left, 1000));
        int n = ::poll(&pf, 1, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) {
            if (killed) break;
            continue;
        }
        ssize_t got = ::read(rd.fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (got == 0) break;
        size_t room = maxOutput > res.output.size() ? maxOutput - res.output.size() : 0;
        res.output.append(buf, std::min(room, static_cast<size_t>(got)));
    }
    rd.reset();

    int status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) {
            status = 0;
            break;
        }
        if (w == 0) {
            // The output ended but the program has not: it closed its output early. It gets
            // the rest of its time, then the limit applies as before.
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                ::kill(-pid, SIGKILL);
                killed = true;
                res.timedOut = true;
                continue;
            }
            ::usleep(5000);
        }
    }
    if (feeder.joinable()) feeder.join();
    if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
    res.error = statusText(status);
    return res;
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         size_t maxOutput) {
    return run(argv, nullptr, limit, maxOutput);
}

ProgramResult runProgramInput(const std::vector<std::string>& argv, const std::string& input,
                              std::chrono::milliseconds limit, size_t maxOutput) {
    return run(argv, &input, limit, maxOutput);
}

}  // namespace nelvar
