// The FTP server over loopback TCP, seen from a raw control connection: exact replies,
// data connections, the file store behind them.
#include "proto/ftp_server.h"

#include <gtest/gtest.h>

#include <chrono>

#include "config/factory_router.h"
#include "core/schema.h"
#include "core/upload_hold.h"
#include "proto/ftp_test_server.h"
#include "proto/stored_file.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;
using testing::connectLocal;
using testing::RawFTP;
using testing::readAll;
using testing::TestFTPServer;

// Runs the FTP service in the test's own process against a factory router and checks three things
// for each command: the reply text, the bytes on the data connection and the router's tables. A
// test prepares files and rows, starts a server on the router, reads the greeting and logs in
// before it sends commands. Commands travel over one control connection, while every passive
// transfer opens a second socket first. Session threads change the same router as the test reads,
// so direct access to its tables takes r->mu, in a scope that ends before the next exchange with
// the server.
class FtpServer : public ::testing::Test {
  protected:
    void SetUp() override {
        r = factoryRouter("rb4011", false);
        std::lock_guard<std::mutex> l(r->mu);
        r->byName("/user", "admin")->put("password", "");
        r->state = "running";
    }
    // Tells three cases apart: no value when the name is absent, "<dir>" for a folder, and
    // otherwise the content, which may be the empty string.
    std::optional<std::string> file(const std::string& name) {
        return testing::storedFile(*r, name);
    }
    void put(const std::string& name, const std::string& data) {
        testing::storeFile(*r, name, data);
    }
    // Takes r->mu itself, and std::mutex is not recursive, so a caller must not hold the lock
    // already.
    size_t rows(const std::string& store) {
        std::lock_guard<std::mutex> l(r->mu);
        return r->T[store].Items.size();
    }
    // STOR over a passive connection: the 150 and the final reply.
    std::string stor(RawFTP& c, const std::string& name, const std::string& data) {
        // The data socket connects before STOR is sent, and the 150 is read before any data goes
        // out. The second reply is due only once the upload's end has been seen. Use this only
        // where a 150 is expected: after an immediate refusal, line() would wait up to 20 s for a
        // second reply. Tests of such refusals call talk() directly.
        int port = c.pasv();
        int d = connectLocal(port);
        std::string opening = c.talk("STOR " + name);
        testing::writeAll(d, data);
        return opening + " / " + c.line();
    }
    std::string retr(RawFTP& c, const std::string& cmd, std::string* replies = nullptr) {
        int d = connectLocal(c.pasv());
        std::string opening = c.talk(cmd);
        // The data is drained to its end before the final reply is read; a large transfer would
        // otherwise stall with the server blocked on writing and the test waiting for its 226.
        std::string data = readAll(d);
        std::string done = c.line();
        if (replies) *replies = opening + " / " + done;
        return data;
    }

    // Owned by the fixture and so outlives the TestFTPServer local to each test, which keeps only
    // a reference to it.
    std::unique_ptr<Router> r;
};

TEST_F(FtpServer, BeforeLogin) {
    TestFTPServer srv(*r);
    RawFTP c(srv.port());
    EXPECT_EQ(c.line(), "220 MikroTik FTP server (MikroTik 7.18.2) ready");
    EXPECT_EQ(c.talk("syst"), "215 UNIX Type: L8");
    c.send("Feat");
    std::string feat;
    // The reply to FEAT spans several lines, so talk() would leave the rest queued and shift every
    // later answer. An empty line also ends the loop, because line() returns "" when the
    // connection is gone.
    for (std::string l; (l = c.line()) != "211 End" && !l.empty();) feat += l + "|";
    EXPECT_EQ(feat, "211-Features:| PASV| EPSV| SIZE| MDTM| UTF8|");
    EXPECT_EQ(c.talk("opts UTF8 ON"), "200 OK");
    EXPECT_EQ(c.talk("AUTH TLS"), "502 TLS is not supported");
    EXPECT_EQ(c.talk("LIST"), "530 Please login with USER and PASS.");
    // Before login an unknown command gets the same 530 as a known one; the 502 for it appears
    // only after login.
    EXPECT_EQ(c.talk("BOGUS"), "530 Please login with USER and PASS.");

    EXPECT_EQ(c.talk("USER admin"), "331 Password required for admin");
    // The clock starts before PASS is sent, so a slow machine can only lengthen the measured time
    // and never break the 500 ms lower bound.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.talk("PASS wrong"), "530 Login incorrect");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(rows("/user/active"), 0u);
    // The empty argument matches the empty password set in SetUp. The failed attempt keeps the
    // user name, so no second USER is needed.
    EXPECT_EQ(c.talk("PASS "), "230 User admin logged in");
    EXPECT_EQ(rows("/user/active"), 1u);
    EXPECT_EQ(c.talk("BOGUS"), "502 Command not implemented");
    // A new USER ends the login until PASS succeeds again.
    EXPECT_EQ(c.talk("USER admin"), "331 Password required for admin");
    EXPECT_EQ(rows("/user/active"), 0u);
    EXPECT_EQ(c.talk("LIST"), "530 Please login with USER and PASS.");
    EXPECT_EQ(c.talk("QUIT"), "221 Goodbye");
    EXPECT_EQ(c.line(), "");

    // A line without end is not collected for ever.
    RawFTP flood(srv.port());
    // Takes the greeting off the queue, so that the "" expected below means the long line got no
    // reply.
    flood.line();
    flood.send(std::string(100000, 'A'));
    EXPECT_EQ(flood.line(), "");
}

TEST_F(FtpServer, NoGreetingWhileBooting) {
    {
        std::lock_guard<std::mutex> l(r->mu);
        r->state = "booting";
    }
    TestFTPServer srv(*r);
    RawFTP c(srv.port());
    EXPECT_EQ(c.line(), "");
}

TEST_F(FtpServer, Folders) {
    TestFTPServer srv(*r);
    RawFTP c(srv.port());
    c.line();
    ASSERT_TRUE(c.login());
    struct Step {
        const char* cmd;
        const char* reply;
    } steps[] = {
        {"PWD", "257 \"/\" is current directory"},
        {"CWD ..", "250 CWD command successful"},
        {"PWD", "257 \"/\" is current directory"},
        {"CWD hotspot", "250 CWD command successful"},
        {"XPWD", "257 \"/hotspot\" is current directory"},
        {"CWD login.html", "550 No such directory"},
        {"CWD ..", "250 CWD command successful"},
        {"PWD", "257 \"/\" is current directory"},
        {"CWD hotspot", "250 CWD command successful"},
        {"CWD /", "250 CWD command successful"},
        {"PWD", "257 \"/\" is current directory"},
        {"SIZE hotspot/login.html", "213 2080"},
        {"SIZE hotspot", "550 No such file"},
        {"MDTM nosuch", "550 No such file"},
        {"MKD a/b", "257 \"/a/b\" created"},
        {"MKD a/b", "257 \"/a/b\" created"},
        {"MKD hotspot/login.html/x", "550 Cannot create directory"},
        {"RNFR a", "350 Ready for RNTO"},
        {"RNTO hotspot", "550 Rename failed"},
        {"RNTO a/b/c", "550 Rename failed"},
        {"RNTO c", "250 Renamed"},
        {"CWD c/b", "250 CWD command successful"},
        {"CDUP", "250 CDUP command successful"},
        {"PWD", "257 \"/c\" is current directory"},
        {"DELE /c", "250 Deleted"},
        {"DELE /c", "550 No such file or directory"},
        {"RETR /hotspot/login.html", "425 use PASV or PORT first"},
        {"PORT 10,0,0,1,4,1", "501 Bad PORT"},
        {"PORT 127,0,0,1,4", "501 Bad PORT"},
        {"PORT 127,0,0,1,4,1,7", "501 Bad PORT"},
        // A byte out of range or no number names no port: it would wrap, or read as 0.
        {"PORT 127,0,0,1,300,1", "501 Bad PORT"},
        {"PORT 127,0,0,1,4,256", "501 Bad PORT"},
        {"PORT 127,0,0,1,-1,1", "501 Bad PORT"},
        {"PORT 127,0,0,1,x,1", "501 Bad PORT"},
        {"PORT 127,0,0,1,,1", "501 Bad PORT"},
        {"PORT 127,0,0,1,0004,1", "501 Bad PORT"},
        {"PORT 127,0,0,1,0,0", "501 Bad PORT"},
        {"PORT 383,0,0,1,4,1", "501 Bad PORT"},
        {"PORT 127,0,0,1,4,1", "200 PORT command successful"},
        {"PORT 127,0,0,1,255,255", "200 PORT command successful"},
    };
    // The steps share one session and build on each other, so their order matters. RNFR a stays
    // pending through two refused RNTO commands, which is why RNTO c still works. In PORT the last
    // two numbers form the port: 4,1 is 4 * 256 + 1 = 1025 and 255,255 is 65535, while 0,0 would
    // be port 0 and is refused. The address 10,0,0,1 is refused because the client is 127.0.0.1.
    for (const Step& s : steps) EXPECT_EQ(c.talk(s.cmd), s.reply) << s.cmd;
    // DELE on a folder takes its contents with it, even though it was the session's current
    // directory.
    EXPECT_FALSE(file("c/b"));
    EXPECT_FALSE(file("c"));
    EXPECT_EQ(file("hotspot"), "<dir>");
}

TEST_F(FtpServer, ListingsAndDownloads) {
    put("docs/a.txt", "alpha");
    // The explicit length is needed because the data starts with a zero byte, at which a plain C
    // string would end.
    put("docs/sub/b.bin", std::string("\0\1\2", 3));
    {
        std::lock_guard<std::mutex> l(r->mu);
        // A fixed time makes the expected replies exact: the same digits come back as
        // 20250311115904.
        r->byName("/file", "docs/a.txt")->put("last-modified", "2025-03-11 11:59:04");
    }
    TestFTPServer srv(*r);
    RawFTP c(srv.port());
    c.line();
    ASSERT_TRUE(c.login());
    std::string replies;
    EXPECT_EQ(retr(c, "NLST docs", &replies), "a.txt\r\nsub\r\n");
    EXPECT_EQ(replies, "150 Opening data connection / 226 Transfer complete");
    std::string mlsd = retr(c, "MLSD docs");
    // Only the first entry is compared, since the one for sub carries a time the test does not
    // set.
    EXPECT_EQ(mlsd.substr(0, mlsd.find("\r\n")), "type=file;size=5;modify=20250311115904; a.txt");
    EXPECT_EQ(c.talk("CWD docs"), "250 CWD command successful");
    // The option is not taken for a path: the current folder is listed.
    std::string list = retr(c, "LIST -la");
    EXPECT_EQ(list.substr(0, list.find("\r\n")),
              "-rw-rw-rw- 1 owner group            5 Mar 11 11:59 a.txt");
    EXPECT_EQ(c.talk("MDTM a.txt"), "213 20250311115904");
    EXPECT_EQ(c.talk("SIZE sub/b.bin"), "213 3");
    EXPECT_EQ(retr(c, "RETR sub/b.bin", &replies), std::string("\0\1\2", 3));
    EXPECT_EQ(
        replies,
        "150 Opening BINARY mode data connection for b.bin (3 bytes) / 226 Transfer complete");
    // One PASV serves one transfer.
    EXPECT_EQ(c.talk("RETR a.txt"), "425 use PASV or PORT first");
    // No PASV is pending here, yet the answer is 550 and not 425: the name is checked before the
    // data connection.
    EXPECT_EQ(c.talk("RETR sub"), "550 No such file");
    EXPECT_EQ(c.talk("MKD empty"), "257 \"/docs/empty\" created");
    EXPECT_EQ(retr(c, "LIST empty", &replies), "");
    EXPECT_EQ(replies, "150 Opening data connection / 226 Transfer complete");
}

TEST_F(FtpServer, Uploads) {
    put("big.bin", "old");
    TestFTPServer srv(*r);
    RawFTP c(srv.port());
    c.line();
    ASSERT_TRUE(c.login());
    std::string limit(ftpMaxUpload, 'x');
    EXPECT_EQ(stor(c, "exact.bin", limit), "150 Opening data connection / 226 Transfer complete");
    EXPECT_EQ(file("exact.bin")->size(), ftpMaxUpload);
    // One byte over the limit fails after the 150, and the earlier content of big.bin must
    // survive.
    EXPECT_EQ(stor(c, "big.bin", limit + "y"),
              "150 Opening data connection / 552 Transfer failed or file too large (32 MB limit)");
    EXPECT_EQ(file("big.bin"), "old");
    // Parent references never climb out of the store, and missing folders are made.
    EXPECT_EQ(stor(c, "../../x/y/z.txt", "z"),
              "150 Opening data connection / 226 Transfer complete");
    EXPECT_EQ(file("x/y/z.txt"), "z");
    EXPECT_EQ(file("x/y"), "<dir>");
    // Done by hand because stor() sends only STOR. The two new bytes follow the existing "z",
    // giving "zzz".
    int port = c.pasv();
    int d = testing::connectLocal(port);
    EXPECT_EQ(c.talk("APPE x/y/z.txt"), "150 Opening data connection");
    testing::writeAll(d, "zz");
    EXPECT_EQ(c.line(), "226 Transfer complete");
    EXPECT_EQ(file("x/y/z.txt"), "zzz");
    EXPECT_EQ(stor(c, "new.txt", ""), "150 Opening data connection / 226 Transfer complete");
    // An empty upload still creates a file: the value is present and empty, not missing.
    EXPECT_EQ(file("new.txt"), "");
    // A file never replaces a folder, and the root is no file name.
    EXPECT_EQ(c.talk("STOR hotspot"), "553 Bad file name");
    EXPECT_EQ(c.talk("STOR /"), "553 Bad file name");
    std::lock_guard<std::mutex> l(r->mu);
    bool logged = false;
    for (const auto& it : r->T["/log"].Items)
        logged = logged || it->get("message") == "file x/y/z.txt uploaded via ftp by admin";
    EXPECT_TRUE(logged);
}

// A download that does not reach its client ends with 426, not "Transfer complete".
TEST_F(FtpServer, ADownloadThatDoesNotCompleteEndsWith426) {
    // 8 MiB against the 1024 bytes read below, so that the server still has data to send when the
    // client closes.
    put("big.bin", std::string(8u << 20, 'b'));
    TestFTPServer srv(*r);
    RawFTP c(srv.port());
    c.line();
    ASSERT_TRUE(c.login());
    int d = connectLocal(c.pasv());
    EXPECT_EQ(c.talk("RETR big.bin").substr(0, 4), "150 ");
    char some[1024];
    // Waiting for the first bytes makes sure the transfer has begun before the socket closes.
    ASSERT_GT(::read(d, some, sizeof some), 0);
    ::close(d);  // with the rest unread: the router's next writes fail
    EXPECT_EQ(c.line(), "426 Connection closed; transfer aborted");
    EXPECT_EQ(c.talk("NOOP"), "200 NOOP ok") << "the session goes on";
}

// Uploads share one bound of memory: one that finds no room is refused as one to try again
// later, before its data or once it outgrows its first share, and stores nothing.
TEST_F(FtpServer, UploadsPastTheMemoryForUploadsAreRefused) {
    TestFTPServer srv(*r);
    RawFTP c(srv.port());
    c.line();
    ASSERT_TRUE(c.login());
    const std::string busy = "452 Too many uploads in progress; try again later";
    {
        // The server runs in this process, so memory held here counts against its uploads too,
        // until the end of the block.
        UploadHold others;
        ASSERT_TRUE(others.raise(kUploadMemory));
        EXPECT_EQ(c.talk("STOR full.bin"), busy) << "no data connection is waited for";
    }
    {
        UploadHold others;
        // Leaves room for exactly the peak of a 1 MiB file. The 1 MiB upload fits; the 3 MiB one
        // gets its 150, outgrows the room as data arrives and ends with 452.
        ASSERT_TRUE(others.raise(kUploadMemory - filePeak(1u << 20)));
        EXPECT_EQ(stor(c, "small.bin", std::string(1u << 20, 's')),
                  "150 Opening data connection / 226 Transfer complete");
        EXPECT_EQ(stor(c, "large.bin", std::string(3u << 20, 'l')),
                  "150 Opening data connection / " + busy);
        EXPECT_FALSE(file("large.bin"));
    }
    // Finished and refused uploads alike must have given back their share; otherwise the count
    // would creep up until every upload was refused.
    EXPECT_EQ(uploadsHeld(), 0u);
    EXPECT_EQ(stor(c, "large.bin", std::string(3u << 20, 'l')),
              "150 Opening data connection / 226 Transfer complete");
    EXPECT_EQ(file("large.bin")->size(), 3u << 20);
}

TEST_F(FtpServer, PassiveConnectionOnlyFromTheClient) {
    put("secret.txt", "mine");
    TestFTPServer srv(*r);
    RawFTP c(srv.port());
    c.line();
    ASSERT_TRUE(c.login());
    int port = c.pasv();
    // Another host reaches the port first: it gets nothing, and the client's transfer works.
    int intruder = testing::connectFrom("127.0.0.2", port);
    // The connection itself succeeds, so the refusal has to come from a check of the peer's
    // address when the server picks a data connection.
    ASSERT_GE(intruder, 0);
    int d = connectLocal(port);
    EXPECT_EQ(c.talk("RETR secret.txt"),
              "150 Opening BINARY mode data connection for secret.txt (4 bytes)");
    EXPECT_EQ(readAll(d), "mine");
    EXPECT_EQ(c.line(), "226 Transfer complete");
    EXPECT_EQ(readAll(intruder), "");
}

TEST_F(FtpServer, ReadOnlyUserCannotChangeFiles) {
    {
        std::lock_guard<std::mutex> l(r->mu);
        // Files may be read over FTP, not changed.
        ASSERT_FALSE(
            r->addItem(*menuAt("/user/group"), {{"name", "files"}, {"policy", "ftp,read"}}, true)
                .err);
        ASSERT_FALSE(r->addItem(*menuAt("/user"),
                                {{"name", "ro"}, {"password", "p"}, {"group", "files"}}, true)
                         .err);
    }
    TestFTPServer srv(*r);
    RawFTP c(srv.port());
    c.line();
    c.talk("USER ro");
    ASSERT_EQ(c.talk("PASS p"), "230 User ro logged in");
    // The permission check comes first: no PASV was sent, yet the reply is 550 and not 425.
    EXPECT_EQ(c.talk("STOR a.txt"), "550 not enough permissions (9)");
    EXPECT_EQ(c.talk("DELE hotspot"), "550 not enough permissions (9)");
    EXPECT_EQ(c.talk("MKD a"), "550 not enough permissions (9)");
    EXPECT_EQ(file("hotspot"), "<dir>");
    // Reading is still allowed, and the listing shows that neither a.txt nor the folder a was
    // made.
    EXPECT_EQ(retr(c, "NLST"), "skins\r\npub\r\nhotspot\r\n");
}

TEST(FtpListLine, Forms) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so 125 and 2 stand for March 2025.
    t.tm_year = 2025 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 1;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    struct Case {
        const char* verb;
        bool dir;
        const char* size;
        const char* want;
    } cases[] = {
        {"LIST", false, "1234", "-rw-rw-rw- 1 owner group         1234 Mar  1 09:05 my file.txt"},
        {"LIST", true, "0", "drwxrwxrwx 1 owner group            0 Mar  1 09:05 my file.txt"},
        {"MLSD", false, "1234", "type=file;size=1234;modify=20250301090507; my file.txt"},
        {"MLSD", true, "0", "type=dir;size=0;modify=20250301090507; my file.txt"},
        {"NLST", false, "1234", "my file.txt"},
    };
    // The single-digit day shows the padding: LIST writes "Mar  1" with a space, MLSD "0301" with
    // a zero. LIST drops the seconds and right-aligns the size, so 1234 and 0 end in the same
    // column.
    for (const Case& c : cases)
        EXPECT_EQ(ftpListLine(c.verb, "my file.txt", c.dir, c.size, t), c.want) << c.verb;
}

}  // namespace
}  // namespace nelvar
