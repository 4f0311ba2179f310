// The web terminal behind "/gui/term": who may open one, the console it carries, resizing,
// and how it ends (quit, reboot, the browser going away while a command runs).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "cli/term_fixture.h"
#include "core/power.h"
#include "core/stream.h"
#include "http/web_fixture.h"
#include "http/websocket.h"
#include "http/ws_client.h"

namespace nelvar {
namespace {

using testing::clientFrame;
using testing::FrameReader;
using namespace std::chrono_literals;

size_t taskCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        n++;
    return n;
}

// One browser terminal: the handler serves it in a task of its own over a socket pair, as the
// HTTP server would after taking the connection over.
struct BrowserTerm {
    int fd = -1;
    std::thread serving;
    std::atomic<bool> ended{false};
    Response answer;
    std::unique_ptr<FrameReader> rd;
    std::string head;  // the handshake's answer

    ~BrowserTerm() {
        if (fd >= 0) ::close(fd);
        if (serving.joinable()) serving.join();
    }
    void send(const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void type(const std::string& text, bool mask = true) { send(clientFrame(wsText, text, mask)); }
    std::string until(std::string_view want) { return stripEsc(rd->textUntil(want)); }
    // The browser goes away.
    void hangUp() {
        ::close(fd);
        fd = -1;
    }
    bool endsWithin(std::chrono::milliseconds d) {
        auto limit = std::chrono::steady_clock::now() + d;
        while (!ended && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(10ms);
        return ended;
    }
};

class TerminalTest : public WebTest {
  protected:
    void SetUp() override {
        WebTest::SetUp();
        token = login();
    }
    // Opens a terminal at target and reads the handshake's answer. Terminals open one after
    // the other: each request has taken its connection once its answer arrived.
    std::unique_ptr<BrowserTerm> open(const std::string& target) {
        auto t = std::make_unique<BrowserTerm>();
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        t->fd = sv[1];
        auto stream = std::make_shared<SockStream>(sv[0]);
        BrowserTerm* bt = t.get();
        t->serving = std::thread([this, bt, stream, target] {
            hijacker = [stream](std::string&) { return stream; };
            bt->answer =
                call("GET", target, "", "127.0.0.1:40000", "winbox",
                     {{"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
            stream->shutdown();  // as the server closes a connection it served
            bt->ended = true;
        });
        char c;
        while (t->head.find("\r\n\r\n") == std::string::npos && ::read(t->fd, &c, 1) == 1)
            t->head += c;
        t->rd = std::make_unique<FrameReader>(t->fd);
        return t;
    }

    std::string token;
};

TEST_F(TerminalTest, WhoMayOpenOne) {
    for (const char* target : {"/gui/term", "/gui/term?t=nope"}) {
        Response w = call("GET", target);
        EXPECT_EQ(w.status, 403) << target;
        EXPECT_EQ(w.body, "terminal is only available for simulated routers\n");
    }
    Response plain = call("GET", "/gui/term?t=" + token);
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, "not a websocket request\n");
}

TEST_F(TerminalTest, AConsoleOverFrames) {
    auto t = open("/gui/term?t=" + token + "&cols=15");
    EXPECT_EQ(t->head,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
              "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    std::string banner = t->until("] > ");
    EXPECT_NE(banner.find("Simulating RouterOS 7.18.2 (stable) on RB4011iGS+"), std::string::npos)
        << banner;
    EXPECT_NE(banner.find("[admin@MikroTik] > "), std::string::npos) << banner;

    t->type("/system identity print\r");
    EXPECT_NE(t->until("] > ").find("name: MikroTik\r\n"), std::string::npos);
    // The terminal shows in /user active, under its own service name, while it is open.
    t->type(":put [/user active print count-only where via=\"winbox-terminal\"]\r");
    EXPECT_NE(t->until("] > ").find("\r\n1\r\n"), std::string::npos);

    // A long line leaves in one frame of the long form; bytes that are no UTF-8 as "?".
    t->type(
        ":local s \"x\"; :for i from=1 to=16 do={:set s ($s.$s)}; :put ($s.[:pick $s 0 4464])\r");
    FrameReader::Frame f;
    bool longForm = false;
    while (!longForm && t->rd->next(f)) longForm = f.lengthForm == 127 && f.payload.size() > 70000;
    EXPECT_TRUE(longForm);
    t->until("] > ");
    t->type(":put \"a\\FF\\FEb\"\r");
    EXPECT_NE(t->until("] > ").find("\r\na?b\r\n"), std::string::npos);
}

TEST_F(TerminalTest, ResizeMessages) {
    // Completion lists as many columns as the width holds, which shows the width in use.
    auto listing = [](BrowserTerm& t) {
        t.type("\t");  // on the empty line: every command, and the line stays empty
        std::string out = t.until("] > ");
        size_t longest = 0, at = 0;
        for (size_t end; (end = out.find("\r\n", at)) != std::string::npos; at = end + 2)
            longest = std::max(longest, end - at);
        return longest;
    };
    auto t = open("/gui/term?t=" + token + "&cols=15");  // too narrow: 100
    t->until("] > ");
    size_t base = listing(*t);
    EXPECT_LE(base, 100u);
    t->type("\x01{\"COLS\": 132}");
    size_t wide = listing(*t);
    EXPECT_GT(wide, 100u);
    EXPECT_LE(wide, 132u);
    for (const char* ignored : {"\x01{\"cols\": 20}", "\x01{\"cols\": \"90\"}", "\x01nonsense"}) {
        t->type(ignored);
        EXPECT_EQ(listing(*t), wide) << ignored + 1;
    }
    // A resize is not typed; the same bytes as binary are.
    t->send(clientFrame(wsBinary, "\x01x"));
    t->type("\r");
    EXPECT_EQ(t->until("] > ").find("cols"), std::string::npos);
}

TEST_F(TerminalTest, QuitEndsWithTheDimmedLine) {
    auto t = open("/gui/term?t=" + token);
    t->until("] > ");
    t->type("quit\r");
    std::string raw = t->rd->textUntil("reconnect.");
    EXPECT_NE(raw.find("\r\n\x1b[2mSession closed. Open a new terminal to reconnect.\x1b[0m\r\n"),
              std::string::npos)
        << raw;
    EXPECT_TRUE(t->rd->closes());
    EXPECT_TRUE(t->endsWithin(30s));
}

TEST_F(TerminalTest, ARebootEndsEveryTerminal) {
    auto a = open("/gui/term?t=" + token);
    a->until("] > ");
    auto b = open("/gui/term?t=" + token);
    b->until("] > ");
    r.powerCycle("reboot");
    for (BrowserTerm* t : {a.get(), b.get()}) {
        std::string raw = t->rd->textUntil("(rebooting).");
        EXPECT_NE(raw.find("\r\n\x1b[33mConnection closed by router (rebooting).\x1b[0m\r\n"),
                  std::string::npos)
            << raw;
        EXPECT_TRUE(t->rd->closes());
        EXPECT_TRUE(t->endsWithin(30s));
    }
    std::lock_guard<std::mutex> l(r.mu);
    EXPECT_TRUE(r.kickers.empty());
}

// However a console session ends, the web terminals it opened close with the reason, and each
// shows in /user/active only while it is open.
TEST_F(TerminalTest, ATerminalEndsWithItsConsoleSession) {
    auto admin = [&](const std::string& path, Args args) {
        Ctx ctx = Ctx::forUser("admin", "api");
        ASSERT_TRUE(r.Exec(path, std::move(args), {}, ctx).ok()) << path;
    };
    struct Case {
        std::string what;
        std::function<void(const std::string& token)> end;
        std::string line;
    };
    const Case cases[] = {
        {"logout",
         [&](const std::string& t) {
             post("logout", {{"t", t}});
         },
         "Session closed: logged out."},
        {"idle sweep",
         [&](const std::string&) {
             web->sweep(std::chrono::steady_clock::now() + sessionIdle + 1s);
         },
         "Session closed: idle for too long."},
        {"user disabled",
         [&](const std::string&) {
             admin("/user/set", {{"numbers", "w"}, {"disabled", "yes"}});
         },
         "Session closed: user disabled."},
        {"user removed",
         [&](const std::string&) {
             admin("/user/remove", {{"numbers", "w"}});
         },
         "Session closed: user removed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> l(r.mu);
            r.removeWhere("/user", [](const Item& u) { return u.get("name") == "w"; });
        }
        admin("/user/add", {{"name", "w"}, {"group", "write"}, {"password", "w"}});
        std::string t = login("w", "w");
        auto term = open("/gui/term?t=" + t);
        term->until("] > ");
        EXPECT_EQ(activeRows("winbox-terminal"), 1u);
        c.end(t);
        term->until(c.line);
        EXPECT_TRUE(term->rd->closes());
        EXPECT_EQ(get("/gui/info?t=" + t), (nlohmann::json{{"error", "session expired"}}));
        EXPECT_TRUE(term->endsWithin(30s));
        std::lock_guard<std::mutex> l(r.mu);
        for (const ItemP& row : r.T["/user/active"].Items)
            EXPECT_NE(row->get("name"), "w") << row->get("via");
    }
}

TEST_F(TerminalTest, ABrowserThatGoesAwayStopsItsCommand) {
    const size_t before = taskCount();
    auto t = open("/gui/term?t=" + token);
    t->until("] > ");
    t->type("/interface monitor-traffic ether1\r");
    t->until("tx-bits-per-second");
    t->hangUp();
    ASSERT_TRUE(t->endsWithin(30s));
    t.reset();
    // The monitor's task ends with the terminal, instead of streaming to nobody for ever.
    auto limit = std::chrono::steady_clock::now() + 30s;
    while (taskCount() > before && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(20ms);
    EXPECT_LE(taskCount(), before);
}

}  // namespace
}  // namespace nelvar
