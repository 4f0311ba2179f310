// Times the API: the real program's time from process start to the first answered API
// login and its idle memory and threads, on a fresh data folder and (median of several) on a
// reused one, then, in one process on loopback, the round trip of /system/identity/print
// against our server beside the round trip of a bare TCP echo that answers the same bytes.
// The ratio is the figure that matters.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
double microsOf(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
        .count();
}

// The mean of what is left once the lowest and the highest tenth are dropped: a busy
// machine's stalls fall into the highest tenth.
double trimmedMean(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t cut = v.size() / 10;
    double sum = 0;
    for (size_t i = cut; i < v.size() - cut; ++i) sum += v[i];
    return sum / static_cast<double>(v.size() - 2 * cut);
}

// One round trip as the client sees it, in plain blocking calls: the request out, then
// exactly the expected reply back. Both servers are timed through this, so the client's own
// work is the same for both.
bool exchange(int fd, const std::string& req, const std::string& rep, std::vector<char>& buf) {
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return false;
    buf.resize(rep.size());
    size_t got = 0;
    while (got < rep.size()) {
        ssize_t k = ::recv(fd, buf.data() + got, rep.size() - got, 0);
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return std::equal(buf.begin(), buf.end(), rep.begin());
}

// A blocking connection to a loopback port, without delay for small writes, or the program
// ends.
int dialLoopback(int port) {
    std::string err;
    int fd = dialTCP("127.0.0.1:" + std::to_string(port), after(5s), err);
    if (fd < 0) {
        std::printf("dial: %s\n", err.c_str());
        std::exit(1);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

struct Start {
    double ms = -1;    // from the spawn to the answered login; -1: none within 30 s
    std::string idle;  // the idle figures, when asked for
};

// Starts the program on a data folder and logs in over the API as soon as it answers. When
// settled is given, it then waits for a save and a few ticks and notes the idle memory and
// threads. Stopping it saves the configuration.
Start programStart(const std::filesystem::path& dir, const char* settled) {
    const int instance = 53;  // api on 8728 + 10 * instance, moved on when busy
    auto t0 = std::chrono::steady_clock::now();
    // posix_spawn rather than fork: the bench holds a whole router's worth of memory, and
    // copying its page tables for a child that only calls exec is the bench's cost, not the
    // program's (a shell or a test harness starting the program does not pay it).
    std::string inst = std::to_string(instance);
    const char* argv[] = {NELVAR_BIN, "-data",    dir.c_str(), "-no-browser", "-no-discovery",
                          "-bind",    "127.0.0.1", "-instance", inst.c_str(),  nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, NELVAR_BIN, &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) {
        std::fprintf(stderr, "%s: %s\n", NELVAR_BIN, std::strerror(spawned));
        return {};
    }
    // Tried every half millisecond: the figure is the program's start, not the wait between
    // tries (a 2 ms pause added a millisecond on average).
    std::unique_ptr<APIClient> c;
    while (!c && std::chrono::steady_clock::now() - t0 < 30s) {
        c = dialAPI("127.0.0.1:" + std::to_string(8728 + 10 * instance), "admin", "", false);
        if (!c) std::this_thread::sleep_for(500us);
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
    // One start can differ from the next by ten milliseconds on a shared or virtual machine:
    // enough of them that the median holds still from one run to the next.
    const int starts = 21;
    for (int i = 0; i < starts; ++i)
        warm.push_back(programStart(dir, i == starts - 1 ? "warm start" : nullptr));
    printStart("warm start", warm, " (goal 25 ms, then 10 ms)");
    std::filesystem::remove_all(dir);
}

}  // namespace

// "bench_api starts" measures only the starts; "bench_api rounds" only the round trips.
int main(int argc, char** argv) {
    initProcess();
    const std::string only = argc > 1 ? argv[1] : "";
    if (only != "rounds") programStarts();
    if (only == "starts") return 0;
    Router r;
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.state = "running";
        r.addItem(*menuAt("/user"), {{"name", "admin"}, {"group", "full"}}, true);
        r.single("/system/identity");
    }
    const std::string req = encodeSentence({"/system/identity/print"});
    const std::string rep = encodeSentence({"!re", "=name=MikroTik"}) + encodeSentence({"!done"});

    int apiPort = 0, echoPort = 0;
    auto apiL = listenLoopback(apiPort, 41000);
    auto echoL = listenLoopback(echoPort, 41000);
    // A bare echo: one blocking read of the request and one write of the identity's reply,
    // so both servers take and give the same bytes.
    auto echoServe = [&] {
        int fd = echoL->accept();
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> in(req.size());
        for (;;) {
            size_t got = 0;
            while (got < req.size()) {
                ssize_t k = ::recv(fd, in.data() + got, req.size() - got, 0);
                if (k <= 0) break;
                got += static_cast<size_t>(k);
            }
            if (got < req.size() ||
                ::send(fd, rep.data(), rep.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rep.size()))
                break;
        }
        ::close(fd);
    };
    auto apiServe = [&] {
        int fd = apiL->accept();
        if (fd >= 0) handleAPI(r, fd, nullptr);
    };

    // The two servers take turns in blocks of rounds, each pair of blocks in turn starting
    // with the other, so that whatever else the machine does falls on both alike. Blocks
    // rather than single rounds: a server that waited through the other's round would wake
    // from deeper sleep each time, which slows both alike and hides the difference. The
    // scheduler keeps a thread where it first put it, well or badly for a whole connection,
    // so the blocks are spread over several sessions, each with new connections and threads.
    const int block = 200, pairs = 20, sessions = 5, warm = 500;
    const int n = block * pairs * sessions;
    std::vector<double> apiUs, echoUs, pairRatios;
    apiUs.reserve(n);
    echoUs.reserve(n);
    int failed = 0;
    std::vector<char> buf;
    for (int session = 0; session < sessions; ++session) {
        std::thread apiSrv(apiServe), echoSrv(echoServe);
        int api = dialLoopback(apiPort), echo = dialLoopback(echoPort);
        if (!exchange(api, encodeSentence({"/login", "=name=admin", "=password="}),
                      encodeSentence({"!done"}), buf)) {
            std::printf("login failed\n");
            std::fflush(stdout);
            std::_Exit(1);
        }
        auto timed = [&](int s, std::vector<double>* us, int k) {
            for (int i = 0; i < k; ++i) {
                double t = microsOf([&] { failed += !exchange(s, req, rep, buf); });
                if (us) us->push_back(t);
            }
        };
        timed(api, nullptr, warm);
        timed(echo, nullptr, warm);
        for (int b = 0; b < pairs; ++b) {
            if (b % 2) {
                timed(api, &apiUs, block);
                timed(echo, &echoUs, block);
            } else {
                timed(echo, &echoUs, block);
                timed(api, &apiUs, block);
            }
            // Each pair of blocks ran under the same load, so their ratio holds when the
            // load changes between pairs.
            pairRatios.push_back(median({apiUs.end() - block, apiUs.end()}) /
                                 median({echoUs.end() - block, echoUs.end()}));
        }
        ::close(api);
        ::close(echo);
        apiSrv.join();
        echoSrv.join();
    }

    // The same command through our own API client, for what the client adds on top.
    std::thread clientSrv(apiServe);
    std::vector<double> clientUs;
    if (auto c = dialAPI("127.0.0.1:" + std::to_string(apiPort), "admin", "", false)) {
        for (int i = 0; i < warm + n / 4; ++i) {
            double us = microsOf([&] { failed += !c->Exec("/system/identity/print").ok(); });
            if (i >= warm) clientUs.push_back(us);
        }
    } else {
        ++failed;
    }
    clientSrv.join();

    double am = median(apiUs), em = median(echoUs);
    std::printf("round trips measured: %d of each, in alternating blocks of %d over %d sessions "
                "in one process over loopback, with the same client code and the same %zu request "
                "and %zu reply bytes for both\n",
                n, block, sessions, req.size(), rep.size());
    std::printf("/system/identity/print round trip (median of %d): %.1f us, trimmed mean "
                "%.1f us%s\n",
                n, am, trimmedMean(apiUs), failed ? " (some failed)" : "");
    std::printf("bare TCP echo round trip (median of %d):        %.1f us, trimmed mean %.1f us\n",
                n, em, trimmedMean(echoUs));
    std::printf("ratio: %.2f (the median of the %d ratios of a block's median to its partner's; "
                "of the medians above %.2f, of the trimmed means %.2f)\n",
                median(pairRatios), pairs * sessions, am / em, trimmedMean(apiUs) / trimmedMean(echoUs));
    if (!clientUs.empty())
        std::printf("/system/identity/print through our API client (median of %zu): %.1f us\n",
                    clientUs.size(), median(clientUs));
    return failed ? 1 : 0;
}
