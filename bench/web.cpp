// Times the browser console's command call: in one process on loopback, the median round trip
// of /gui/exec with /system/identity/print on one kept-alive connection, next to the same
// client against a bare HTTP server that answers as many bytes without any work, and against
// our HTTP server with a handler that does none. The first ratio is the figure that matters.
// Then REST: GET /rest/system/identity with basic authentication, requests per second on one
// kept-alive connection, next to a bare server that answers the same bytes.
#include "http/web.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/init.h"
#include "core/net.h"
#include "core/router.h"
#include "core/stream.h"
#include "http/http.h"

using namespace nelvar;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<Listener> listenLoopback(int& port) {
    std::string err;
    for (port = 42000; port < 43000; ++port)
        if (auto ln = Listener::open("127.0.0.1", port, err)) return ln;
    std::printf("no free port: %s\n", err.c_str());
    std::exit(1);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One kept-alive client connection: a request out, one whole answer in.
class Client {
  public:
    explicit Client(int port) {
        std::string err;
        s_ = std::make_unique<SockStream>(
            dialTCP("127.0.0.1:" + std::to_string(port), after(5s), err));
    }
    // The answer's body, or "" when the exchange failed.
    std::string post(const std::string& path, const std::string& body) {
        return request("POST " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                       "application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    std::string get(const std::string& path, const std::string& headers) {
        return request("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    }

  private:
    std::string request(const std::string& req) {
        if (!s_->writeAll(req, after(5s)).empty()) return "";
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return "";
        size_t at = buf_.find("Content-Length: ");
        size_t len = at < end ? std::stoul(buf_.substr(at + 16)) : 0;
        while (buf_.size() < end + 4 + len)
            if (!fill()) return "";
        std::string out = buf_.substr(end + 4, len);
        buf_.erase(0, end + 4 + len);
        return out;
    }

    bool fill() {
        char b[65536];
        std::string err;
        long n = s_->read(b, sizeof b, after(5s), err);
        if (n <= 0) return false;
        buf_.append(b, static_cast<size_t>(n));
        return true;
    }
    std::unique_ptr<SockStream> s_;
    std::string buf_;
};

// Serves every connection of a listener with serve(fd) in a task of its own.
std::thread acceptAll(std::shared_ptr<Listener> ln, std::function<void(int)> serve) {
    return std::thread([ln, serve] {
        for (;;) {
            int fd = ln->accept();
            if (fd < 0) return;
            std::thread([serve, fd] { serve(fd); }).detach();
        }
    });
}

// Reads requests with a length and answers each with the same fixed bytes.
void bareServer(int fd, const std::string& answer) {
    SockStream s(fd);
    std::string buf;
    char b[65536];
    for (;;) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            std::string err;
            long n = s.read(b, sizeof b, noDeadline, err);
            if (n <= 0) return;
            buf.append(b, static_cast<size_t>(n));
        }
        size_t at = buf.find("Content-Length: ");
        size_t len = at < end ? std::stoul(buf.substr(at + 16)) : 0;
        while (buf.size() < end + 4 + len) {
            std::string err;
            long n = s.read(b, sizeof b, noDeadline, err);
            if (n <= 0) return;
            buf.append(b, static_cast<size_t>(n));
        }
        buf.erase(0, end + 4 + len);
        if (!s.writeAll(answer, noDeadline).empty()) return;
    }
}

// Whole requests per second of n GETs one after the other.
double perSecond(int n, Client& c, const std::string& path, const std::string& headers, bool& ok) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) ok = !c.get(path, headers).empty() && ok;
    return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<double> rounds(int n, Client& c, const std::string& path, const std::string& body,
                           bool& ok) {
    std::vector<double> us;
    us.reserve(n);
    for (int i = 0; i < n; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        ok = !c.post(path, body).empty() && ok;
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
    auto web = newWeb(r, nullptr);
    r.web = web;
    const int n = 5000;

    int webPort = 0;
    auto webL = listenLoopback(webPort);
    Handler h = web->handler("www");
    std::thread webSrv = acceptAll(webL, [h, &r](int fd) {
        serveHTTP(std::make_shared<SockStream>(fd), nullptr, "", false, h, r.spawner());
    });
    Client gui(webPort);
    std::string login =
        gui.post("/gui/login", R"({"host":"127.0.0.1","user":"admin","password":""})");
    size_t at = login.find("\"t\":\"");
    if (at == std::string::npos) {
        std::printf("login failed: %s\n", login.c_str());
        return 1;
    }
    const std::string token = login.substr(at + 5, 36);
    const std::string body = R"({"t":")" + token + R"(","cmd":"/system/identity/print"})";
    bool ok = true;
    const std::string sample = gui.post("/gui/exec", body);
    auto exec = rounds(n, gui, "/gui/exec", body, ok);

    // The same answer, as our server writes it, from a handler that does nothing.
    int plainPort = 0;
    auto plainL = listenLoopback(plainPort);
    Handler fixed = [sample](Request& req, Response& w) {
        std::string drop;
        req.body(1 << 20, drop);
        w.set("Server", "Nelvar");
        jsonOut(w, 200, nlohmann::ordered_json::parse(sample));
    };
    std::thread plainSrv = acceptAll(plainL, [fixed, &r](int fd) {
        serveHTTP(std::make_shared<SockStream>(fd), nullptr, "", false, fixed, r.spawner());
    });
    Client plainC(plainPort);
    auto plain = rounds(n, plainC, "/gui/exec", body, ok);

    // A bare server: the same bytes on the wire, no parser, no handler.
    int barePort = 0;
    auto bareL = listenLoopback(barePort);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nServer: Nelvar\r\nContent-Type: application/json\r\nDate: Mon, 14 "
        "Dec 2026 21:46:45 GMT\r\nContent-Length: " +
        std::to_string(sample.size()) + "\r\n\r\n" + sample;
    std::thread bareSrv = acceptAll(bareL, [answer](int fd) { bareServer(fd, answer); });
    Client bareC(barePort);
    auto bare = rounds(n, bareC, "/gui/exec", body, ok);

    // REST, and a bare server answering the same bytes.
    Client rest(webPort);
    const std::string auth = "Authorization: Basic YWRtaW46\r\n";  // admin, empty password
    const std::string restSample = rest.get("/rest/system/identity", auth);
    bool restOK = restSample == "{\"name\":\"MikroTik\"}\n";
    if (!restOK) std::printf("unexpected REST answer: %s\n", restSample.c_str());
    double restRate = perSecond(n, rest, "/rest/system/identity", auth, restOK);
    int bareRestPort = 0;
    auto bareRestL = listenLoopback(bareRestPort);
    const std::string restAnswer =
        "HTTP/1.1 200 OK\r\nServer: Nelvar\r\nContent-Type: application/json\r\nDate: Mon, 14 "
        "Dec 2026 21:46:45 GMT\r\nContent-Length: " +
        std::to_string(restSample.size()) + "\r\n\r\n" + restSample;
    std::thread bareRestSrv =
        acceptAll(bareRestL, [restAnswer](int fd) { bareServer(fd, restAnswer); });
    Client bareRest(bareRestPort);
    double bareRate = perSecond(n, bareRest, "/rest/system/identity", auth, restOK);

    webL->close();
    plainL->close();
    bareL->close();
    bareRestL->close();
    webSrv.join();
    plainSrv.join();
    bareSrv.join();
    bareRestSrv.join();

    double a = median(exec), b = median(plain), c = median(bare);
    std::printf("/gui/exec /system/identity/print round trip (median of %d): %.1f us%s\n", n, a,
                ok ? "" : " (some failed)");
    std::printf("our HTTP server, handler doing nothing (median of %d):      %.1f us\n", n, b);
    std::printf("bare HTTP server, same bytes (median of %d):                %.1f us\n", n, c);
    std::printf("ratio /gui/exec to bare server: %.2f\n", a / c);
    std::printf("REST GET /rest/system/identity, kept alive (%d requests): %.0f requests/s%s\n", n,
                restRate, restOK ? "" : " (some failed)");
    std::printf("bare HTTP server, same bytes (%d requests):                 %.0f requests/s\n", n,
                bareRate);
    std::printf("ratio bare server to REST: %.2f\n", bareRate / restRate);
    return 0;
}
