// Times the captive portal: in one process on loopback, the median round trip of GET /login
// for a browser the router already knows (its cookie sent, its client connected), next to a
// bare HTTP server that answers the same bytes without any work.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/init.h"
#include "core/router.h"
#include "core/stream.h"
#include "http/http.h"
#include "http/web.h"
#include "http_loop.h"
#include "loopback.h"
#include "sim/sim.h"
#include "sim_router.h"

using namespace nelvar;
using namespace std::chrono_literals;

namespace {

std::vector<double> rounds(int n, HttpClient& c, const std::string& request, bool& ok) {
    std::vector<double> us;
    for (int i = 0; i < n; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        ok = !c.exchange(request).empty() && ok;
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
    startSimRouter(r, SimStart::links);
    auto web = newWeb(r, nullptr);
    r.web = web;
    const int n = 3000;

    int webPort = 0;
    auto webL = listenLoopback(webPort, 43000);
    Handler h = web->handler("www");
    std::thread webSrv = acceptAll(webL, [h, &r](int fd) {
        serveHTTP(std::make_shared<SockStream>(fd), nullptr, "", false, h, r.spawner());
    });
    const std::string request =
        "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: nelvar_dev=0123456789ab\r\n\r\n";
    HttpClient portal(webPort);
    const std::string sample = portal.exchange(request);  // makes the client and connects it
    if (sample.find("200 OK") == std::string::npos) {
        std::printf("the portal did not answer: %s\n", sample.substr(0, 200).c_str());
        return 1;
    }
    bool ok = true;
    auto page = rounds(n, portal, request, ok);

    int barePort = 0;
    auto bareL = listenLoopback(barePort, 44000);
    std::thread bareSrv = acceptAll(bareL, [sample](int fd) { bareServer(fd, sample); });
    HttpClient bare(barePort);
    auto plain = rounds(n, bare, request, ok);

    webL->close();
    bareL->close();
    webSrv.join();
    bareSrv.join();
    double a = median(page), b = median(plain);
    std::printf("GET /login of a known browser, rendered (median of %d): %.1f us%s\n", n, a,
                ok ? "" : " (some failed)");
    std::printf("bare HTTP server, same bytes (median of %d):            %.1f us\n", n, b);
    std::printf("ratio: %.2f\n", a / b);
    return 0;
}
