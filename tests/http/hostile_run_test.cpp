// The real program's web ports against hostile peers: deep paths through the lab's forwarding,
// bodies of brackets before and after a login, connections that trickle their requests and
// terminals left idle. The process must live through all of it, stay small and keep answering.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/command_output.h"
#include "core/net_fixture.h"
#include "core/process_fixture.h"
#include "core/scratch_dir.h"
#include "http/http.h"
#include "http/websocket.h"
#include "http/ws_client.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string run(const std::string& cmd) {
    int rc = 0;
    return testing::commandOutput(cmd + " 2>&1", rc);
}

// The resident memory of a process in MB, or -1 when it is gone.
long rssMB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
    return -1;
}

// A connection from a loopback address of our choice, so that attackers and the user can be
// different peers; -1 when refused.
int connectFrom(const char* from, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Whatever the peer answers until it closes or stays silent for the limit.
std::string readAnswer(int fd, std::chrono::milliseconds limit = 10s) {
    std::string out;
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[65536];
    for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) out.append(b, static_cast<size_t>(n));
    return out;
}

// One request on a fresh connection, sent whole (as far as the peer takes it), and its answer.
std::string rawRequest(int port, const std::string& head, const std::string& body = "") {
    int fd = testing::connectLocal(port);
    if (fd < 0) return "refused";
    std::string req =
        head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    sendAll(fd, req);
    sendAll(fd, body);
    std::string out = readAnswer(fd);
    ::close(fd);
    return out;
}

// Whether the connections to a local port have read everything sent to them, as the
// kernel's table of TCP sockets tells: nothing waits in their receive queues, nor in the
// send queues of their local peers. Listeners are not counted.
bool allRead(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    const std::string end = fmt::format(":{:04X}", port);
    auto at = [&](const std::string& address) {
        return address.size() >= end.size() && address.substr(address.size() - end.size()) == end;
    };
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues;
        f >> sl >> local >> remote >> st >> queues;
        if (st == "0A") continue;
        const size_t colon = queues.find(':');
        if (at(local) && queues.substr(colon + 1) != "00000000") return false;
        if (at(remote) && queues.substr(0, colon) != "00000000") return false;
    }
    return true;
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find('\r')); }
std::string bodyOf(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

std::string brackets(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HostileWeb : public ::testing::Test {
  protected:
    void start(const std::string& instance) {
        if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "no curl";
        p = std::make_unique<testing::RouterProcess>(
            std::vector<std::string>{"-data", dir.str(), "-no-browser", "-no-discovery", "-bind",
                                     "127.0.0.1", "-instance", instance});
        ASSERT_TRUE(p->until("  Press Ctrl+C to stop. Configuration is saved automatically."))
            << p->seen();
        www = std::stoi(testing::summaryPort(p->seen(), "REST API"));
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(p->seen(), m, std::regex("Nelvar GUI +http://[^:]+:([0-9]+)/")));
        winbox = std::stoi(m[1].str());
        base = "http://127.0.0.1:" + std::to_string(winbox);
    }
    void TearDown() override {
        if (!p) return;
        EXPECT_GT(rssMB(p->pid()), 0) << "the program died";
        p->signal(SIGINT);
        EXPECT_EQ(p->wait(20s), 0);
    }
    json post(const std::string& path, const json& body, const std::string& curlOpts = "") {
        return json::parse(run("curl -s -m 10 " + curlOpts + " -XPOST '" + base + path +
                               "' --data-binary '" + body.dump() + "'"),
                           nullptr, false);
    }
    std::string login(const std::string& user = "admin", const std::string& password = "") {
        return post("/gui/login", {{"host", "127.0.0.1"}, {"user", user}, {"password", password}})
            .value("t", "");
    }
    bool alive() {
        return run("curl -s -m 10 " + base + "/gui/state").find("running") != std::string::npos;
    }

    testing::ScratchDir dir{false};
    std::unique_ptr<testing::RouterProcess> p;
    int www = 0, winbox = 0;
    std::string base;
};

TEST_F(HostileWeb, ForwardingNestsNoDeeperThanTheLab) {
    start("81");
    // The lab is attached and started just after the summary: on a busy machine the first
    // request can come before it.
    const std::string probe = "GET /r/r1/gui/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (auto until = Clock::now() + 20s;
         statusLine(rawRequest(www, probe)) != "HTTP/1.1 200 OK" && Clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    long before = rssMB(p->pid());
    std::string deep;
    for (int i = 0; i < 8000; i++) deep += "/r/r1";
    struct Case {
        std::string path;
        std::string status;
        std::string body;  // its start
    } cases[] = {
        {"/r/r1/gui/state", "HTTP/1.1 200 OK", "{\"state\":\"running\""},
        // The router behind /r/r1 has no lab of its own to forward to.
        {"/r/r1/r/r1/gui/state", "HTTP/1.1 404 Not Found", "404 page not found"},
        {"/r/r1/lab/state", "HTTP/1.1 404 Not Found", "404 page not found"},
        {deep + "/gui/state", "HTTP/1.1 404 Not Found", "404 page not found"},
        {"/r/r9/gui/state", "HTTP/1.1 404 Not Found", "no such router in the lab"},
        {"/r/r1", "HTTP/1.1 200 OK", "<!doctype html>"},
    };
    for (const Case& c : cases)
        for (int port : {www, winbox}) {
            std::string a = rawRequest(port, "GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            EXPECT_EQ(statusLine(a), c.status) << c.path.substr(0, 40) << " on " << port;
            EXPECT_EQ(bodyOf(a).substr(0, c.body.size()), c.body) << c.path.substr(0, 40);
        }
    // Twenty at once.
    std::vector<std::thread> ts;
    for (int i = 0; i < 20; i++)
        ts.emplace_back([&] {
            rawRequest(winbox, "GET " + deep + "/gui/state HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        });
    for (auto& t : ts) t.join();
    EXPECT_TRUE(alive());
    long after = rssMB(p->pid());
    std::printf("forwarding: RSS %ld MB before, %ld MB after 32 deep paths\n", before, after);
    EXPECT_LT(after - before, 50);
}

TEST_F(HostileWeb, BracketBodiesBeforeALogin) {
    start("83");
    const std::string deep8M = std::string(4u << 20, '[') + std::string(4u << 20, ']');
    const std::string wide = "[" + std::string(200000 * 3, ' ') + "]";  // within bounds
    std::string many = "{\"t\":\"x\",\"a\":[";
    for (int i = 0; i < 300000; i++) many += "[],";
    many += "0]}";
    struct Case {
        std::string path, body, status, answer;
    } cases[] = {
        {"/gui/login", "{\"host\":" + deep8M + "}", "HTTP/1.1 400 Bad Request",
         "{\"error\":\"bad request\"}\n"},
        {"/gui/login", "{\"host\":" + brackets(5000) + "}", "HTTP/1.1 200 OK", ""},
        {"/gui/logout", "{\"t\":" + brackets(5000) + "}", "HTTP/1.1 200 OK", "{}\n"},
        {"/gui/exec", "{\"t\":\"x\",\"args\":" + deep8M.substr(1, 8000000) + "}",
         "HTTP/1.1 400 Bad Request", "{\"error\":\"bad request\"}\n"},
        {"/gui/exec", many, "HTTP/1.1 400 Bad Request", "{\"error\":\"bad request\"}\n"},
        {"/gui/exec", "{\"t\":\"x\",\"cmd\":" + wide + "}", "HTTP/1.1 200 OK",
         "{\"error\":\"session expired\",\"expired\":true}\n"},
        {"/gui/power", "{\"t\":" + brackets(5000) + "}", "HTTP/1.1 200 OK",
         "{\"error\":\"not allowed\"}\n"},
        {"/lab/add", "{\"kind\":" + brackets(400000) + "}", "HTTP/1.1 200 OK",
         "{\"error\":\"session expired\",\"expired\":true}\n"},
        {"/gui/pcwifi", "{\"on\":" + brackets(30000) + "}", "HTTP/1.1 200 OK",
         "{\"error\":\"not available\"}\n"},
        {"/gui/cloud", "{\"x\":" + brackets(400000) + "}", "HTTP/1.1 200 OK",
         "{\"error\":\"not available\"}\n"},
        {"/gui/config/export", "{\"sections\":" + brackets(400000) + "}", "HTTP/1.1 200 OK",
         "{\"error\":\"this needs a session on the simulator (log in again)\",\"expired\":true}\n"},
    };
    long before = rssMB(p->pid());
    for (const Case& c : cases) {
        std::string a =
            rawRequest(winbox, "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n", c.body);
        // A body refused unread may cut the answer off with a reset; the process must live.
        if (a.empty()) continue;
        EXPECT_EQ(statusLine(a), c.status) << c.path;
        if (!c.answer.empty()) {
            EXPECT_EQ(bodyOf(a), c.answer) << c.path;
        }
        EXPECT_LT(rssMB(p->pid()) - before, 50) << c.path;
    }
    // REST answers a deep body as broken JSON.
    std::string rest = rawRequest(winbox,
                                  "POST /rest/system/identity/set HTTP/1.1\r\nHost: "
                                  "127.0.0.1\r\nAuthorization: Basic YWRtaW46\r\n",
                                  "{\"name\":" + brackets(200000) + "}");
    EXPECT_EQ(statusLine(rest), "HTTP/1.1 400 Bad Request") << rest.substr(0, 200);

    // Twenty of the largest a stranger may send, at once: each sends its body but the last
    // byte, and the last bytes go once the program has read all the rest of all twenty. What
    // they hold together then is bounded by the budget of bodies before a login. Beside it
    // the allocator is given as much again: a share that grows is copied from the old one,
    // and the shares given up (grown out of, or refused) stay resident in the arenas of the
    // connections' threads for a while.
    const std::string proc = "/proc/" + std::to_string(p->pid());
    std::ofstream(proc + "/clear_refs") << "5";  // the peak starts again from here
    const long from = p->status("VmRSS") / 1024;
    const std::string body = "{\"t\":\"x\",\"a\":" + deep8M.substr(0, 8000000) + "}";
    std::vector<std::thread> ts;
    std::atomic<int> sent{0}, answered{0}, busy{0};
    std::atomic<bool> go{false};
    for (int i = 0; i < 20; i++)
        ts.emplace_back([&] {
            int fd = testing::connectLocal(winbox);
            if (fd < 0) {
                ADD_FAILURE() << "refused";
                sent++;
                return;
            }
            sendAll(fd, "POST /gui/exec HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
            sendAll(fd, std::string_view(body).substr(0, body.size() - 1));
            sent++;
            while (!go) std::this_thread::sleep_for(10ms);
            sendAll(fd, std::string_view(body).substr(body.size() - 1));
            const std::string a = readAnswer(fd, 60s);
            ::close(fd);
            if (statusLine(a) == "HTTP/1.1 400 Bad Request")
                answered++;
            else if (statusLine(a) == "HTTP/1.1 503 Service Unavailable" &&
                     a.find("Retry-After: 1\r\n") != std::string::npos &&
                     bodyOf(a) ==
                         "{\"error\":\"too many requests in progress; try again later\"}\n")
                busy++;
            else
                ADD_FAILURE() << "neither answered nor told to try again: " << a.substr(0, 300);
        });
    // A loaded machine may take its time; each wait ends as soon as its condition holds.
    for (auto until = Clock::now() + 120s; sent < 20 && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    for (auto until = Clock::now() + 60s; !allRead(winbox) && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(allRead(winbox)) << "the program read every body but its last byte";
    go = true;
    for (auto& t : ts) t.join();
    const long peak = p->status("VmHWM") / 1024;
    std::this_thread::sleep_for(1s);
    const long after = rssMB(p->pid());
    const long budget = static_cast<long>(kBodiesBeforeLogin >> 20), room = budget;
    std::printf(
        "bodies: RSS %ld MB before, peak %ld MB with twenty (%d answered, %d told to try "
        "again) against a budget of %ld MB and %ld MB for the allocator, %ld MB after\n",
        from, peak, answered.load(), busy.load(), budget, room, after);
    EXPECT_GE(answered.load(), 1);
    EXPECT_LT(peak - from, budget + room);
    EXPECT_LT(after - before, 60);
    EXPECT_TRUE(alive());
}

TEST_F(HostileWeb, BracketBodiesOfAReadUser) {
    start("85");
    ASSERT_FALSE(post("/rest/user/add", {{"name", "reader"}, {"group", "read"}, {"password", "r"}},
                      "-u admin:")
                     .is_discarded());
    std::string t = login("reader", "r");
    ASSERT_FALSE(t.empty());
    long before = rssMB(p->pid());
    struct Case {
        std::string path, body, answerStart;
    } cases[] = {
        {"/gui/config/export?t=" + t, "{\"sections\":" + brackets(200000) + "}",
         "{\"error\":\"bad request: the body nests too deep"},
        {"/gui/config/export?t=" + t, "{\"sections\":[\"x\",[[[1]]],{\"a\":[]}],\"full\":{}}",
         "{\""},
        {"/gui/config/import?t=" + t, "{\"text\":" + brackets(200000) + "}",
         "{\"error\":\"bad request: the body nests too deep"},
        {"/gui/hotspot/activate?t=" + t, "{\"dir\":" + brackets(200000) + "}",
         "{\"error\":\"not enough permissions (9)\"}"},
        {"/gui/exec", "{\"t\":\"" + t + "\",\"args\":" + brackets(200000) + "}",
         "{\"error\":\"bad request\"}"},
        {"/gui/exec",
         "{\"t\":\"" + t + "\",\"cmd\":\"/system/identity/print\",\"x\":" + brackets(99) + "}",
         "{\"items\":[{\"name\":"},
        {"/lab/move?t=" + t, "{\"id\":" + brackets(200000) + "}", "{\"error\":\"not enough"},
        {"/gui/pcwifi?t=" + t, "{\"radio\":" + brackets(30000) + "}", "{\"error\":"},
        // A body too deep to read runs no script.
        {"/gui/script/run?t=" + t, "{\"text\":" + brackets(200000) + "}", "{\"output\":\"\","},
    };
    for (const Case& c : cases) {
        std::string a =
            rawRequest(winbox, "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n", c.body);
        EXPECT_EQ(bodyOf(a).substr(0, c.answerStart.size()), c.answerStart)
            << c.path << ": " << a.substr(0, 300);
        EXPECT_LT(rssMB(p->pid()) - before, 50) << c.path;
    }
    EXPECT_TRUE(alive());
}

// Attackers that trickle request bodies, or never finish a request head, hold no slot of the
// winbox port's max-sessions: a user's login still answers at once.
TEST_F(HostileWeb, TricklingConnectionsKeepNobodyOut) {
    start("87");
    std::atomic<bool> stop{false};
    std::atomic<int> connects{0};
    struct Attack {
        const char* from;
        std::string head;  // sent at once; then one byte at a time
        bool reconnect;
    } attacks[] = {
        {"127.0.0.1",
         "POST /gui/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n{", false},
        {"127.0.0.1", "POST /gui/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 300\r\n\r\n{",
         false},
        {"127.0.0.2", "POST /gui/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 300\r\n\r\n{",
         true},
        {"127.0.0.2", "POST /gui/exec HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le", true},
    };
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.head.substr(0, 40) + std::string(" from ") + a.from);
        const int before = connects;
        std::vector<std::thread> ts;
        for (int i = 0; i < 20; i++)
            ts.emplace_back([&] {
                do {
                    int fd = connectFrom(a.from, winbox);
                    if (fd < 0) return;
                    connects++;
                    bool ok = sendAll(fd, a.head);
                    while (ok && !stop) {
                        std::this_thread::sleep_for(200ms);
                        ok = sendAll(fd, " ");
                    }
                    ::close(fd);
                } while (a.reconnect && !stop);
            });
        // Every attacker is in, and has had a moment to send its head.
        for (auto until = Clock::now() + 30s; connects < before + 20 && Clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(1s);
        for (int i = 0; i < 4; i++) {
            auto t0 = Clock::now();
            std::string t = login();
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
            std::printf("login during attack %s: %lld ms\n", a.from,
                        static_cast<long long>(took.count()));
            EXPECT_FALSE(t.empty()) << "login " << i;
            // A login held up by the attack would wait for curl's limit of 10 s.
            EXPECT_LT(took.count(), 8000) << "login " << i;
            std::this_thread::sleep_for(500ms);
        }
        stop = true;
        for (auto& t : ts) t.join();
        stop = false;
    }
    EXPECT_TRUE(alive());
}

// Terminals left open hold no slot of the port, are bounded, and end once idle.
// Frames that break the protocol's rules end the terminal's connection with a close of status
// 1002: an unmasked frame, a control frame over 125 bytes (a mebibyte's ping would be answered
// with a mebibyte's pong) or in pieces, a close of one byte or of a code that is no status, a
// reserved bit or opcode, and pieces that do not make a message.
TEST_F(HostileWeb, WebSocketSlipsCloseWith1002) {
    auto reserved = [](std::string frame) {
        frame[0] = static_cast<char>(frame[0] | 0x40);
        return frame;
    };
    start("91");
    std::string t = login();
    ASSERT_FALSE(t.empty());
    struct Case {
        const char* name;
        std::string frame;
    };
    const Case cases[] = {
        {"unmasked text", testing::clientFrame(wsText, "/system identity print\r", false)},
        {"ping of 126 bytes", testing::clientFrame(wsPing, std::string(126, 'p'))},
        {"ping of 1 MiB", testing::clientFrame(wsPing, std::string(wsMaxMessage, 'p'))},
        {"close of 126 bytes", testing::clientFrame(wsClose, "\x03\xe8" + std::string(124, 'r'))},
        {"close of one byte", testing::clientFrame(wsClose, "\x03")},
        {"close of code 999", testing::clientFrame(wsClose, "\x03\xe7")},
        {"fragmented ping", testing::clientFrame(wsPing, "p", true, false)},
        {"opcode 3", testing::clientFrame(3, "/system identity print\r")},
        {"opcode 11", testing::clientFrame(0xB, "p")},
        {"continuation of no message",
         testing::clientFrame(wsContinuation, "/system identity print\r")},
        {"reserved bit", reserved(testing::clientFrame(wsText, "/system identity print\r"))},
        {"text inside a fragmented message",
         testing::clientFrame(wsText, "/system identity", true, false) +
             testing::clientFrame(wsText, " print\r")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = testing::connectLocal(winbox);
        sendAll(fd, "GET /gui/term?t=" + t +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
                        "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n");
        char ch;
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &ch, 1) == 1) head += ch;
        testing::FrameReader rd(fd);
        ASSERT_NE(rd.textUntil("] > ").find("] > "), std::string::npos);
        std::thread send([&] { sendAll(fd, c.frame); });
        testing::FrameReader::Frame f;
        std::string seen;
        while (rd.next(f) && f.first != 0x88) seen += f.payload;
        EXPECT_EQ(f.first, 0x88) << seen;
        EXPECT_EQ(f.payload, std::string("\x03\xea", 2));
        EXPECT_EQ(seen.find("name: MikroTik"), std::string::npos) << "nothing of it was taken";
        EXPECT_TRUE(rd.closes());
        ::shutdown(fd, SHUT_RDWR);
        send.join();
        ::close(fd);
    }
    EXPECT_TRUE(alive());
}

// The idle limit leaves a busy machine the time to open all twenty before the first goes idle.
TEST_F(HostileWeb, IdleTerminals) {
    setenv("NELVAR_TERMINAL_IDLE", "12", 1);
    start("89");
    unsetenv("NELVAR_TERMINAL_IDLE");
    std::string t = login();
    ASSERT_FALSE(t.empty());
    auto open = [&] {
        int fd = testing::connectLocal(winbox);
        std::string hello = "GET /gui/term?t=" + t +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
                            "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
        sendAll(fd, hello);
        // Its prompt, before the next one opens: they open in this order.
        char c;
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
        EXPECT_NE(testing::FrameReader(fd).textUntil("] > ").find("] > "), std::string::npos);
        return fd;
    };
    std::vector<int> fds;
    for (int i = 0; i < 20; i++) fds.push_back(open());
    auto t0 = Clock::now();
    EXPECT_FALSE(login().empty());
    // Well within the idle limit, after which a slot the terminals held would come free.
    EXPECT_LT(Clock::now() - t0, 8s);
    // A user has sixteen at most: the oldest four gave way to the newest, each told why.
    for (int i = 0; i < 4; i++) {
        testing::FrameReader old(fds[i]);
        EXPECT_NE(
            old.textUntil("this user.").find("Session closed: too many terminals for this user."),
            std::string::npos)
            << i;
        EXPECT_TRUE(old.closes()) << i;
    }

    // One that types keeps going; the silent ones end with a line that says why.
    std::string key = testing::clientFrame(wsText, " ");
    for (int i = 0; i < 14; i++) {
        sendAll(fds[19], key);
        std::this_thread::sleep_for(1s);
    }
    testing::FrameReader silent(fds[10]);
    EXPECT_NE(silent.textUntil("idle time").find("Session closed after a long idle time."),
              std::string::npos);
    EXPECT_TRUE(silent.closes());
    std::string more = testing::clientFrame(wsText, "/system identity print\r");
    sendAll(fds[19], more);
    testing::FrameReader busy(fds[19]);
    std::string shown = busy.textUntil("MikroTik-90");
    EXPECT_NE(shown.find("MikroTik-90"), std::string::npos) << shown;
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(alive());
}

}  // namespace
}  // namespace nelvar
