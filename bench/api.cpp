// Times the API on loopback in one process: the median round trip of
// /system/identity/print through our client and server, next to the median round trip of a
// bare TCP echo of a sentence of the same size in the same run. The ratio is the figure.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/init.h"
#include "core/router.h"
#include "proto/api_client.h"
#include "proto/api_server.h"
#include "proto/api_stream.h"
#include "proto/api_wire.h"

using namespace nelvar;
using namespace std::chrono_literals;

namespace {

int listenLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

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

}  // namespace

int main() {
    initProcess();
    Router r;
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.state = "running";
        r.addItem(*menuAt("/user"), {{"name", "admin"}, {"group", "full"}}, true);
        r.single("/system/identity");
    }
    const int n = 5000;

    int apiPort = 0;
    int apiL = listenLoopback(apiPort);
    std::thread apiSrv([&] {
        int fd = ::accept(apiL, nullptr, nullptr);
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
    ::close(apiL);

    // The echo answers with a reply as long as the identity row, so both move the same bytes.
    int echoPort = 0;
    int echoL = listenLoopback(echoPort);
    const std::string req = encodeSentence({"/system/identity/print"});
    const std::string rep =
        encodeSentence({"!re", "=name=MikroTik"}) + encodeSentence({"!done"});
    std::thread echoSrv([&] {
        int fd = ::accept(echoL, nullptr, nullptr);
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
    ::close(echoL);

    double a = median(api), b = median(echo);
    std::printf("/system/identity/print round trip (median of %d): %.1f us%s\n", n, a,
                ok ? "" : " (some failed)");
    std::printf("bare TCP echo round trip (median of %d):        %.1f us\n", n, b);
    std::printf("ratio: %.2f\n", a / b);
    return 0;
}
