// /file/read and /certificate/import in scripts, and the PEM reading under the import.
#include "core/files.h"
#include "core/textenc.h"
#include "interp_fixture.h"
#include "script/fetch_fixture.h"
#include "script/ros_files.h"
#include "script/ros_pem.h"

namespace nelvar {
namespace {

using testing::makeCert;

TEST(PemBlocks, OnlyWholeBlocksInOrder) {
    const auto a = makeCert("a", "", false), b = makeCert("b", "", false);
    const std::string broken =
        "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n"
        "-----END CERTIFICATE-----\n";
    const std::string unended = "-----BEGIN CERTIFICATE-----\nAAAA\n";
    const std::string encrypted =
        "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
        "DEK-Info: AES-128-CBC,00\n\nAAAA\n-----END RSA PRIVATE KEY-----\n";
    auto types = [](const std::string& text) {
        std::vector<std::string> out;
        for (const auto& blk : pemBlocks(text)) out.push_back(blk.type);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(types(a.key + "between\n" + a.cert), (V{"PRIVATE KEY", "CERTIFICATE"}));
    EXPECT_EQ(types(broken + a.cert), (V{"CERTIFICATE"}));
    EXPECT_EQ(types(a.cert + unended), (V{"CERTIFICATE"}));
    EXPECT_EQ(types(unended + b.cert), (V{"CERTIFICATE"}));
    std::string manyUnended;
    for (int i = 0; i < 20000; i++) manyUnended += unended;
    EXPECT_EQ(types(manyUnended + a.cert + manyUnended), (V{"CERTIFICATE"}));
    EXPECT_EQ(types(encrypted), (V{"RSA PRIVATE KEY"}));
    EXPECT_EQ(types("x -----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), V{});
    EXPECT_EQ(types("-----BEGIN A-----\nAAAA\n-----END B-----\n"), V{});
    EXPECT_EQ(types(""), V{});

    // A block that cannot stand on its own does not hide the one that follows it.
    auto blocks = pemBlocks(unended + b.cert);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(pemEncode("CERTIFICATE", blocks[0].der), b.cert);
    certInfo info;
    ASSERT_TRUE(parseCert(blocks[0].der, info));
    EXPECT_EQ(info.commonName, "b");
    EXPECT_FALSE(info.authority);
    EXPECT_EQ(info.fingerprint.size(), 64u);
    EXPECT_FALSE(parseCert(blocks[0].der + "x", info));
    EXPECT_FALSE(parseCert("junk", info));
}

TEST(FileRead, WholeNumbersHeldToTheirRange) {
    struct Case {
        std::string in;
        int64_t want;
    } cases[] = {{"0", 0},
                 {"42", 42},
                 {"+7", 7},
                 {"-3", -3},
                 {"007", 7},
                 {"99999999999999999999", INT64_MAX},
                 {"-99999999999999999999", INT64_MIN},
                 {"-9223372036854775808", INT64_MIN},
                 {"1k", 0},
                 {"0x10", 0},
                 {"", 0},
                 {"-", 0},
                 {" 1", 0}};
    for (const auto& c : cases) EXPECT_EQ(clampedInt(c.in), c.want) << c.in;
}

class FileTools : public InterpTest {
  protected:
    FileTools() {
        std::lock_guard<std::mutex> l(r.mu);
        r.putFile(Ctx::program("test"), "hello.txt", "hello world\n");
        r.putFile(Ctx::program("test"), "big.bin", std::string(40000, 'b'));
        r.ensureDir(Ctx::program("test"), "dir");
    }
    // data and offset of a read, as "data|offset".
    std::string read(const std::string& args) {
        return run(":local r [/file read " + args +
                   "]; :put (($r->\"data\") . \"|\" . ($r->\"offset\"))");
    }
    void store(const std::string& name, const std::string& content) {
        std::lock_guard<std::mutex> l(r.mu);
        r.putFile(Ctx::program("test"), name, content);
    }
    std::vector<Item> certs() {
        std::lock_guard<std::mutex> l(r.mu);
        std::vector<Item> out;
        for (const auto& row : r.table("/certificate").Items) out.push_back(*row);
        return out;
    }
};

TEST_F(FileTools, ReadGivesAChunk) {
    struct Case {
        std::string args, want;
    } cases[] = {
        {"file=hello.txt chunk-size=3", "hel|0\n"},
        {"file=hello.txt offset=6 chunk-size=5", "world|6\n"},
        {"file=hello.txt", "hello world\r\n|0\n"},  // :put ends lines as a terminal does
        {"file=hello.txt offset=12", "|12\n"},
        {"file=hello.txt offset=100", "|12\n"},
        {"file=hello.txt offset=99999999999999999999", "|12\n"},
        {"file=hello.txt offset=-5 chunk-size=3", "hel|0\n"},
        {"file=hello.txt chunk-size=-1", "|0\n"},
        {"file=hello.txt chunk-size=abc", "|0\n"},
        {"file=\"/hello.txt\" chunk-size=2 as-value", "he|0\n"},
        {"file=\"\\\\hello.txt\" chunk-size=2", "he|0\n"},
        {"file=dir", "|0\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.args), c.want) << c.args;
    EXPECT_EQ(run(":put [:len ([/file read file=big.bin chunk-size=100000]->\"data\")]"),
              "32768\n");
    EXPECT_EQ(run(":put ([/file rea file=hello.txt chunk-size=3]->\"data\")"), "hel\n");
    EXPECT_EQ(run("/file read file=missing"), "ERR failure: no such file (line 1 column 1)");
    EXPECT_EQ(run("/file read"), "ERR failure: no such file (line 1 column 1)");
    // Reading prints nothing, even as a statement of its own.
    EXPECT_EQ(run("/file read file=hello.txt"), "");
}

TEST_F(FileTools, ImportMakesOneRowPerNewCertificate) {
    const auto ca = makeCert("Test CA", "", true), leaf = makeCert("", "IP:127.0.0.1", false);
    store("certs/two.pem", leaf.key + ca.cert + "junk\n" + leaf.cert);
    const std::string report =
        "     certificates-imported: 2\n     private-keys-imported: 0\n"
        "            files-imported: 1\n       decryption-failures: 0\n"
        "  keys-with-no-certificate: 0\n";
    EXPECT_EQ(run("/certificate import file-name=certs/two.pem passphrase=x"), report);
    auto rows = certs();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].get("name"), "two_0");
    EXPECT_EQ(rows[0].get("common-name"), "Test CA");
    EXPECT_EQ(rows[0].get("authority"), "true");
    EXPECT_EQ(rows[0].get("trusted"), "true");
    EXPECT_EQ(rows[0].get("_pem"), ca.cert);
    EXPECT_EQ(rows[0].get("fingerprint").size(), 64u);
    EXPECT_EQ(rows[0].get("invalid-before").size(), 19u);
    EXPECT_EQ(rows[1].get("name"), "two_1");
    EXPECT_EQ(rows[1].get("common-name"), "two_1");
    EXPECT_EQ(rows[1].get("authority"), "false");
    {
        std::lock_guard<std::mutex> l(r.mu);
        EXPECT_TRUE(r.dirty);
    }

    // The same certificates again, and a new one under a name already taken: nothing.
    const std::string none = "     certificates-imported: 0\n" + report.substr(30);
    EXPECT_EQ(run("/certificate import file-name=certs/two.pem"), none);
    store("two.crt", makeCert("new", "", false).cert);
    EXPECT_EQ(run("/certificate import file-name=two.crt"), none);
    EXPECT_EQ(certs().size(), 2u);

    store("other.pem", makeCert("x", "", false).cert);
    EXPECT_EQ(run(":put [:typeof [/certificate import file-name=other.pem trusted=no]]"),
              "nothing\n");
    EXPECT_EQ(certs().back().get("trusted"), "false");
    store("third.pem", makeCert("y", "", false).cert);
    run("/certificate import file-name=third.pem trusted=false");
    EXPECT_EQ(certs().back().get("trusted"), "true");

    EXPECT_EQ(run("/certificate import file-name=missing.pem"),
              "ERR failure: no such file (line 1 column 1)");
}

TEST_F(FileTools, ReadOnlyUsersReadButDoNotImport) {
    store("c.pem", makeCert("c", "", false).cert);
    put("/user/group", {{"name", "ro"}, {"policy", "read,test"}});
    put("/user", {{"name", "ro"}, {"group", "ro"}});
    cli.who = Identity{"ro"};
    EXPECT_EQ(read("file=hello.txt chunk-size=5"), "hello|0\n");
    EXPECT_EQ(run("/certificate import file-name=c.pem"),
              "ERR not enough permissions (9) (line 1 column 1)");
    EXPECT_TRUE(certs().empty());
}

// The API and REST reach the import through the engine: the same rows, the summary as one
// reply, and a failure as an error rather than a silent done.
TEST_F(FileTools, ImportOverTheEngine) {
    store("e.pem", makeCert("e", "", false).cert + makeCert("f", "", false).cert);
    put("/user/group", {{"name", "ro"}, {"policy", "read,api"}});
    put("/user", {{"name", "ro"}, {"group", "ro"}});
    auto exec = [&](const std::string& user, Args args, std::vector<Item>* replies) {
        Ctx ctx = Ctx::forUser(user, "api");
        return r.Exec("/certificate/import", std::move(args), {}, ctx, [&](const Item& it) {
            if (replies) replies->push_back(it);
        });
    };
    EXPECT_EQ(exec("ro", {{"file-name", "e.pem"}}, nullptr).err,
              Err(trap("not enough permissions (9)")));
    EXPECT_TRUE(certs().empty());
    EXPECT_EQ(exec("admin", {{"file-name", "missing.pem"}}, nullptr).err,
              Err(trap("failure: no such file")));
    EXPECT_EQ(exec("admin", {}, nullptr).err, Err(trap("failure: no such file")));

    std::vector<Item> replies;
    Out out = exec("admin", {{"file-name", "e.pem"}, {"trusted", "no"}}, &replies);
    ASSERT_TRUE(out.ok()) << out.err->Msg;
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].get("certificates-imported"), "2");
    EXPECT_EQ(replies[0].get("files-imported"), "1");
    auto rows = certs();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].get("common-name"), "e");
    EXPECT_EQ(rows[1].get("trusted"), "false");
    replies.clear();
    ASSERT_TRUE(exec("admin", {{"file-name", "e.pem"}}, &replies).ok());
    EXPECT_EQ(replies.at(0).get("certificates-imported"), "0");
}

}  // namespace
}  // namespace nelvar
