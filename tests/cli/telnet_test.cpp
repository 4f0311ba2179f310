// The Telnet console: the protocol decoder, and whole connections served in this process
// over a socket pair.
#include "cli/telnet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "cli/console_client.h"
#include "config/factory_router.h"
#include "core/router.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;
using testing::plain;
using testing::readToEnd;
using testing::readUntil;
using testing::sendAll;

// Runs each input through the decoder twice, whole and byte by byte, and expects the same text and
// widths both times. The second pass holds only if the decoder keeps its state between feed()
// calls.
TEST(TelnetDecoder, StripsCommandsAndReportsWidth) {
    struct Case {
        const char* name;
        std::string in;
        std::string data;
        std::vector<int> widths;
    };
    // The width is two bytes, high one first: 0x00 0x84 is 132. The explicit length keeps the zero
    // bytes, at which a plain literal would be cut.
    const std::string naws132("\xFF\xFA\x1F\x00\x84\x00\x28\xFF\xF0", 9);
    // A width byte of 0xFF is sent twice, so 00 FF FF reads as 255. A window size with fewer than
    // four size bytes, or another option's sub-negotiation, reports no width and adds nothing to
    // the text.
    const Case cases[] = {
        {"plain text", "abc", "abc", {}},
        {"option answers",
         "\xFF\xFB\x1F"
         "a\xFF\xFD\x03"
         "b\xFF\xFE\x01",
         "ab",
         {}},
        {"window size", "x" + naws132 + "y", "xy", {132}},
        {"width 255 doubles its IAC",
         std::string("\xFF\xFA\x1F\x00\xFF\xFF\x00\x18\xFF\xF0", 10),
         "",
         {255}},
        {"short sub-negotiation", std::string("\xFF\xFA\x1F\x00\x50\xFF\xF0", 7), "", {}},
        {"other sub-negotiation", std::string("\xFF\xFA\x18\x00\x50\x00\x20\xFF\xF0", 9), "", {}},
        {"escaped FF",
         "a\xFF\xFF"
         "b",
         "a\xFF"
         "b",
         {}},
        {"two-byte command",
         "a\xFF\xF1"
         "b",
         "ab",
         {}},
        {"CR NUL", std::string("x\r\0y", 4), "x\ry", {}},
    };
    for (const Case& c : cases) {
        std::vector<int> widths;
        TelnetDecoder d([&](int w) { widths.push_back(w); });
        EXPECT_EQ(d.feed(c.in), c.data) << c.name;
        EXPECT_EQ(widths, c.widths) << c.name;

        // The same bytes one at a time: a command may be split anywhere.
        std::vector<int> split;
        TelnetDecoder one([&](int w) { split.push_back(w); });
        std::string data;
        for (char ch : c.in) data += one.feed(std::string_view(&ch, 1));
        EXPECT_EQ(data, c.data) << c.name << " byte by byte";
        EXPECT_EQ(split, c.widths) << c.name << " byte by byte";
    }
}

// A megabyte inside one sub-negotiation yields no text, and its end is still recognised in the
// next chunk. The width comes from the first two payload bytes, both 'x' (0x78), hence 0x7878.
TEST(TelnetDecoder, EndlessSubNegotiationEndsLikeAnyOther) {
    std::vector<int> widths;
    TelnetDecoder d([&](int w) { widths.push_back(w); });
    EXPECT_EQ(d.feed("\xFF\xFA\x1F" + std::string(1 << 20, 'x')), "");
    EXPECT_EQ(d.feed("\xFF\xF0"
                     "ok"),
              "ok");
    EXPECT_EQ(widths, std::vector<int>{0x7878});
}

// A factory router (admin's password "secret") and connections served by handleTelnet.
class TelnetConsole : public ::testing::Test {
  protected:
    TelnetConsole() { r->state = "running"; }
    // Closing the client ends comes first: a server thread still waiting for input then sees end
    // of file and returns, where join() would otherwise hang. The joins also come before r is
    // destroyed, which the threads use.
    ~TelnetConsole() override {
        for (int fd : clients) ::close(fd);
        for (auto& t : servers) t.join();
    }

    // The client end of a new connection.
    int connect() {
        int sv[2];
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // The descriptor is captured by value since sv is gone when connect() returns. The peer
        // address is passed as text, as a socket pair has none.
        servers.emplace_back([this, fd = sv[1]] { handleTelnet(*r, fd, "192.0.2.7"); });
        clients.push_back(sv[0]);
        return sv[0];
    }
    // Waits for the server task of the last connection to end.
    void joinLast() {
        // Call it only once the connection is ending, or it blocks. The thread is then removed, so
        // the destructor does not join it a second time.
        servers.back().join();
        servers.pop_back();
    }

    // Takes r->mu because server threads use the router at the same time. The mutex is not
    // recursive, so callers must not hold it, and that goes for loginFailures() too.
    std::vector<std::string> column(const std::string& menu, const std::string& key) {
        std::lock_guard<std::mutex> l(r->mu);
        std::vector<std::string> out;
        for (const auto& it : r->itemsOf(*menuAt(menu))) out.push_back(it->get(key));
        return out;
    }
    size_t loginFailures() {
        size_t n = 0;
        for (const auto& m : column("/log", "message"))
            if (m.find("login failure") != std::string::npos) n++;
        return n;
    }

    std::unique_ptr<Router> r = factoryRouter("rb4011", true);
    std::vector<int> clients;
    std::vector<std::thread> servers;
};

TEST_F(TelnetConsole, LoginEditsTheLineAndOpensTheConsole) {
    int fd = connect();
    std::string got;
    ASSERT_TRUE(readUntil(fd, got, "Login: "));
    EXPECT_EQ(got, std::string(telnetOpening) + "Login: ");

    // Backspace erases on screen at the name, silently at the password.
    got.clear();
    sendAll(fd,
            "admx\x7F"
            "in+ct\r\n");
    ASSERT_TRUE(readUntil(fd, got, "Password: "));
    EXPECT_EQ(got, "admx\b \bin+ct\r\nPassword: ");
    got.clear();
    sendAll(fd, "secrex\bt");
    // Enter is sent as CR NUL here and as CR LF for the name; both have to end the line.
    sendAll(fd, std::string("\r\0", 2));
    ASSERT_TRUE(readUntil(fd, got, "] > "));
    EXPECT_EQ(got.rfind("\r\n", 0), 0u) << "no echo of the password";
    EXPECT_NE(plain(got).find("[admin@MikroTik] > "), std::string::npos);

    // The user before "+" is the one logged in, with the service and the peer's address.
    EXPECT_EQ(column("/user/active", "name"), std::vector<std::string>{"admin"});
    EXPECT_EQ(column("/user/active", "via"), std::vector<std::string>{"telnet"});
    EXPECT_EQ(column("/user/active", "address"), std::vector<std::string>{"192.0.2.7"});

    got.clear();
    sendAll(fd, ":put [/system identity get name]\r\n");
    ASSERT_TRUE(readUntil(fd, got, "] > "));
    EXPECT_NE(got.find("MikroTik\r\n"), std::string::npos) << got;

    got.clear();
    // Ctrl-D on an empty line ends the session.
    sendAll(fd, "\x04");
    EXPECT_TRUE(readToEnd(fd, got));
    EXPECT_NE(got.find("\r\nConnection closed.\r\n"), std::string::npos) << got;
    // The end of the stream can be seen before the server thread has finished, so the logout is
    // checked after the join.
    joinLast();
    EXPECT_TRUE(column("/user/active", "name").empty()) << "logged out at the end";
}

TEST_F(TelnetConsole, WindowSizeSetsTheWidth) {
    int fd = connect();
    std::string got;
    ASSERT_TRUE(testing::telnetLogin(fd, "secret", got)) << got;

    // Detail lines wrap at the console's width; a width of 20 or less is not taken.
    const std::string line = "user admin logged in from 192.0.2.7 via telnet";
    auto logAt = [&](int cols) {
        got.clear();
        // The width goes out as a single low byte, so cols must stay below 255, which would have
        // to be doubled.
        sendAll(fd, std::string("\xFF\xFA\x1F\x00", 4) + static_cast<char>(cols) +
                        std::string("\x00\x18\xFF\xF0", 4) + "/log print detail\r");
        EXPECT_TRUE(readUntil(fd, got, "\r\n[admin@MikroTik] > ")) << got;
        return plain(got).find(line) != std::string::npos;
    };
    EXPECT_FALSE(logAt(40));
    EXPECT_TRUE(logAt(200));
    EXPECT_TRUE(logAt(20)) << "still 200";
}

TEST_F(TelnetConsole, ThreeRefusalsEndTheConnection) {
    int fd = connect();
    std::string got;
    // Reads through the next want, keeping what follows it.
    auto expect = [&](const std::string& want) {
        bool ok = readUntil(fd, got, want);
        // One read can bring in more than want; dropping the text just up to its end leaves the
        // next prompt for the next call.
        if (ok) got.erase(0, got.find(want) + want.size());
        return ok;
    };
    const std::string failed = "\r\nLogin failed, incorrect username or password\r\n\r\n";
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(expect("Login: "));
        // The second round uses an unknown name: it must get the same message as a wrong password.
        sendAll(fd, i == 1 ? "nobody\r\n" : "admin\r\n");
        ASSERT_TRUE(expect("Password: "));
        sendAll(fd, "wrong\r\n");
        // The third refusal is left in the stream and compared after the loop, where got must hold
        // it and nothing else, so no fourth prompt follows.
        if (i < 2) {
            ASSERT_TRUE(expect(failed));
        }
    }
    ASSERT_TRUE(readToEnd(fd, got));
    EXPECT_EQ(got, failed);
    // Three pauses make 3 s; the bound leaves 100 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms) << "a 1 s pause per refusal";
    EXPECT_EQ(loginFailures(), 3u);
    EXPECT_TRUE(column("/user/active", "name").empty());
}

TEST_F(TelnetConsole, NameAndPasswordInOneChunkDropThePassword) {
    int fd = connect();
    std::string got;
    ASSERT_TRUE(readUntil(fd, got, "Login: "));
    sendAll(fd, "admin\r\nsecret\r\n");
    ASSERT_TRUE(readUntil(fd, got, "Password: "));
    got.clear();
    // Both a login and a refusal start with a line break, so 300 ms without one shows that the
    // early password was not used.
    EXPECT_FALSE(readUntil(fd, got, "\n", 300ms)) << "waits for a new password: " << got;
    sendAll(fd, "secret\r");
    EXPECT_TRUE(readUntil(fd, got, "] > "));
}

TEST_F(TelnetConsole, ClosedSilentlyWhileNotRunning) {
    // Set before connect() starts the server thread, so the two do not race for it.
    r->state = "off";
    int fd = connect();
    std::string got;
    EXPECT_TRUE(readToEnd(fd, got));
    EXPECT_EQ(got, "");
}

TEST_F(TelnetConsole, KickEndsTheSessionWithoutAWord) {
    int fd = connect();
    std::string got;
    ASSERT_TRUE(testing::telnetLogin(fd, "secret", got)) << got;

    std::vector<std::function<void()>> kicks;
    {
        std::lock_guard<std::mutex> l(r->mu);
        // The callbacks are copied under the lock and run after it is released, so none of them
        // runs with r->mu held.
        kicks = r->kickCopies();
    }
    ASSERT_EQ(kicks.size(), 1u);
    for (auto& k : kicks) k();
    got.clear();
    EXPECT_TRUE(readToEnd(fd, got));
    EXPECT_EQ(got.find("Connection closed."), std::string::npos) << got;
    joinLast();
    // Locked only after the join, so the ending session cannot be left waiting for the mutex.
    std::lock_guard<std::mutex> l(r->mu);
    EXPECT_TRUE(r->kickCopies().empty()) << "the callback is removed at the end";
}

}  // namespace
}  // namespace nelvar
