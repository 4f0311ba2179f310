// The API server over loopback TCP: exact reply words from a raw peer, and our own client.
#include "proto/api_server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "config/factory_router.h"
#include "core/command_output.h"
#include "core/hooks.h"
#include "core/net.h"
#include "core/router.h"
#include "core/stream.h"
#include "proto/api_client.h"
#include "proto/api_test_server.h"
#include "proto/api_wire.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// A client that speaks raw sentences, so that every reply word can be checked. Its waits are
// generous: a refused login pauses on purpose, and a loaded machine stretches that.
class RawPeer {
  public:
    explicit RawPeer(const std::string& addr) : RawPeer(dial(addr)) {}
    explicit RawPeer(int fd)
        : s_(fd),
          rd_([this](char* b, size_t n, std::string& e) { return s_.read(b, n, after(20s), e); },
              4096) {}
    void send(const Words& w) { ASSERT_EQ(s_.writeAll(encodeSentence(w), after(5s)), ""); }
    void sendRaw(const std::string& bytes) { ASSERT_EQ(s_.writeAll(bytes, after(5s)), ""); }
    Words recv() {
        Words w;
        err_ = readSentence(rd_, w);
        return w;
    }
    Words talk(const Words& w) {
        send(w);
        return recv();
    }
    // True when the server closed the connection without sending anything more.
    bool closedSilently() { return recv().empty() && err_ == "connection closed"; }
    const std::string& err() const { return err_; }

  private:
    static int dial(const std::string& addr) {
        std::string err;
        return dialTCP(addr, after(5s), err);
    }
    SockStream s_;
    WireReader rd_;
    std::string err_;
};

class ApiServer : public ::testing::Test {
  protected:
    void SetUp() override {
        r = factoryRouter("rb4011", false);
        std::lock_guard<std::mutex> l(r->mu);
        r->byName("/user", "admin")->put("password", "");
        r->state = "running";
    }
    void addUser(const std::string& name, const std::string& pw, const std::string& group) {
        std::lock_guard<std::mutex> l(r->mu);
        auto res = r->addItem(*menuAt("/user"),
                              {{"name", name}, {"password", pw}, {"group", group}}, true);
        ASSERT_FALSE(res.err) << res.err->Msg;
    }
    size_t rows(const std::string& store) {
        std::lock_guard<std::mutex> l(r->mu);
        return r->T[store].Items.size();
    }
    bool logHas(const std::string& text) {
        std::lock_guard<std::mutex> l(r->mu);
        for (const auto& it : r->T["/log"].Items)
            if (it->get("message") == text) return true;
        return false;
    }
    // Waits until pred holds (the server finishes a connection in its own thread).
    template <class P>
    bool eventually(P pred) {
        for (int i = 0; i < 3000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }

    std::unique_ptr<Router> r;
};

TEST_F(ApiServer, PasswordLogin) {
    addUser("joe", "pw", "full");
    TestAPIServer srv(*r);
    RawPeer p(srv.addr());
    EXPECT_EQ(p.talk({"/ip/address/print", ".tag=q"}),
              (Words{"!trap", "=message=not logged in", ".tag=q"}));
    EXPECT_EQ(p.recv(), (Words{"!done", ".tag=q"}));

    EXPECT_EQ(p.talk({"/login", "=name=joe", "=password=nope"}),
              (Words{"!trap", "=message=invalid user name or password (6)"}));
    EXPECT_EQ(p.recv(), Words{"!done"});
    EXPECT_TRUE(logHas("login failure for user joe from 127.0.0.1 via api"));
    // A name without a password only fits a user without one.
    p.talk({"/login", "=name=joe"});
    EXPECT_EQ(p.recv(), Words{"!done"});
    EXPECT_EQ(rows("/user/active"), 0u);

    EXPECT_EQ(p.talk({"/login", "=name=admin", ".tag=1"}), (Words{"!done", ".tag=1"}));
    EXPECT_EQ(rows("/user/active"), 1u);
    // A second login on the same connection replaces the first.
    EXPECT_EQ(p.talk({"/login", "=name=joe", "=password=pw"}), Words{"!done"});
    ASSERT_EQ(rows("/user/active"), 1u);
    {
        std::lock_guard<std::mutex> l(r->mu);
        EXPECT_EQ(r->T["/user/active"].Items[0]->get("name"), "joe");
        EXPECT_EQ(r->T["/user/active"].Items[0]->get("via"), "api");
        EXPECT_EQ(r->T["/user/active"].Items[0]->get("address"), "127.0.0.1");
    }
    p.send({"/quit"});
    EXPECT_EQ(p.recv(), (Words{"!fatal", "session terminated on request"}));
    EXPECT_TRUE(p.closedSilently());
    EXPECT_TRUE(eventually([&] { return rows("/user/active") == 0; }));
}

TEST_F(ApiServer, ChallengeLogin) {
    TestAPIServer srv(*r);
    RawPeer p(srv.addr());
    auto challenge = [&] {
        Words w = p.talk({"/login"});
        EXPECT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0], "!done");
        std::string hex = w.size() > 1 ? w[1].substr(5) : "";
        EXPECT_EQ(hex.size(), 32u);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
        std::string raw;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return raw;
    };
    const Words refused{"!trap", "=message=invalid user name or password (6)"};

    // Wrong lengths (one short, one long) are refused and logged like a failed password. A
    // cut answer padded back to its length would be right whenever its last digit was "0".
    for (std::string extra : {"", "00"}) {
        std::string resp = challengeResponse("", challenge()).substr(0, 33) + extra;
        EXPECT_EQ(p.talk({"/login", "=name=admin", "=response=" + resp}), refused) << resp.size();
        p.recv();
    }
    EXPECT_TRUE(logHas("login failure for user admin from 127.0.0.1 via api"));

    std::string resp = challengeResponse("", challenge());
    std::string upper = resp;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(p.talk({"/login", "=name=admin", "=response=" + upper}), Words{"!done"});
    EXPECT_EQ(rows("/user/active"), 1u);
    // A challenge answers one login: the same response again is refused.
    EXPECT_EQ(p.talk({"/login", "=name=admin", "=response=" + resp}), refused);
    p.recv();
    // A response without any challenge, and for a user that does not exist.
    RawPeer q(srv.addr());
    EXPECT_EQ(q.talk({"/login", "=name=admin", "=response=" + resp}), refused);
    q.recv();
    std::string chal = challenge();
    EXPECT_EQ(p.talk({"/login", "=name=nobody", "=response=" + challengeResponse("", chal)}),
              refused);
    p.recv();
}

TEST_F(ApiServer, ChallengeLoginsPassTheSameCheckAsPasswords) {
    addUser("off", "", "full");
    addUser("noapi", "", "limited");
    {
        std::lock_guard<std::mutex> l(r->mu);
        r->byName("/user", "off")->put("disabled", "true");
        r->addItem(*menuAt("/user/group"), {{"name", "limited"}, {"policy", "read,!api"}}, true);
    }
    TestAPIServer srv(*r);
    RawPeer p(srv.addr());
    for (const auto& [user, want] :
         {std::pair<std::string, std::string>{"off", "invalid user name or password (6)"},
          {"noapi", "not enough permissions (9)"}}) {
        Words w = p.talk({"/login"});
        ASSERT_EQ(w.size(), 2u);
        std::string raw;
        for (size_t i = 5; i + 1 < w[1].size(); i += 2)
            raw.push_back(static_cast<char>(std::stoi(w[1].substr(i, 2), nullptr, 16)));
        EXPECT_EQ(p.talk({"/login", "=name=" + user, "=response=" + challengeResponse("", raw)}),
                  (Words{"!trap", "=message=" + want}))
            << user;
        p.recv();
    }
    EXPECT_EQ(rows("/user/active"), 0u);
}

TEST_F(ApiServer, BeforeLoginSentencesAreSmallAndFailuresSlow) {
    TestAPIServer srv(*r);
    {
        RawPeer p(srv.addr());
        p.send({"/login", "=name=" + std::string(65 * 1024, 'a'), "=password=x"});
        // Unanswered and ended; the bytes the server never read may turn the close into a reset.
        EXPECT_TRUE(p.recv().empty());
        EXPECT_FALSE(p.err().empty());
    }
    RawPeer p(srv.addr());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p.talk({"/login", "=name=" + std::string(60 * 1024, 'b'), "=password=x"}),
              (Words{"!trap", "=message=invalid user name or password (6)"}));
    p.recv();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(
        logHas("login failure for user " + std::string(64, 'b') + "... from 127.0.0.1 via api"));
    // A logged-in user may send what the API allows.
    EXPECT_EQ(p.talk({"/login", "=name=admin"}), Words{"!done"});
    EXPECT_EQ(p.talk({"/system/identity/set", "=name=" + std::string(100 * 1024, 'c')}),
              Words{"!done"});
}

TEST_F(ApiServer, RepliesCarryTagsInFieldOrder) {
    TestAPIServer srv(*r);
    RawPeer p(srv.addr());
    p.talk({"/login", "=name=admin", "=password="});
    Words add = p.talk(
        {"/ip/address/add", "=interface=ether2", "=address=10.9.9.1/24", "=comment=c", ".tag=7"});
    ASSERT_EQ(add.size(), 3u);
    EXPECT_EQ(add[0], "!done");
    EXPECT_EQ(add[1].rfind("=ret=*", 0), 0u);
    EXPECT_EQ(add[2], ".tag=7");

    Words row = p.talk({"/ip/address/print", "?address=10.9.9.1/24", ".tag=7"});
    ASSERT_GE(row.size(), 4u);
    EXPECT_EQ(row[0], "!re");
    EXPECT_EQ(row[1].rfind("=.id=*", 0), 0u);
    EXPECT_EQ(row[2], "=address=10.9.9.1/24");  // the menu's first field
    EXPECT_EQ(row.back(), ".tag=7");
    EXPECT_EQ(p.recv(), (Words{"!done", ".tag=7"}));

    EXPECT_EQ(p.talk({"/ip/address/add", "=interface=ether2", "=address=10.9.9.1/24"}),
              (Words{"!trap", "=message=failure: already have such address"}));
    EXPECT_EQ(p.recv(), Words{"!done"});
    EXPECT_EQ(p.talk({"/ip/nosuch/print"}), (Words{"!trap", "=message=no such command prefix"}));
    p.recv();

    // An empty sentence is no command and gets no answer.
    p.sendRaw(std::string(1, '\0'));
    Words count = p.talk({"/ip/address/print", "=count-only="});
    EXPECT_EQ(count, (Words{"!done", "=ret=1"}));
}

// A client that writes each word in a segment of its own, with Nagle's algorithm on, sends a
// word only once the one before is acknowledged: the server acknowledges at once, not after
// the delayed-acknowledgement timer, also when it answers nothing until the sentence ends.
TEST_F(ApiServer, WordByWordClientsAreAcknowledgedAtOnce) {
    TestAPIServer srv(*r);
    std::string err;
    int fd = dialTCP(srv.addr(), after(5s), err);
    ASSERT_GE(fd, 0) << err;
    RawPeer p(fd);
    int off = 0;
    ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off), 0);
    auto wordByWord = [&](const Words& words) {
        for (const auto& w : words) p.sendRaw(encodeLen(w.size()) + w);
        p.sendRaw(std::string(1, '\0'));
    };
    wordByWord({"/login", "=name=admin", "=password="});
    EXPECT_EQ(p.recv(), Words{"!done"});
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) {
        const std::string tag = ".tag=" + std::to_string(i);
        wordByWord({"/system/identity/print", "=.proplist=name", tag});
        EXPECT_EQ(p.recv(), (Words{"!re", "=name=MikroTik", tag}));
        EXPECT_EQ(p.recv(), (Words{"!done", tag}));
    }
    // Held by delayed acknowledgements, each sentence would wait 40 ms or more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(ApiServer, StreamingCommandsAndCancel) {
    TestAPIServer srv(*r);
    RawPeer p(srv.addr());
    p.talk({"/login", "=name=admin"});
    p.send({"/ip/address/listen", ".tag=a"});
    p.send({"/ip/address/listen", ".tag=a"});  // a second one under the same tag
    p.send({"/interface/listen"});             // untagged
    // The reading loop is free while they run: another command answers at once.
    EXPECT_EQ(p.talk({"/system/identity/get", "=value-name=name"}),
              (Words{"!done", "=ret=MikroTik"}));
    // A listen sees changes from the moment its task has subscribed.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(r->mu);
        return r->watchers.size() == 3;
    }));

    auto dial = dialAPI(srv.addr(), "admin", "", false);
    ASSERT_TRUE(dial);
    Args a{{"interface", "ether3"}, {"address", "10.1.1.1/24"}};
    ASSERT_TRUE(dial->Exec("/ip/address/add", &a).ok());
    for (int i = 0; i < 2; ++i) {
        Words row = p.recv();
        ASSERT_FALSE(row.empty()) << p.err();
        EXPECT_EQ(row[0], "!re");
        EXPECT_NE(std::find(row.begin(), row.end(), "=address=10.1.1.1/24"), row.end());
        EXPECT_EQ(row.back(), ".tag=a");
    }

    // Both listens tagged a stop; the cancel's own done carries its own tag.
    p.send({"/cancel", "=tag=a", ".tag=b"});
    std::vector<Words> got;
    for (int i = 0; i < 5; ++i) got.push_back(p.recv());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got,
              (std::vector<Words>{{"!done", ".tag=a"},
                                  {"!done", ".tag=a"},
                                  {"!done", ".tag=b"},
                                  {"!trap", "=category=2", "=message=interrupted", ".tag=a"},
                                  {"!trap", "=category=2", "=message=interrupted", ".tag=a"}}));
    // A cancel without a tag reaches the untagged one.
    p.send({"/cancel"});
    got.clear();
    for (int i = 0; i < 3; ++i) got.push_back(p.recv());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<Words>{
                       {"!done"}, {"!done"}, {"!trap", "=category=2", "=message=interrupted"}}));
}

TEST(ApiStreaming, WhichCommandsRunInTheirOwnTask) {
    struct Case {
        std::string cmd;
        Args attrs;
        bool streams;
    } cases[] = {
        {"/ip/address/listen", {}, true},
        {"/ip/address/listen/", {}, true},
        {"/interface/monitor-traffic", {{"interface", "ether1"}}, true},
        {"/interface/monitor-traffic", {{"interface", "ether1"}, {"once", ""}}, false},
        {"/interface/ethernet/monitor", {}, true},
        {"/interface/ethernet/monitor", {{"once", "yes"}}, false},
        {"/ping", {}, true},
        {"/tool/ping", {}, true},
        {"/tool/traceroute", {}, true},
        {"/tool/bandwidth-test", {}, true},
        {"/tool/ping/print", {}, false},
        {"/ip/address/print", {}, false},
        {"/tool/fetch", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isStreaming(c.cmd, c.attrs), c.streams) << c.cmd;
}

TEST(ApiHostOnly, SplitsHostAndPort) {
    struct Case {
        std::string in, host;
    } cases[] = {
        {"10.0.0.1:8728", "10.0.0.1"},
        {"[::1]:8728", "::1"},
        {"::1", "::1"},
        {"host", "host"},
        {"[::1]", "[::1]"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hostOf(c.in), c.host) << c.in;
}

TEST_F(ApiServer, FailuresInsideACommandBecomeTraps) {
    specialCommands["/test/boom"] = [](Router&, Ctx&, Args&, const Emit& emit) -> Out {
        emit(Item{{"a", "1"}});
        throw std::runtime_error("boom");
    };
    TestAPIServer srv(*r);
    RawPeer p(srv.addr());
    p.talk({"/login", "=name=admin"});
    EXPECT_EQ(p.talk({"/test/boom", ".tag=t"}), (Words{"!re", "=a=1", ".tag=t"}));
    EXPECT_EQ(p.recv(), (Words{"!trap", "=message=internal error: boom", ".tag=t"}));
    EXPECT_EQ(p.recv(), (Words{"!done", ".tag=t"}));
    // The connection goes on.
    EXPECT_EQ(p.talk({"/system/identity/get", "=value-name=name"}),
              (Words{"!done", "=ret=MikroTik"}));
    specialCommands.erase("/test/boom");
}

TEST_F(ApiServer, StreamingCommandsPerConnectionAreCapped) {
    TestAPIServer srv(*r);
    RawPeer p(srv.addr());
    p.talk({"/login", "=name=admin"});
    for (int i = 0; i < apiMaxStreaming; ++i)
        p.send({"/interface/listen", ".tag=" + std::to_string(i)});
    EXPECT_EQ(p.talk({"/interface/listen", ".tag=x"}),
              (Words{"!trap", "=message=too many commands", ".tag=x"}));
    EXPECT_EQ(p.recv(), (Words{"!done", ".tag=x"}));
    // Ending the connection stops them all, and nothing follows the last word.
    p.send({"/quit"});
    EXPECT_EQ(p.recv()[0], "!fatal");
    EXPECT_TRUE(p.closedSilently());
}

TEST_F(ApiServer, BadInputEndsTheConnectionSilently) {
    TestAPIServer srv(*r);
    {
        RawPeer p(srv.addr());
        p.talk({"/login", "=name=admin"});
        EXPECT_EQ(rows("/user/active"), 1u);
        p.sendRaw(std::string(1, '\xF8'));
        EXPECT_TRUE(p.closedSilently());
        EXPECT_TRUE(eventually([&] { return rows("/user/active") == 0; }));
    }
    {
        RawPeer p(srv.addr());
        p.sendRaw(encodeLen(apiMaxWord + 1));
        EXPECT_TRUE(p.closedSilently());
    }
    {
        // "/cancel" and "/quit" need no login.
        RawPeer p(srv.addr());
        EXPECT_EQ(p.talk({"/cancel", ".tag=z"}), (Words{"!done", ".tag=z"}));
        EXPECT_EQ(p.talk({"/quit", ".tag=z"}), (Words{"!fatal", "session terminated on request"}));
    }
}

TEST_F(ApiServer, OnlyARunningRouterAnswersAndKicksCloseSessions) {
    TestAPIServer srv(*r);
    RawPeer p(srv.addr());
    p.talk({"/login", "=name=admin"});
    p.send({"/ip/address/listen", ".tag=l"});
    std::vector<std::function<void()>> kicks;
    {
        std::lock_guard<std::mutex> l(r->mu);
        r->state = "booting";
        kicks = r->kickCopies();
    }
    EXPECT_EQ(kicks.size(), 1u);
    for (auto& k : kicks) k();
    // The kicked connection may still flush what its listen answered; then it ends.
    Words w;
    do w = p.recv();
    while (!w.empty());
    EXPECT_EQ(p.err(), "connection closed");
    EXPECT_TRUE(eventually([&] { return rows("/user/active") == 0; }));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(r->mu);
        return r->kickers.empty();
    }));

    // A client that comes while the router boots is told why, as the answer to its login and
    // as the connection's last word, rather than reset in its login.
    RawPeer late(srv.addr());
    EXPECT_EQ(late.talk({"/login", "=name=admin", "=password=", ".tag=7"}),
              (Words{"!trap", "=message=router is not running", ".tag=7"}));
    EXPECT_EQ(late.recv(), (Words{"!fatal", "router is not running"}));
    EXPECT_TRUE(late.closedSilently()) << late.err();
}

// The API's connections as the service manager admits them: over max-sessions they wait and
// log in like any other, and the gate's close shuts the socket.
class GatedAPI {
  public:
    GatedAPI(Router& r, LoginGate& gate, std::chrono::milliseconds limit) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        auto c = std::make_shared<SockStream>(sv_[0]);
        std::weak_ptr<SockStream> weak = c;
        LoginTicketP t = gate.admit(
            [weak] {
                if (auto s = weak.lock()) s->shutdown();
            },
            limit, 1, "", LoginGate::Watch::Now, LoginGate::WhenFull::Tell);
        EXPECT_TRUE(t);
        server_ = std::thread([&r, c, t] {
            handleAPI(r, c, nullptr, "127.0.0.1", t);
            c->close();
        });
    }
    ~GatedAPI() { server_.join(); }
    int client() const { return sv_[1]; }

  private:
    int sv_[2] = {-1, -1};
    std::thread server_;
};

TEST_F(ApiServer, ALoginThatFindsEverySlotTakenIsToldWhy) {
    auto gate = std::make_shared<LoginGate>();
    LoginTicketP first = gate->admit([] {}, 30s, 1);
    ASSERT_TRUE(first && first->loggedIn());
    {
        GatedAPI srv(*r, *gate, 30s);
        RawPeer p(srv.client());
        EXPECT_EQ(p.talk({"/login", "=name=admin", "=password=", ".tag=a"}),
                  (Words{"!trap", "=message=too many sessions", ".tag=a"}));
        EXPECT_EQ(p.recv(), (Words{"!fatal", "too many sessions"}));
        EXPECT_TRUE(p.closedSilently()) << p.err();
    }
    EXPECT_EQ(rows("/user/active"), 0u);
    gate->close();
}

TEST_F(ApiServer, NoLoginInTimeIsToldWhy) {
    auto gate = std::make_shared<LoginGate>();
    {
        // Long enough that the connection has set up its own close before the gate calls it.
        GatedAPI srv(*r, *gate, 2s);
        RawPeer p(srv.client());
        EXPECT_EQ(p.recv(), (Words{"!fatal", "login timeout"})) << p.err();
        EXPECT_TRUE(p.closedSilently()) << p.err();
    }
    gate->close();
}

TEST_F(ApiServer, ASlowReaderNeverHoldsTheRouterLock) {
    TestAPIServer srv(*r);
    {
        std::lock_guard<std::mutex> l(r->mu);
        r->single("/system/note")->put("note", std::string(1 << 20, 'n'));
    }
    RawPeer p(srv.addr());
    p.talk({"/login", "=name=admin"});
    // Far more than the socket buffers hold, never read: the rows wait in the connection's
    // own queue, not in a write made under the router lock.
    for (int i = 0; i < 100; ++i) p.send({"/system/note/print"});
    auto longest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 50; ++i) {
        {
            auto t0 = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> l(r->mu);
            longest = std::max(longest, std::chrono::steady_clock::now() - t0);
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(longest, 2s);
    auto other = dialAPI(srv.addr(), "admin", "", false);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->Exec("/system/identity/print").ok());
}

TEST_F(ApiServer, OutputBeyondTheQueueEndsTheConnection) {
    specialCommands["/test/flood"] = [](Router&, Ctx&, Args&, const Emit& emit) -> Out {
        Item big{{"x", std::string(1 << 20, 'f')}};
        for (int i = 0; i < 100; ++i) emit(big);
        return Out();
    };
    TestAPIServer srv(*r);
    RawPeer p(srv.addr());
    p.talk({"/login", "=name=admin"});
    p.send({"/test/flood"});  // and never read
    EXPECT_TRUE(eventually([&] { return rows("/user/active") == 0; }));
    specialCommands.erase("/test/flood");
}

TEST_F(ApiServer, OurClientOverTLS) {
    SSL_CTX* ctx = throwawayTLS();
    {
        TestAPIServer srv(*r, ctx);
        APIResult why;
        auto c = dialAPI(srv.addr(), "admin", "", true, &why);
        ASSERT_TRUE(c) << why.message();
        APIResult res = c->Exec("/interface/print", nullptr, {"?name=ether1"});
        ASSERT_TRUE(res.ok()) << res.message();
        ASSERT_EQ(res.rows.size(), 1u);
        EXPECT_EQ(res.rows[0].get("name"), "ether1");
        {
            std::lock_guard<std::mutex> l(r->mu);
            EXPECT_EQ(r->T["/user/active"].Items.at(0)->get("via"), "api-ssl");
        }
        EXPECT_FALSE(dialAPI(srv.addr(), "admin", "", false, &why));  // plain talk to TLS
    }
    SSL_CTX_free(ctx);
}

// A real client library, as users drive the router: plain and over TLS.
TEST_F(ApiServer, LibrouterosScript) {
    if (std::system("/usr/bin/python3 -c 'import librouteros' 2>/dev/null") != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with librouteros";
    SSL_CTX* ctx = throwawayTLS();
    for (SSL_CTX* tls : {static_cast<SSL_CTX*>(nullptr), ctx}) {
        TestAPIServer srv(*r, tls);
        std::string cmd = "/usr/bin/python3 " NELVAR_SOURCE_DIR "/tests/proto/api_librouteros.py " +
                          std::to_string(srv.port()) + (tls ? " tls" : "") + " 2>&1";
        int rc = 0;
        std::string out = testing::commandOutput(cmd, rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out, "ok\n");
    }
    SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace nelvar
