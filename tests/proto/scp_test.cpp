// SCP over a scripted channel: the records a peer sends, the bytes the server answers, and
// the file store behind them.
#include "proto/scp.h"

#include <gtest/gtest.h>

#include "cli/ssh.h"
#include "config/factory_router.h"
#include "core/upload_hold.h"
#include "proto/stored_file.h"

namespace nelvar {
namespace {

// A channel whose client side is a script: everything the client will send is there from
// the start, and what the server writes is collected.
class ScriptChannel : public SSHStream {
  public:
    explicit ScriptChannel(std::string in) : in_(std::move(in)) {}
    long read(char* buf, size_t n, int) override {
        size_t k = std::min(n, in_.size() - at_);
        in_.copy(buf, k, at_);
        at_ += k;
        return static_cast<long>(k);
    }
    void write(std::string_view b) override { out.append(b); }
    void writeErr(std::string_view b) override { err.append(b); }
    std::string out, err;

  private:
    std::string in_;
    size_t at_ = 0;
};

class Scp : public ::testing::Test {
  protected:
    void SetUp() override {
        r = factoryRouter("rb4011", false);
        std::lock_guard<std::mutex> l(r->mu);
        r->state = "running";
    }
    int run(const std::string& command, const std::string& in, std::string* out = nullptr) {
        ScriptChannel ch(in);
        int rc = serveSCP(*r, Identity{"admin"}, "10.0.0.9", ch, command);
        if (out) *out = ch.out + (ch.err.empty() ? "" : "|err:" + ch.err);
        return rc;
    }
    std::optional<std::string> file(const std::string& name) {
        return testing::storedFile(*r, name);
    }
    void put(const std::string& name, const std::string& data) {
        testing::storeFile(*r, name, data);
    }
    std::unique_ptr<Router> r;
};

TEST(ScpRecord, Parsing) {
    struct Case {
        const char* line;
        bool ok;
        int64_t size;
        const char* name;
    } cases[] = {
        {"C0644 12 a.txt", true, 12, "a.txt"},
        {"C0644 0 name with  blanks", true, 0, "name with  blanks"},
        {"D0755 0 dir", true, 0, "dir"},
        {"C0644 -5 a", true, -1, "a"},
        {"C0644 12x a", true, -1, "a"},
        {"C0644 12", false, -1, ""},
        {"C0644", false, -1, ""},
    };
    for (const Case& c : cases) {
        SCPRecord rec = parseSCPRecord(c.line);
        EXPECT_EQ(rec.ok, c.ok) << c.line;
        EXPECT_EQ(rec.size, c.size) << c.line;
        EXPECT_EQ(rec.name, c.name) << c.line;
    }
}

TEST_F(Scp, Upload) {
    std::string out;
    const std::string ok(1, '\0');
    // A path that names no folder renames the single file into its parent.
    EXPECT_EQ(run("scp -t hotspot/new.html", "C0644 3 ignored.html\nabc" + ok, &out), 0);
    EXPECT_EQ(out, ok + ok + ok);
    EXPECT_EQ(file("hotspot/new.html"), "abc");
    // An existing folder keeps the names; folder parts of a name are dropped.
    EXPECT_EQ(run("scp -r -t /hotspot", "T1 0 1 0\nC0644 1 ../../evil.txt\nx" + ok), 0);
    EXPECT_EQ(file("hotspot/evil.txt"), "x");
    // A folder record under a new name, with its tree.
    EXPECT_EQ(run("scp -r -t tree",
                  "D0755 0 src\nC0644 1 a\n1" + ok + "D0755 0 sub\nC0644 1 b\n2" + ok + "E\nE\n"),
              0);
    EXPECT_EQ(file("tree"), "<dir>");
    EXPECT_EQ(file("tree/a"), "1");
    EXPECT_EQ(file("tree/sub/b"), "2");
    // To the root.
    EXPECT_EQ(run("scp -t /", "C0644 1 top.txt\nt" + ok), 0);
    EXPECT_EQ(file("top.txt"), "t");
    std::lock_guard<std::mutex> l(r->mu);
    bool logged = false;
    for (const auto& it : r->T["/log"].Items)
        logged = logged || it->get("message") ==
                               "file hotspot/new.html uploaded by admin via scp from 10.0.0.9";
    EXPECT_TRUE(logged);
}

TEST_F(Scp, UploadErrors) {
    const std::string ok(1, '\0');
    struct Case {
        std::string in;
        std::string reply;
    } cases[] = {
        {"C0644 33554433 big\n", "scp: file too large\n"},
        {"C0644 many big\n", "scp: file too large\n"},
        {"C0644 1\n", "scp: bad file record\n"},
        {"D0755\n", "scp: bad directory record\n"},
        {"X what\n", "scp: unexpected record\n"},
        {std::string(1, '\0') + "\n", "scp: unexpected record\n"},
        // A name that cleans to nothing names the folder itself.
        {"C0644 1 ..\nx", "scp: bad file record\n"},
        {"C0644 1 .\nx", "scp: bad file record\n"},
        // A file never replaces a folder.
        {"C0644 1 hotspot\nx", "scp: hotspot is a folder\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(run("scp -t /", c.in, &out), 1) << c.in;
        EXPECT_EQ(out, ok + "\x02" + c.reply) << c.in;
    }
    EXPECT_EQ(file("hotspot"), "<dir>");
    // Exactly the limit is taken.
    std::string limit(scpMaxFile, 'z');
    EXPECT_EQ(run("scp -t /", "C0644 33554432 max.bin\n" + limit + ok), 0);
    EXPECT_EQ(file("max.bin")->size(), static_cast<size_t>(scpMaxFile));
    // The peer's own error, and a channel closed between records.
    EXPECT_EQ(run("scp -t /", "\x02oops\n"), 1);
    EXPECT_EQ(run("scp -t /", ""), 0);
    std::string out;
    EXPECT_EQ(run("scp /x", "", &out), 1);
    EXPECT_EQ(out, "|err:scp: use -t or -f\n");
}

// A file takes its share of the memory for uploads before the peer sends a byte of it.
TEST_F(Scp, UploadsPastTheMemoryForUploadsAreRefused) {
    const std::string ok(1, '\0');
    UploadHold others;
    ASSERT_TRUE(others.raise(kUploadMemory - filePeak(100)));
    std::string out;
    EXPECT_EQ(run("scp -t /", "C0644 101 a.bin\n" + std::string(101, 'a') + ok, &out), 1);
    EXPECT_EQ(out, ok + "\x02scp: too many uploads in progress; try again later\n");
    EXPECT_FALSE(file("a.bin"));
    EXPECT_EQ(run("scp -t /", "C0644 100 a.bin\n" + std::string(100, 'a') + ok), 0);
    EXPECT_EQ(file("a.bin"), std::string(100, 'a'));
}

TEST_F(Scp, Download) {
    put("pages/b.html", "bb");
    put("pages/a.css", "a");
    put("pages/sub/c.js", "c");
    const std::string ok(1, '\0');
    std::string out;
    // Acknowledgements for every record and every file's data.
    EXPECT_EQ(run("scp -r -f pages", std::string(20, '\0'), &out), 0);
    EXPECT_EQ(out, "D0755 0 pages\nC0644 1 a.css\na" + ok + "C0644 2 b.html\nbb" + ok +
                       "D0755 0 sub\nC0644 1 c.js\nc" + ok + "E\nE\n");
    EXPECT_EQ(run("scp -f /pages/sub/c.js", std::string(3, '\0'), &out), 0);
    EXPECT_EQ(out, "C0644 1 c.js\nc" + ok);
    EXPECT_EQ(run("scp -f nosuch", ok, &out), 1);
    EXPECT_EQ(out, "\x02scp: nosuch: no such file or directory\n");
    // A refused acknowledgement ends the transfer.
    EXPECT_EQ(run("scp -f pages", ok + "\x01", &out), 1);
    EXPECT_EQ(out, "D0755 0 pages\n");
}

}  // namespace
}  // namespace nelvar
