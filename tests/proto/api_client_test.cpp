// The API client against a scripted peer that records every sentence it receives.
#include "proto/api_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/net.h"
#include "core/net_fixture.h"
#include "core/stream.h"
#include "proto/api_wire.h"

namespace nelvar {
namespace {

using Words = std::vector<std::string>;

// Answers each sentence with the replies the script gives; an empty list of replies
// closes the connection.
class ScriptedPeer {
  public:
    using Script = std::function<std::vector<Words>(const Words& got, int conn)>;
    // The listener is open before the thread starts, so a test may dial addr() as soon as the
    // constructor returns. Without a listener, acceptLoop ends at once and every dial in the test
    // fails.
    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        std::string err;
        int port = testing::freePorts(1);
        ln_ = Listener::open("127.0.0.1", port, err);
        addr_ = "127.0.0.1:" + std::to_string(port);
        th_ = std::thread([this] { acceptLoop(); });
    }
    // Closing the listener makes the pending accept fail, which ends acceptLoop; joining first
    // would wait forever. A connection still being served ends once its client hangs up or stays
    // quiet for 5 seconds.
    ~ScriptedPeer() {
        if (ln_) ln_->close();
        th_.join();
    }
    const std::string& addr() const { return addr_; }
    // Returns a copy, because the peer's thread may append while the test compares.
    std::vector<Words> received() {
        std::lock_guard<std::mutex> l(m_);
        return got_;
    }
    int connections() {
        std::lock_guard<std::mutex> l(m_);
        return conns_;
    }

  private:
    // Serves one connection at a time: a client that reconnects gets an answer only after its
    // earlier connection has ended here.
    void acceptLoop() {
        for (;;) {
            int fd = ln_ ? ln_->accept() : -1;
            if (fd < 0) return;
            int n;
            {
                std::lock_guard<std::mutex> l(m_);
                // Connections count from 1. The local copy lets the script be called below without
                // holding the lock.
                n = ++conns_;
            }
            SockStream s(fd);
            WireReader rd(
                [&](char* b, size_t k, std::string& e) {
                    return s.read(b, k, after(std::chrono::seconds(5)), e);
                },
                4096);
            Words w;
            // readSentence returns an empty string on success, so a hang-up, a malformed sentence
            // or the 5-second timeout ends this connection and the loop goes back to accept.
            while (readSentence(rd, w).empty()) {
                {
                    // Recorded before the reply goes out, so a client that has its answer finds
                    // its sentence in received().
                    std::lock_guard<std::mutex> l(m_);
                    got_.push_back(w);
                }
                auto replies = script_(w, n);
                if (replies.empty()) break;
                // Write errors are ignored: when the client hangs up in the middle of a long
                // reply, the next read fails and ends the connection.
                for (const auto& r : replies)
                    s.writeAll(encodeSentence(r), after(std::chrono::seconds(5)));
            }
        }
    }

    Script script_;
    std::shared_ptr<Listener> ln_;
    std::string addr_;
    std::thread th_;
    // Guards got_ and conns_, which both threads use; the other members are set before the thread
    // starts.
    std::mutex m_;
    std::vector<Words> got_;
    int conns_ = 0;
};

bool isLogin(const Words& w) { return !w.empty() && w[0] == "/login"; }

TEST(ApiClient, PlainLoginSendsOneSentence) {
    ScriptedPeer peer([](const Words&, int) { return std::vector<Words>{{"!done"}}; });
    auto c = dialAPI(peer.addr(), "admin", "pw", false);
    ASSERT_TRUE(c);
    EXPECT_EQ(peer.received(), (std::vector<Words>{{"/login", "=name=admin", "=password=pw"}}));
}

// Tries =ret= values of 32, 31 and 33 characters. Only the first counts as a challenge and brings
// a second login sentence; with the others the login is already complete.
TEST(ApiClient, ChallengeOnlyForA32CharacterResult) {
    const std::string chal = "0102030405060708090a0b0c0d0e0f10";
    for (std::string ret : {chal, chal.substr(1), chal + "1"}) {
        ScriptedPeer peer([&](const Words& w, int) {
            // The sentence with the password gets the result under test; the one with =response=
            // falls through to a plain done.
            if (w.size() == 3 && w[2].rfind("=password=", 0) == 0)
                return std::vector<Words>{{"!done", "=ret=" + ret}};
            return std::vector<Words>{{"!done"}};
        });
        ASSERT_TRUE(dialAPI(peer.addr(), "admin", "pw", false)) << ret;
        auto got = peer.received();
        if (ret.size() != 32) {
            EXPECT_EQ(got.size(), 1u) << ret;
            continue;
        }
        ASSERT_EQ(got.size(), 2u);
        std::string raw;
        // The response is computed over the 16 raw bytes, not over their hex text: "0a" becomes
        // the single byte 10.
        for (size_t i = 0; i < 32; i += 2)
            raw.push_back(static_cast<char>(std::stoi(chal.substr(i, 2), nullptr, 16)));
        EXPECT_EQ(got[1],
                  (Words{"/login", "=name=admin", "=response=" + challengeResponse("pw", raw)}));
    }
}

TEST(ApiClient, RepliesTrapsAndUnknownWords) {
    ScriptedPeer peer([](const Words& w, int) -> std::vector<Words> {
        if (isLogin(w)) return {{"!done"}};
        // A row, a trap and a done in one answer: the result keeps the row beside the trap.
        if (w[0] == "/ip/address/add")
            return {{"!re", "=a=1"},
                    {"!trap", "=message=failure: already have such address"},
                    {"!done"}};
        // Words that are not attributes (.tag=x, junk) are dropped and !empty adds no row. An
        // empty value stays as a field, and only the first "=" after the name splits, so "=x=a=b"
        // gives x the value "a=b".
        return {{"!re", "=.id=*1", "=name=ether1", "=comment=", ".tag=x", "junk"},
                {"!empty"},
                {"!re", "=.id=*2", "=x=a=b"},
                {"!done", "=ret=2"}};
    });
    auto c = dialAPI(peer.addr(), "admin", "", false);
    ASSERT_TRUE(c);
    Args attrs{{"address", "1.1.1.1/24"}};
    APIResult t = c->Exec("/ip/address/add", &attrs);
    ASSERT_TRUE(t.trap);
    EXPECT_EQ(t.trap->Msg, "failure: already have such address");
    EXPECT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(peer.connections(), 1);  // a refusal is no reason to reconnect

    APIResult p = c->Exec("/interface/print", nullptr, {"?type=ether", ".proplist=name"});
    ASSERT_TRUE(p.ok()) << p.message();
    ASSERT_EQ(p.rows.size(), 2u);
    EXPECT_EQ(p.rows[0], (Item{{".id", "*1"}, {"name", "ether1"}, {"comment", ""}}));
    EXPECT_EQ(p.rows[1].get("x"), "a=b");
    EXPECT_EQ(p.ret, "2");
    EXPECT_EQ(peer.received().back(), (Words{"/interface/print", "?type=ether", ".proplist=name"}));
    // Index 0 is the login, so the first command is at 1.
    EXPECT_EQ(peer.received()[1], (Words{"/ip/address/add", "=address=1.1.1.1/24"}));
}

TEST(ApiClient, FatalAndClosedConnectionsReconnectOnce) {
    ScriptedPeer peer([](const Words& w, int conn) -> std::vector<Words> {
        if (isLogin(w)) return {{"!done"}};
        // Only the first connection is ended this way, so the repeated command succeeds on the
        // second one.
        if (conn == 1) return {{"!fatal", "session", "terminated", "on", "request"}};
        return {{"!re", "=name=x"}, {"!done"}};
    });
    auto c = dialAPI(peer.addr(), "admin", "", false);
    ASSERT_TRUE(c);
    APIResult r = c->Exec("/system/identity/print");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(peer.connections(), 2);

    // After an explicit Close, the next Exec dials and logs in again by itself, which makes the
    // third connection.
    c->Close();
    r = c->Exec("/system/identity/print");
    EXPECT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(peer.connections(), 3);
}

// A refused login is reported in why.trap, any other failure in why.error.
TEST(ApiClient, FailuresOfDialAndLogin) {
    ScriptedPeer peer([](const Words&, int) -> std::vector<Words> {
        return {{"!trap", "=message=invalid user name or password (6)"}, {"!done"}};
    });
    APIResult why;
    EXPECT_FALSE(dialAPI(peer.addr(), "admin", "bad", false, &why));
    ASSERT_TRUE(why.trap);
    EXPECT_EQ(why.trap->Msg, "invalid user name or password (6)");

    ScriptedPeer fatal([](const Words&, int) -> std::vector<Words> {
        return {{"!fatal", "session terminated on request"}};
    });
    EXPECT_FALSE(dialAPI(fatal.addr(), "admin", "", false, &why));
    // The same why still held the trap of the refused login, so this also shows that a new dial
    // clears it.
    EXPECT_FALSE(why.trap);
    EXPECT_EQ(why.error, "session terminated on request");

    // A port nobody listens on, and an address without a port.
    int free = testing::freePorts(1);
    EXPECT_FALSE(dialAPI("127.0.0.1:" + std::to_string(free), "a", "", false, &why));
    EXPECT_FALSE(why.error.empty());
    EXPECT_FALSE(dialAPI("127.0.0.1", "a", "", false, &why));
    EXPECT_NE(why.error.find("missing port"), std::string::npos);
}

TEST(ApiClient, RepliesPastTheBoundEndTheExchange) {
    const std::string big(1u << 20, 'b');
    ScriptedPeer peer([&](const Words& w, int) -> std::vector<Words> {
        if (isLogin(w)) return {{"!done"}};
        std::vector<Words> out;
        // One row past the row bound for /many. For /large, each row carries 1 MiB, and one more
        // than the whole MiB in the byte bound always exceeds it. Any other command gets exactly
        // the permitted number of rows, which must still be accepted.
        if (w[0] == "/many")
            out.assign(apiClientMaxRows + 1, Words{"!re", "=n=1"});
        else if (w[0] == "/large")
            out.assign((apiClientMaxBytes >> 20) + 1, Words{"!re", "=n=" + big});
        else
            out.assign(apiClientMaxRows, Words{"!re", "=n=1"});
        out.push_back({"!done"});
        return out;
    });
    auto c = dialAPI(peer.addr(), "admin", "", false);
    ASSERT_TRUE(c);
    for (const char* cmd : {"/many", "/large"}) {
        SCOPED_TRACE(cmd);
        // Read anew for each command, since the /fits of the round before may have opened another
        // connection.
        const int conns = peer.connections();
        APIResult r = c->Exec(cmd);
        EXPECT_NE(r.error.find("reply too large"), std::string::npos) << r.message();
        EXPECT_TRUE(r.rows.empty());
        // Not sent again: a second try would only bring the same flood.
        EXPECT_EQ(peer.connections(), conns);
        // The cut connection is not read as the next command's answer.
        APIResult next = c->Exec("/fits");
        EXPECT_TRUE(next.ok()) << next.message();
        EXPECT_EQ(next.rows.size(), apiClientMaxRows);
    }
}
}  // namespace
}  // namespace nelvar
