// Times the API: the real program's time from process start to the first answered API
// login and its idle memory, on a fresh data folder and on a reused one, then, in one process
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

// Starts the program on a data folder and logs in over the API as soon as it answers; then,
// settled, reports its idle memory and stops it (which saves the configuration).
void programStart(const std::filesystem::path& dir, const char* label) {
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
    if (c)
        std::printf("%s: process start to first answered API login: %.0f ms\n", label, ms);
    else
        std::printf("%s: process start to first answered API login: no answer within 30 s\n",
                    label);
    c.reset();
    std::this_thread::sleep_for(3s);  // settled: a save and a few ticks behind it
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(st, line);) {
        if (line.rfind("VmRSS:", 0) != 0) continue;
        size_t at = line.find_first_not_of(" \t", 6);
        std::printf("%s: idle memory (RSS) of the primary router: %s\n", label,
                    line.substr(at).c_str());
    }
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
}

// A fresh data folder first, where the keys and the configuration are made, then the same
// folder again, where they are read.
void programStarts() {
    auto dir =
        std::filesystem::temp_directory_path() / ("nelvar-bench-api-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    programStart(dir, "cold start");
    programStart(dir, "warm start");
    std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
    initProcess();
    programStarts();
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
