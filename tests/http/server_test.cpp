// The HTTP server loop as a client meets it on the wire: keep-alive, bodies and their limits,
// broken requests, taking a connection over, and the URL helpers it relies on.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/net.h"
#include "core/net_fixture.h"
#include "core/stream.h"
#include "core/upload_hold.h"
#include "http/http.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;

// serveHTTP behind a loopback listener, one task per connection.
class TestHTTPServer {
  public:
    explicit TestHTTPServer(Handler h) : h_(std::move(h)) {
        std::string err;
        port_ = testing::freePorts(1);
        ln_ = Listener::open("127.0.0.1", port_, err);
        th_ = std::thread([this] {
            for (;;) {
                std::string peer;
                int fd = ln_->accept(&peer);
                if (fd < 0) return;
                conns_++;
                std::thread([this, fd, peer] {
                    serveHTTP(std::make_shared<SockStream>(fd), nullptr, peer, false, h_,
                              [](std::function<void()> fn) {
                                  std::thread(std::move(fn)).detach();
                                  return true;
                              });
                }).detach();
            }
        });
    }
    ~TestHTTPServer() {
        ln_->close();
        th_.join();
        std::this_thread::sleep_for(50ms);  // lets the connection tasks see their peers go
    }
    int port() const { return port_; }
    int connections() const { return conns_; }

  private:
    Handler h_;
    int port_ = 0;
    std::shared_ptr<Listener> ln_;
    std::thread th_;
    std::atomic<int> conns_{0};
};

// A raw client: writes bytes, reads what arrives until the peer closes or stays silent.
class RawClient {
  public:
    explicit RawClient(int port) : fd_(testing::connectLocal(port)) {}
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    void send(std::string_view s) {
        ASSERT_EQ(::write(fd_, s.data(), s.size()), ssize_t(s.size()));
    }
    // What arrives until quiet passes without a byte; closed tells whether the peer closed.
    // The first byte may take longer on a busy machine: it is waited for up to 30 s.
    std::string read(std::chrono::milliseconds quiet = 300ms, bool* closed = nullptr) {
        std::string out;
        if (closed) *closed = false;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            const auto wait = out.empty() ? std::max(quiet, std::chrono::milliseconds(30s)) : quiet;
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
            char b[65536];
            ssize_t n = ::read(fd_, b, sizeof b);
            if (n <= 0) {
                if (closed) *closed = true;
                return out;
            }
            out.append(b, static_cast<size_t>(n));
        }
    }

  private:
    int fd_;
};

// Echoes the method, path, query and body, read with the limit of the header "X-Limit".
void echo(Request& req, Response& w) {
    w.set("Server", "Nelvar");
    std::string body;
    size_t limit = req.header("X-Limit").empty() ? 1024 : std::stoul(req.header("X-Limit"));
    // Read as a logged-in user's upload, or as a stranger's body before any login check.
    Request::BodyStatus st = req.body(limit, body, req.path == "/stranger" ? nullptr : bodyAlone);
    if (st == Request::BodyStatus::tooLarge) {
        httpError(w, 400, "too large");
        return;
    }
    w.body = req.method + " " + req.path + " q=" + req.query("q") + " body=" + body;
}

size_t count(const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) n++;
    return n;
}

TEST(HTTPServer, KeepAliveBodiesAndContinue) {
    TestHTTPServer srv(echo);
    RawClient c(srv.port());
    // Two requests in one write, the first with a body, the second with a chunked one.
    c.send(
        "POST /a%20b?q=x+y%26z HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
        "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0"
        "\r\n\r\n");
    std::string got = c.read();
    EXPECT_NE(got.find("POST /a b q=x y&z body=hello"), std::string::npos) << got;
    EXPECT_NE(got.find("POST /c q= body=abcde"), std::string::npos) << got;
    EXPECT_EQ(count(got, "Content-Length: "), 2u);
    EXPECT_EQ(got.find("Connection: close"), std::string::npos);

    // A client that waits for "100 Continue" gets it before the body is read.
    c.send("POST /d HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(c.read(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("xyz");
    EXPECT_NE(c.read().find("body=xyz"), std::string::npos);

    // A body nobody reads is passed over and the connection carries on.
    TestHTTPServer quiet([](Request&, Response& w) { w.body = "ok"; });
    RawClient q(quiet.port());
    q.send("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcdGET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(count(q.read(), "200 OK"), 2u);
    // HEAD answers the length without the body.
    q.send("HEAD / HTTP/1.1\r\n\r\n");
    std::string head = q.read();
    EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

TEST(HTTPServer, LimitsAndBrokenRequests) {
    TestHTTPServer srv(echo);
    struct Case {
        const char* name;
        std::string request;
        std::string status;  // the start of the answer
    };
    const Case cases[] = {
        {"declared body over the limit",
         "POST / HTTP/1.1\r\nX-Limit: 4\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 400"},
        {"chunked body over the limit",
         "POST / HTTP/1.1\r\nX-Limit: 4\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"no request line", "nonsense\r\n\r\n", "HTTP/1.1 400"},
        {"broken escape in the path", "GET /%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"header over 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
    };
    for (const Case& k : cases) {
        RawClient c(srv.port());
        c.send(k.request);
        bool closed = false;
        std::string got = c.read(1000ms, &closed);
        EXPECT_EQ(got.substr(0, k.status.size()), k.status) << k.name << ": " << got;
        EXPECT_NE(got.find("Server: Nelvar"), std::string::npos) << k.name;
        EXPECT_TRUE(closed) << k.name << ": the connection stays open";
    }
    // A body far over the limit is never read: the answer comes at once.
    RawClient big(srv.port());
    big.send("POST / HTTP/1.1\r\nX-Limit: 10\r\nContent-Length: 1000000000\r\n\r\n");
    EXPECT_EQ(big.read().substr(0, 12), "HTTP/1.1 400");
}

// A request whose body of x's found no room: the body read and dropped, the answer a 503 with
// a time to try again, and the connection ended.
void toldToTryAgain(int port, const std::string& request) {
    RawClient c(port);
    c.send(request);
    bool closed = false;
    std::string got = c.read(1000ms, &closed);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 503") << got.substr(0, 200);
    EXPECT_NE(got.find("Retry-After: 1\r\n"), std::string::npos) << got.substr(0, 200);
    EXPECT_EQ(got.find("xxx"), std::string::npos);
    EXPECT_TRUE(closed);
}

// A large upload that finds no room among the uploads in flight for what keeps coming is read
// and dropped, then answered 503 with a time to try again; a client that waits for 100
// Continue sends none of it when there is no room for its start. Small bodies are never
// refused, nor for this room are bodies read before any login check, which have their own.
TEST(HTTPServer, BodiesPastTheMemoryForUploads) {
    TestHTTPServer srv(echo);
    UploadHold others;
    ASSERT_TRUE(others.raise(kUploadMemory - (2u << 20)));
    const std::string head = "POST / HTTP/1.1\r\nX-Limit: 8388608\r\nContent-Length: ";
    toldToTryAgain(srv.port(),
                   head + std::to_string(3u << 20) + "\r\n\r\n" + std::string(3u << 20, 'x'));
    {
        RawClient c(srv.port());
        c.send(head + std::to_string(3u << 19) + "\r\n\r\n" + std::string(3u << 19, 'y'));
        EXPECT_NE(c.read().find("body=yyy"), std::string::npos) << "a body that fits";
    }
    ASSERT_TRUE(others.raise(kUploadMemory));
    {
        RawClient c(srv.port());
        c.send(head + std::to_string(3u << 20) + "\r\nExpect: 100-continue\r\n\r\n");
        std::string got = c.read();
        EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 503") << got.substr(0, 200);
    }
    {
        RawClient c(srv.port());
        c.send("POST /stranger HTTP/1.1\r\nX-Limit: 8388608\r\nContent-Length: " +
               std::to_string(3u << 20) + "\r\n\r\n" + std::string(3u << 20, 's'));
        EXPECT_NE(c.read(1000ms).find("body=sss"), std::string::npos) << "a stranger's body";
    }
    RawClient c(srv.port());
    c.send("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_NE(c.read().find("body=hello"), std::string::npos);
}

// Bodies read before any login check hold no more than their own bound in all: past it a
// stranger's body is read and dropped and answered 503 with a time to try again, while a body
// of a login's size, and a logged-in user's upload, still go through.
TEST(HTTPServer, BodiesBeforeALoginHaveABoundOfTheirOwn) {
    TestHTTPServer srv(echo);
    UploadHold others(bodiesBeforeLogin());
    ASSERT_TRUE(others.raise(kBodiesBeforeLogin - (2u << 20)));
    const std::string head = "POST /stranger HTTP/1.1\r\nX-Limit: 8388608\r\n";
    auto length = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n\r\n"; };
    toldToTryAgain(srv.port(), head + length(3u << 20) + std::string(3u << 20, 'x'));
    {
        RawClient c(srv.port());
        c.send(head + length(1u << 20) + std::string(1u << 20, 'y'));
        EXPECT_NE(c.read(1000ms).find("body=yyy"), std::string::npos) << "a body that fits";
    }
    ASSERT_TRUE(others.raise(kBodiesBeforeLogin));
    {
        // Without a length its share is asked for before the first byte is kept.
        RawClient c(srv.port());
        c.send(head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
        EXPECT_EQ(c.read().substr(0, 12), "HTTP/1.1 503");
    }
    struct Case {
        std::string request;
        std::string answer;
    } cases[] = {
        {head + length(64 * 1024) + std::string(64 * 1024, 'l'), "body=lll"},
        {"POST / HTTP/1.1\r\nX-Limit: 8388608\r\n" + length(3u << 20) + std::string(3u << 20, 'u'),
         "body=uuu"},
    };
    for (const Case& k : cases) {
        RawClient c(srv.port());
        c.send(k.request);
        EXPECT_NE(c.read(1000ms).find(k.answer), std::string::npos) << k.answer;
    }
    others.release();
    // Given back once each answer is out, which may be a moment after the client read it.
    for (int i = 0; i < 1000 && bodiesBeforeLogin().held() != 0; i++)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(bodiesBeforeLogin().held(), 0u);
}

TEST(HTTPServer, TakeOverAndHandlerFailures) {
    TestHTTPServer srv([](Request& req, Response& w) {
        if (req.path == "/throw") throw std::runtime_error("boom");
        if (req.path == "/inject") {
            w.set("X-Bad", "a\r\nSet-Cookie: x=1");
            return;
        }
        std::string early;
        std::shared_ptr<SockStream> s = req.hijack(early);
        ASSERT_TRUE(s);
        s->writeAll("taken:" + early, after(1s));
    });
    RawClient c(srv.port());
    c.send("GET /ws HTTP/1.1\r\n\r\nafter");
    EXPECT_EQ(c.read(), "taken:after");

    RawClient t(srv.port());
    t.send("GET /throw HTTP/1.1\r\n\r\n");
    bool closed = false;
    std::string got = t.read(1000ms, &closed);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 500") << got;
    EXPECT_TRUE(closed);

    RawClient h(srv.port());
    h.send("GET /inject HTTP/1.1\r\n\r\n");
    got = h.read();
    EXPECT_EQ(got.find("\r\nSet-Cookie"), std::string::npos) << got;
}

TEST(HTTPServer, TellsWhenThePeerHangsUp) {
    std::atomic<bool> listening{false}, seen{false};
    TestHTTPServer srv([&](Request& req, Response&) {
        DoneP gone = req.peerGone();
        ASSERT_TRUE(gone);
        listening = true;
        seen = gone->waitFor(30000ms);
    });
    {
        RawClient c(srv.port());
        c.send("GET /listen HTTP/1.1\r\n\r\n");
        for (auto end = std::chrono::steady_clock::now() + 30s;
             !listening && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(10ms);
    }
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !seen && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(seen);
}

TEST(HTTPHelpers, URLForms) {
    struct {
        const char* in;
        const char* clean;
    } paths[] = {{"/", "/"},           {"", "/"},        {"/a/./b", "/a/b"}, {"/a/../../b", "/b"},
                 {"//x//y/", "/x/y/"}, {"/gui/..", "/"}, {"/a/b/.", "/a/b"}, {"/a/b/", "/a/b/"}};
    for (const auto& p : paths) EXPECT_EQ(cleanURLPath(p.in), p.clean) << p.in;

    std::string out;
    EXPECT_TRUE(unescapeURL("a%2Fb+c", false, out));
    EXPECT_EQ(out, "a/b+c");
    EXPECT_TRUE(unescapeURL("a+b%20", true, out));
    EXPECT_EQ(out, "a b ");
    EXPECT_FALSE(unescapeURL("%4", false, out));
    EXPECT_FALSE(unescapeURL("%g0", false, out));
    EXPECT_EQ(queryEscape("http://h/a b?x=1&y"), "http%3A%2F%2Fh%2Fa+b%3Fx%3D1%26y");

    Request req;
    req.rawQuery = "t=abc&refresh&x=%41+b&t=second&bad=%zz";
    EXPECT_EQ(req.query("t"), "abc");
    EXPECT_EQ(req.query("x"), "A b");
    EXPECT_TRUE(req.hasQuery("refresh"));
    EXPECT_EQ(req.query("refresh"), "");
    EXPECT_FALSE(req.hasQuery("bad"));
    EXPECT_FALSE(req.hasQuery("nope"));
}

}  // namespace
}  // namespace nelvar
