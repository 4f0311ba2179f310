// Times the API: the real program's time from process start to the first answered API
// login and its idle memory and threads, on a fresh data folder and (median of several) on a
// reused one, then, in one process
// on loopback, the median round trip of /system/identity/print through our client and server
// next to the median round trip of a bare TCP echo of the same bytes in the same run. The
// ratio is the figure that matters.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/init.h"
#include "core/net.h"
#include "core/router.h"
#include "loopback.h"
#include "proto/api_client.h"
#include "proto/api_server.h"
#include "core/stream.h"
#include "proto/api_wire.h"

using namespace nelvar;
using namespace std::chrono_literals;

namespace {

template <class F>
std::vector<double> rounds(int n, F&& f) {
    std::vector<double> us;
    us.reserve(n);
    for (int i = 0; i < n; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    return us;
}

struct Start {
    double ms = -1;    // from the fork to the answered login; -1: none within 30 s
    std::string idle;  // the idle figures, when asked for
};

// Starts the program on a data folder and logs in over the API as soon as it answers. When
// settled is given, it then waits for a save and a few ticks and notes the idle memory and
// threads. Stopping it saves the configuration.
Start programStart(const std::filesystem::path& dir, const char* settled) {
    const int instance = 53;  // api on 8728 + 10 * instance, moved on when busy
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(NELVAR_BIN, NELVAR_BIN, "-data", dir.c_str(), "-no-browser", "-no-discovery",
                "-bind", "127.0.0.1", "-instance", std::to_string(instance).c_str(), nullptr);
        ::_exit(127);
    }
    std::unique_ptr<APIClient> c;
    while (!c && std::chrono::steady_clock::now() - t0 < 30s) {
        c = dialAPI("127.0.0.1:" + std::to_string(8728 + 10 * instance), "admin", "", false);
        if (!c) std::this_thread::sleep_for(2ms);
    }
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    Start out;
    if (c) out.ms = ms;
    c.reset();
    if (settled) {
        std::this_thread::sleep_for(3s);  // a save and a few ticks behind it
        std::ifstream st("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(st, line);) {
            size_t colon = line.find(':');
            std::string key = line.substr(0, colon);
            if (key != "VmRSS" && key != "Threads") continue;
            out.idle += std::string(settled) + ": idle " +
                        (key == "VmRSS" ? "memory (RSS)" : "threads") + " of the primary router: " +
                        line.substr(line.find_first_not_of(" \t", colon + 1)) + " (goal " +
                        (key == "VmRSS" ? "15 MB, then 10 MB" : "16") + ")\n";
        }
    }
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    return out;
}

void printStart(const char* label, const std::vector<Start>& starts, const char* goal) {
    std::vector<double> ms;
    for (const Start& s : starts) ms.push_back(s.ms);
    if (std::any_of(ms.begin(), ms.end(), [](double m) { return m < 0; })) {
        std::printf("%s: process start to first answered API login: no answer within 30 s\n",
                    label);
        return;
    }
    std::sort(ms.begin(), ms.end());
    if (ms.size() == 1)
        std::printf("%s: process start to first answered API login: %.0f ms%s\n", label, ms[0],
                    goal);
    else
        std::printf("%s: process start to first answered API login: %.0f ms (median of %zu, "
                    "%.0f to %.0f)%s\n",
                    label, median(ms), ms.size(), ms.front(), ms.back(), goal);
    std::fputs(starts.back().idle.c_str(), stdout);
}

// A fresh data folder first, where the keys and the configuration are made, then the same
// folder again several times, where they are read.
void programStarts() {
    auto dir =
        std::filesystem::temp_directory_path() / ("nelvar-bench-api-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    printStart("cold start", {programStart(dir, "cold start")}, "");
    std::vector<Start> warm;
    const int starts = 9;
    for (int i = 0; i < starts; ++i)
        warm.push_back(programStart(dir, i == starts - 1 ? "warm start" : nullptr));
    printStart("warm start", warm, " (goal 25 ms, then 10 ms)");
    std::filesystem::remove_all(dir);
}

}  // namespace

// "bench_api starts" measures only the starts.
int main(int argc, char** argv) {
    initProcess();
    programStarts();
    if (argc > 1 && std::string(argv[1]) == "starts") return 0;
    Router r;
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.state = "running";
        r.addItem(*menuAt("/user"), {{"name", "admin"}, {"group", "full"}}, true);
        r.single("/system/identity");
    }
    const int n = 5000;

    int apiPort = 0;
    auto apiL = listenLoopback(apiPort, 41000);
    std::thread apiSrv([&] {
        int fd = apiL->accept();
        if (fd >= 0) handleAPI(r, fd, nullptr);
    });
    auto c = dialAPI("127.0.0.1:" + std::to_string(apiPort), "admin", "", false);
    if (!c) {
        std::printf("login failed\n");
        return 1;
    }
    bool ok = true;
    auto api = rounds(n, [&] { ok = ok && c->Exec("/system/identity/print").ok(); });
    c.reset();
    apiSrv.join();

    // The echo answers with a reply as long as the identity row, so both move the same bytes.
    int echoPort = 0;
    auto echoL = listenLoopback(echoPort, 41000);
    const std::string req = encodeSentence({"/system/identity/print"});
    const std::string rep = encodeSentence({"!re", "=name=MikroTik"}) + encodeSentence({"!done"});
    std::thread echoSrv([&] {
        int fd = echoL->accept();
        if (fd < 0) return;
        SockStream s(fd);
        std::vector<char> buf(req.size());
        for (;;) {
            size_t got = 0;
            std::string err;
            while (got < req.size()) {
                long k = s.read(buf.data() + got, req.size() - got, noDeadline, err);
                if (k <= 0) return;
                got += static_cast<size_t>(k);
            }
            if (!s.writeAll(rep, noDeadline).empty()) return;
        }
    });
    std::string err;
    SockStream e(dialTCP("127.0.0.1:" + std::to_string(echoPort), after(5s), err));
    std::vector<char> buf(rep.size());
    auto echo = rounds(n, [&] {
        e.writeAll(req, noDeadline);
        size_t got = 0;
        while (got < rep.size()) {
            long k = e.read(buf.data() + got, rep.size() - got, noDeadline, err);
            if (k <= 0) break;
            got += static_cast<size_t>(k);
        }
    });
    e.close();
    echoSrv.join();

    double a = median(api), b = median(echo);
    std::printf("/system/identity/print round trip (median of %d): %.1f us%s\n", n, a,
                ok ? "" : " (some failed)");
    std::printf("bare TCP echo round trip (median of %d):        %.1f us\n", n, b);
    std::printf("ratio: %.2f\n", a / b);
    return 0;
}
