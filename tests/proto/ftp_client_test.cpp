// The FTP client against the router's own FTP server, and against scripted servers for the
// replies the router never gives.
#include "proto/ftp_client.h"

#include <gtest/gtest.h>

#include <map>

#include "config/factory_router.h"
#include "proto/ftp_test_server.h"
#include "proto/stored_file.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;

// Drives the FTP client end to end over local sockets, in two ways. Tests on this fixture store
// files in a factory router, start a server over it, dial, and check listings, transfers, tree
// walks and size limits against what was stored. The remaining tests dial a scripted server whose
// canned replies force refusals, odd passive addresses and oversized greetings. In both, calls
// report failure as text, and an empty string means success, while a failed dial gives a null
// client and fills err.
class FtpClient : public ::testing::Test {
  protected:
    void SetUp() override {
        r = factoryRouter("rb4011", false);
        std::lock_guard<std::mutex> l(r->mu);
        r->byName("/user", "admin")->put("password", "pw");
        r->state = "running";
    }
    void put(const std::string& name, const std::string& data) {
        testing::storeFile(*r, name, data);
    }
    std::unique_ptr<Router> r;
};

TEST_F(FtpClient, AgainstTheRouter) {
    testing::TestFTPServer srv(*r);
    std::string err;
    EXPECT_FALSE(ftpDial(srv.addr(), "admin", "wrong", err));
    EXPECT_EQ(err, "ftp login failed: Login incorrect");

    auto c = ftpDial(srv.addr(), "admin", "pw", err);
    ASSERT_TRUE(c) << err;
    int code;
    std::string text;
    EXPECT_EQ(c->cmd("FEAT", code, text), "");
    EXPECT_EQ(code, 211);
    // The reply spans several lines; the client drops the code from the first and last and joins
    // them with newlines, keeping the leading blanks of the lines between.
    EXPECT_EQ(text, "Features:\n PASV\n EPSV\n SIZE\n MDTM\n UTF8\nEnd");

    put("two  blanks.txt", "x");
    std::vector<ftpEntry> list;
    ASSERT_EQ(c->List("/", list), "");
    std::map<std::string, std::pair<bool, int64_t>> got;
    for (const auto& e : list) got[e.Name] = {e.Dir, e.Size};
    EXPECT_EQ(got["hotspot"], std::make_pair(true, int64_t{0}));
    // Runs of blanks in a name read as one, as in any parsed listing.
    EXPECT_EQ(got["two blanks.txt"], std::make_pair(false, int64_t{1}));

    std::string none;
    std::string up = "uploaded";
    EXPECT_EQ(c->transfer("STOR up/file.txt", &up, none), "");
    // An empty string is still an upload, since the pointer is not null; a null pointer marks the
    // download direction. A zero-byte file must therefore survive the round trip.
    std::string empty;
    EXPECT_EQ(c->transfer("STOR up/empty.txt", &empty, none), "");
    std::string down;
    EXPECT_EQ(c->transfer("RETR up/file.txt", nullptr, down), "");
    EXPECT_EQ(down, "uploaded");
    // down still holds "uploaded" here, so the empty result also shows that old content is not
    // kept or appended to.
    EXPECT_EQ(c->transfer("RETR up/empty.txt", nullptr, down), "");
    EXPECT_EQ(down, "");
    EXPECT_EQ(c->transfer("RETR nosuch", nullptr, down), "No such file");
    c->Close();
}

TEST_F(FtpClient, FetchTreeBudgetAndDepth) {
    // Eight folders deep: the start and the six below it are walked, no deeper.
    std::string path = "deep";
    // Each level stores one 10-byte file and then descends: f0 lies in deep, f1 in deep/d0, and f8
    // eight folders down.
    for (int level = 0; level <= 8; level++) {
        put(path + "/f" + std::to_string(level) + ".txt", std::string(10, 'a'));
        path += "/d" + std::to_string(level);
    }
    testing::TestFTPServer srv(*r);
    std::string err;
    auto c = ftpDial(srv.addr(), "admin", "pw", err);
    ASSERT_TRUE(c) << err;
    std::vector<std::string> got;
    auto collect = [&](const std::string& p, const std::string& bytes) {
        got.push_back(p + ":" + std::to_string(bytes.size()));
    };
    // Seven folders are walked, giving 7 x 10 = 70 bytes, which just fits. f7 and f8 lie too deep
    // to count, otherwise the walk would end with a budget error.
    EXPECT_EQ(c->fetchTree("deep", 70, collect), "");
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0], "deep/f0.txt:10");
    EXPECT_EQ(got[6], "deep/d0/d1/d2/d3/d4/d5/f6.txt:10");

    // Exactly the budget is handed over; one byte more stops the walk at that file.
    got.clear();
    // Six files use 60 bytes and the seventh would bring the total to 70, over 69, so it is not
    // passed to collect.
    EXPECT_EQ(c->fetchTree("deep", 69, collect), "stopped after 69B");
    EXPECT_EQ(got.size(), 6u);
    c->Close();
}

TEST_F(FtpClient, DownloadOverTheLimitIsNotHandedOn) {
    // One byte over the limit is the smallest file that must be refused.
    put("huge.bin", std::string(ftpMaxDownload + 1, 'h'));
    testing::TestFTPServer srv(*r);
    std::string err;
    auto c = ftpDial(srv.addr(), "admin", "pw", err);
    ASSERT_TRUE(c) << err;
    std::string down = "stale";
    EXPECT_EQ(c->transfer("RETR huge.bin", nullptr, down), "transfer failed: larger than 64.0MiB");
    EXPECT_EQ(down, "");
    // The control connection still answers afterwards.
    int code;
    std::string text;
    // If a late reply from the broken-off transfer were left unread, it would be taken as the
    // answer to NOOP and the code would not be 200.
    EXPECT_EQ(c->cmd("NOOP", code, text), "");
    EXPECT_EQ(code, 200);
    c->Close();
}

// A server that answers the control connection from a script: one reply per line read,
// after the greeting; a data port that sends "data".
class ScriptedServer {
  public:
    ScriptedServer(std::string greeting, std::map<std::string, std::string> replies)
        : greeting_(std::move(greeting)), replies_(std::move(replies)) {
        std::string err;
        port_ = testing::freePorts(2);
        ln_ = Listener::open("127.0.0.1", port_, err);
        data_ = Listener::open("127.0.0.1", port_ + 1, err);
        // Started last, because serve() uses both listeners. They are opened before the
        // constructor returns, so a test can dial at once.
        t_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        // The listeners are closed before the join so that serve() is not left waiting in accept()
        // when no client comes.
        ln_->close();
        data_->close();
        t_.join();
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    // Command lines in order of arrival, without their line ends, appended by the server thread.
    std::vector<std::string> seen;

  private:
    int dataPort() const { return port_ + 1; }
    void serve() {
        // One control connection is served per instance; a second dial would get no greeting.
        int fd = ln_->accept();
        if (fd < 0) return;
        SockStream s(fd);
        s.writeAll(greeting_ + "\r\n", after(5s));
        std::string in, err;
        char b[512];
        for (long n; (n = s.read(b, sizeof b, after(5s), err)) > 0;) {
            in.append(b, static_cast<size_t>(n));
            // A read may bring part of a line or several lines, so complete ones are taken off the
            // front and the rest waits for the next read.
            for (size_t nl; (nl = in.find("\r\n")) != std::string::npos;) {
                std::string line = in.substr(0, nl);
                in.erase(0, nl + 2);
                seen.push_back(line);
                // A command without arguments has no blank; find then gives npos and substr keeps
                // the whole line, as with EPSV.
                std::string verb = line.substr(0, line.find(' '));
                auto it = replies_.find(verb);
                std::string reply = it == replies_.end() ? "500 no" : it->second;
                // PASV sends the port as two numbers, high byte first: port 50001 becomes
                // "195,81", as 195 x 256 + 81 = 50001.
                if (size_t at = reply.find("%P"); at != std::string::npos)
                    reply.replace(
                        at, 2,
                        std::to_string(dataPort() / 256) + "," + std::to_string(dataPort() % 256));
                s.writeAll(reply + "\r\n", after(5s));
                // Only a scripted RETR opens the data side. A refused one must skip it, or
                // accept() would wait for a connection the client has no reason to make.
                if (verb == "RETR" && it != replies_.end()) {
                    int d = data_->accept();
                    testing::writeAll(d, "data");
                    s.writeAll("226 done\r\n", after(5s));
                }
            }
        }
    }
    std::string greeting_;
    std::map<std::string, std::string> replies_;
    int port_;
    std::shared_ptr<Listener> ln_, data_;
    std::thread t_;
};

TEST(FtpClientReplies, GreetingAndPassiveForms) {
    std::string err;
    {
        ScriptedServer s("421 Too many users", {});
        EXPECT_FALSE(ftpDial(s.addr(), "u", "p", err));
        EXPECT_EQ(err, "421 Too many users");
    }
    {
        // No password asked and EPSV refused: PASV, whose address is not the one dialled.
        ScriptedServer s("220 hi", {{"USER", "230 welcome"},
                                    {"PASV", "227 Entering Passive Mode (10,9,8,7,%P)"},
                                    {"RETR", "150 here"},
                                    {"QUIT", "221 bye"}});
        auto c = ftpDial(s.addr(), "u", "p", err);
        ASSERT_TRUE(c) << err;
        std::string down;
        // The data arrives only if the client keeps the dialled host and takes just the port from
        // the PASV reply, since nothing here listens on 10.9.8.7.
        EXPECT_EQ(c->transfer("RETR x", nullptr, down), "");
        EXPECT_EQ(down, "data");
        c->Close();
        EXPECT_EQ(s.seen,
                  (std::vector<std::string>{"USER u", "TYPE I", "EPSV", "PASV", "RETR x", "QUIT"}));
    }
    {
        ScriptedServer s("220 hi", {{"USER", "331 pw"},
                                    {"PASS", "230 in"},
                                    {"PASV", "227 Entering Passive Mode (1,2,3)"}});
        auto c = ftpDial(s.addr(), "u", "p", err);
        ASSERT_TRUE(c) << err;
        std::string down;
        // Three numbers cannot hold the four address parts and two port parts that a PASV reply
        // needs.
        EXPECT_EQ(c->transfer("RETR x", nullptr, down), "bad PASV reply");
    }
    {
        ScriptedServer s("220 hi", {{"USER", "230 in"}});
        auto c = ftpDial(s.addr(), "u", "p", err);
        ASSERT_TRUE(c) << err;
        std::string down;
        // EPSV and PASV both get "500 no"; the error carries the text without the code.
        EXPECT_EQ(c->transfer("RETR x", nullptr, down), "passive mode refused: no");
    }
}

TEST(FtpClientReplies, LongRepliesEndTheConnection) {
    std::string err;
    // Builds one multi-line reply: "220-" marks lines that continue and "220 " the last one, whose
    // line end the server adds.
    auto greeting = [](size_t lines, size_t width) {
        std::string g;
        for (size_t i = 0; i < lines; i++) g += "220-" + std::string(width, 'g') + "\r\n";
        return g + "220 ready";
    };
    struct Case {
        size_t lines, width;
        bool ok;
    };
    // The cases are a modest greeting, one with too many short lines, and one with too many bytes.
    // Dividing by 1000 rounds down by less than one line, so two extra lines always pass the byte
    // limit.
    for (const Case& c : {Case{20, 80, true}, Case{ftpMaxReplyLines + 5, 10, false},
                          Case{ftpMaxReplyBytes / 1000 + 2, 1000, false}}) {
        SCOPED_TRACE(c.lines);
        ScriptedServer s(greeting(c.lines, c.width), {{"USER", "230 in"}, {"QUIT", "221 bye"}});
        auto client = ftpDial(s.addr(), "u", "p", err);
        EXPECT_EQ(bool(client), c.ok) << err;
        if (!c.ok) {
            EXPECT_NE(err.find("reply too long"), std::string::npos) << err;
        }
        if (client) client->Close();
    }
}
}  // namespace
}  // namespace nelvar
