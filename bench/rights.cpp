// Memory that unauthenticated peers and stalled listeners can make the program hold:
// - the real program's RSS before and after 40 failed API logins, each with a 60 KiB name
//   (goal: under 60 MB after);
// - in a child process each, the RSS that 100 files of 1 MiB add, at the end and at its peak,
//   without and with a /file listener beside them that never takes what it is sent (goal: the
//   listener adds under 16 MB, at the peak too).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/init.h"
#include "core/router.h"
#include "core/stream.h"
#include "proto/api_wire.h"
#include "timing.h"

using namespace nelvar;
using namespace std::chrono_literals;

namespace {

// Resident memory of a process in KiB (or its peak, with "VmHWM:"), 0 when it cannot be read.
long rssKiB(pid_t pid, const std::string& key = "VmRSS:") {
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(st, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return 0;
}

// One connection that sends a login with a long name and waits for the refusal.
bool failedLogin(const std::string& addr, const std::string& name) {
    std::string err;
    int fd = dialTCP(addr, after(5s), err);
    if (fd < 0) return false;
    SockStream s(fd);
    WireReader rd([&](char* b, size_t n, std::string& e) { return s.read(b, n, after(10s), e); },
                  4096);
    if (!s.writeAll(encodeSentence({"/login", "=name=" + name, "=password=wrong"}), after(5s))
             .empty())
        return false;
    std::vector<std::string> words;
    return readSentence(rd, words).empty() && !words.empty() && words[0] == "!trap";
}

void failedLogins() {
    auto dir = std::filesystem::temp_directory_path() /
               ("nelvar-bench-rights-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const int instance = 54;
    const std::string addr = "127.0.0.1:" + std::to_string(8728 + 10 * instance);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(NELVAR_BIN, NELVAR_BIN, "-data", dir.c_str(), "-no-browser", "-no-discovery",
                "-bind", "127.0.0.1", "-instance", std::to_string(instance).c_str(), nullptr);
        ::_exit(127);
    }
    std::string err;
    for (auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < 30s;
         std::this_thread::sleep_for(10ms)) {
        int fd = dialTCP(addr, after(1s), err);
        if (fd < 0) continue;
        ::close(fd);
        break;
    }
    std::this_thread::sleep_for(3s);
    const long before = rssKiB(pid);
    const std::string name(60 * 1024, 'n');
    std::atomic<int> refused{0};
    // Two waves of 20: more at once would find the login gate full, and the oldest of them
    // would be closed before their refusal came.
    double ms = millis([&] {
        for (int wave = 0; wave < 2; wave++) {
            std::vector<std::thread> peers;
            for (int i = 0; i < 20; i++)
                peers.emplace_back([&] { refused += failedLogin(addr, name) ? 1 : 0; });
            for (auto& t : peers) t.join();
        }
    });
    std::this_thread::sleep_for(1s);
    std::printf(
        "40 failed API logins with 60 KiB names (%d refused, %.0f ms): RSS %.1f MB before, "
        "%.1f MB after (goal: under 60 MB)\n",
        refused.load(), ms, before / 1024.0, rssKiB(pid) / 1024.0);
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
}

struct Grown {
    long rss = -1, peak = -1;  // KiB
};

// In a child of its own, so that what one case leaves in the allocator does not count for the
// other: the RSS that 100 files of 1 MiB add, at the end and at its peak.
Grown filesAdded(bool stalledListener) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Router r;
        r.state = "running";
        Ctx own = Ctx::program("bench");
        own.done = std::make_shared<Done>();
        Done stalled;
        std::thread listener;
        if (stalledListener) {
            listener = std::thread([&] {
                Ctx c = own;
                r.Exec("/file/listen", {}, {}, c, [&](const Item&) { stalled.wait(); });
            });
            while (true) {
                std::this_thread::sleep_for(5ms);
                std::lock_guard<std::mutex> l(r.mu);
                if (!r.watchers.empty()) break;
            }
        }
        const std::string mib(1 << 20, 'a');
        const long before = rssKiB(::getpid());
        for (int i = 0; i < 100; i++) {
            Ctx c = own;
            r.Exec("/file/add", {{"name", "f" + std::to_string(i) + ".txt"}, {"contents", mib}}, {},
                   c);
        }
        Grown grew{rssKiB(::getpid()) - before, rssKiB(::getpid(), "VmHWM:") - before};
        (void)!::write(fds[1], &grew, sizeof grew);
        ::_exit(0);  // the stalled listener never ends by itself
    }
    ::close(fds[1]);
    Grown grew;
    if (::read(fds[0], &grew, sizeof grew) != sizeof grew) grew = {};
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return grew;
}

}  // namespace

int main() {
    initProcess();
    failedLogins();
    const Grown plain = filesAdded(false);
    const Grown listened = filesAdded(true);
    std::printf(
        "100 files of 1 MiB: RSS grows %.1f MB alone, %.1f MB beside a stalled /file "
        "listener; the listener adds %.1f MB (goal: under 16 MB)\n",
        plain.rss / 1024.0, listened.rss / 1024.0, (listened.rss - plain.rss) / 1024.0);
    std::printf(
        "100 files of 1 MiB: peak RSS grows %.1f MB alone, %.1f MB beside a stalled /file "
        "listener; the listener adds %.1f MB at the peak (goal: under 16 MB)\n",
        plain.peak / 1024.0, listened.peak / 1024.0, (listened.peak - plain.peak) / 1024.0);
}
