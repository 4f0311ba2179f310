/*
 * Exercises how a Router's configuration goes to disk and comes back: the text of config.json, the
 * large file contents stored beside it under names derived from their bytes, and the list of
 * contents spared from sweeping. Most tests fill a Router, save it into a temporary folder and
 * load a second Router from there, so the two share nothing but the files. Rows changed directly
 * are written only after markDirty, while putFile is followed by a save without it. The last tests
 * check the JSON, base64 and UTF-16 encoders against tables of inputs and expected bytes.
 */
#include "core/persist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/clock.h"
#include "core/files.h"
#include "core/jsonout.h"
#include "core/router.h"
#include "core/saved_contents.h"
#include "core/textenc.h"

namespace nelvar {
namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the X's of tmpl in place and creates the folder. Tests declare it before their
// Routers, so the folder is removed only after those are gone.
struct TempDir {
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "nelvar-persist-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::string path;
};

// A file that cannot be opened reads as an empty string, not as a failure, so tests that care
// about presence check it separately.
std::string readFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

ItemP row(std::initializer_list<std::pair<const std::string, std::string>> kv) {
    return std::make_shared<Item>(kv);
}

// Stores that show every rule of the saved form: sorted paths and keys, escapes, dynamic rows
// left out unless kept, an emptied store, an unsaved store, a path that is no menu.
void fixture(Router& r) {
    r.model.Key = "hap-ax2";
    // Appears in the saved text as lower-case hex with colons, "48:a9:8a:1f:0b:80"; the round trip
    // later checks the byte at index 3, 0x1F.
    const uint8_t mac[6] = {0x48, 0xA9, 0x8A, 0x1F, 0x0B, 0x80};
    std::copy(mac, mac + 6, r.baseMAC);
    r.macSeq = 7;
    r.T["/system/identity"].assign({row({{"name", "R1"}})});
    // Row *2 is dynamic and has no _keep, so the expected text goes from *1 straight to *3.
    r.T["/ip/address"].assign({
        row({{".id", "*1"},
             {"address", "10.0.0.1/24"},
             {"comment", "<lan> & \"wan\""},
             {"interface", "ether2"}}),
        row({{".id", "*2"}, {"address", "10.9.9.9/24"}, {"dynamic", "true"}}),
        row({{".id", "*3"}, {"_keep", "true"}, {"address", "10.8.8.8/24"}, {"dynamic", "true"}}),
    });
    r.T["/ip/address"].Next = 4;
    // No rows but a Next of 3: the table is still saved, with null items, so that ids given out
    // before it was emptied are not handed out again after a load.
    r.T["/ip/pool"].Next = 3;
    r.T["/log"].assign({row({{".id", "*1"}, {"message", "not saved"}})});
    r.T["/no/such/menu"].assign({row({{"x", "y"}})});
}

const char* kFixtureText = R"({
 "app": "Nelvar 1.4.1",
 "model": "hap-ax2",
 "saved": "SAVED",
 "tables": {
  "/ip/address": {
   "items": [
    {
     ".id": "*1",
     "address": "10.0.0.1/24",
     "comment": "\u003clan\u003e \u0026 \"wan\"",
     "interface": "ether2"
    },
    {
     ".id": "*3",
     "_keep": "true",
     "address": "10.8.8.8/24",
     "dynamic": "true"
    }
   ],
   "next": 4
  },
  "/ip/pool": {
   "items": null,
   "next": 3
  },
  "/system/identity": {
   "items": [
    {
     "name": "R1"
    }
   ],
   "next": 1
  }
 },
 "base_mac": "48:a9:8a:1f:0b:80",
 "mac_seq": 7
})";

// Replaces only a time written in full RFC 3339 form, with Z or a numeric offset. A time in
// another form stays in the text and makes the comparison with "SAVED" fail, so the format is
// tested too.
std::string withoutSavedTime(const std::string& text) {
    static const std::regex saved(
        R"re("saved": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re");
    return std::regex_replace(text, saved, "\"saved\": \"SAVED\"");
}

TEST(ConfigJSON, ExactTextForm) {
    Router r;
    fixture(r);
    // Five hours are enough to change the hour, which is the last part compared below.
    r.clockOff = std::chrono::hours(5);
    std::string text = r.snapshot();
    EXPECT_EQ(withoutSavedTime(text), kFixtureText);
    // The time of writing is the host's, whatever the router clock says.
    std::string host = fmtRFC3339(Clock::now());
    // The 10 skips the characters of "saved": " with its quotes, and the 13 takes the date and
    // hour, as in 2024-01-31T09. Minutes are left out because the two times are taken one after
    // the other.
    EXPECT_EQ(text.substr(text.find("\"saved\": \"") + 10, 13), host.substr(0, 13));
}

TEST(ConfigJSON, RoundTripKeepsTablesIdsAndMacNumbering) {
    Router a;
    fixture(a);
    std::string text = a.snapshot();
    Router b;
    b.model.Key = "hap-ax2";  // the model is chosen at start-up, not by the load
    ASSERT_EQ(b.loadSnapshot(text), "");
    // Saving the loaded Router again and comparing whole texts catches a loss in any saved table,
    // not just in the fields checked one by one below.
    EXPECT_EQ(withoutSavedTime(b.snapshot()), withoutSavedTime(text));
    EXPECT_EQ(b.macSeq, 7);
    EXPECT_EQ(b.baseMAC[3], 0x1F);
    EXPECT_EQ(b.T["/ip/pool"].Next, 3);
    EXPECT_TRUE(b.T["/ip/pool"].Items.empty());
    EXPECT_EQ(b.T.count("/no/such/menu"), 0u);
    // Loading is no change of its own: a start that alters nothing leaves nothing to save.
    EXPECT_FALSE(b.dirty);
}

TEST(ConfigJSON, LoadRefusesBadTextsAndChangesNothing) {
    struct Case {
        std::string text, err;
    };
    const Case cases[] = {
        {R"({"tables": {}})", "empty config"},
        {R"({"model": "rb4011"})", "empty config"},
        {R"({"tables": {"/ip/pool": {"items": [{"name": 5}], "next": 2}}})",
         "config: tables./ip/pool.items[0].name must be a string"},
        {R"({"tables": {"/ip/pool": {"items": null, "next": 1.5}}})",
         "config: tables./ip/pool.next must be a whole number"},
        {R"({"tables": {"/ip/pool": {"items": {}, "next": 1}}})",
         "config: tables./ip/pool.items must be an array"},
        {R"({"mac_seq": "3", "tables": {"/ip/pool": null}})",
         "config: mac_seq must be a whole number"},
        {R"({"tables": {"/ip/pool": {"next": 18446744073709551615}}})",
         "config: tables./ip/pool.next is out of range"},
        {R"({"tables": {"/ip/pool": {"next": 9223372036854775808}}})",
         "config: tables./ip/pool.next is out of range"},
        {R"({"tables": {"/ip/pool": {"next": -9223372036854775809}}})",
         "config: tables./ip/pool.next must be a whole number"},
        {R"({"tables": {"/ip/pool": {"next": 1e2}}})",
         "config: tables./ip/pool.next must be a whole number"},
        // A member named twice, at any depth, in any spelling: which one was meant is unknown.
        {R"({"tables": {"/ip/pool": null}, "tables": {"/ip/pool": null}})",
         "config: the file names \"tables\" twice"},
        {R"({"tables": {"/ip/pool": {"items": [{"name": "a"}]}, "/ip/pool": null}})",
         "config: tables names \"/ip/pool\" twice"},
        {R"({"tables": {"/ip/pool": {"items": null, "next": 2, "next": 3}}})",
         "config: tables./ip/pool names \"next\" twice"},
        {R"({"tables": {"/ip/pool": {"items": [{"name": "a"}, {"name": "b", "n\u0061me": "c"}]}}})",
         "config: tables./ip/pool.items[1] names \"name\" twice"},
        {R"({"tables": {"/ip/pool": {"items": [null, {"comment": "x", "name": "b", "name": null}]}}})",
         "config: tables./ip/pool.items[1] names \"name\" twice"},
        {R"({"extra": [{"x": 1, "y": [{"z": 1, "z": 2}]}], "tables": {"/ip/pool": null}})",
         "config: extra[0].y[0] names \"z\" twice"},
        {R"({"tables": {"/ip/pool": {"items": [{"name": "a"}]}}, "base_mac": 5})",
         "config: base_mac must be a string"},
        {R"([1, 2])", "config: the file must be an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Router r;
        // This row stands for what the Router held before. In the case with base_mac 5 the pool
        // table comes first and is well formed, so nothing may be applied until the whole text has
        // been checked.
        r.T["/ip/pool"].assign({row({{".id", "*1"}, {"name", "keep"}})});
        EXPECT_EQ(r.loadSnapshot(c.text), c.err);
        EXPECT_EQ(r.T["/ip/pool"].Items.size(), 1u);
    }
    Router r;
    // Only a non-empty answer is asked for here.
    EXPECT_NE(r.loadSnapshot("{\"tables\": "), "");  // the parser's own words
}

// Puts the JSON of one table into a whole configuration: poolText("null") gives {"tables":
// {"/ip/pool": null}}.
std::string poolText(const std::string& table) {
    return R"({"tables": {"/ip/pool": )" + table + "}}";
}

// Every way JSON allows to write a file loads as the full parser reads it: escapes, white
// space, nulls and members in any order.
TEST(ConfigJSON, LoadReadsEveryFormOfValidText) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::vector<Item> rows;
        int64_t next;
    };
    // The expected rows show the rules of a load: a null or empty value leaves its key out, a null
    // row becomes an empty Item, members the loader does not know are passed over, and a byte
    // order mark at the start is accepted. A missing, null or negative "next" is worked out from
    // the ids: the highest is *7, so the next is 8; with no ids it is 1. The s suffix on one
    // string keeps the zero byte inside it, where a plain literal would end.
    const Case cases[] = {
        {poolText(R"({"items": [{"name": "q\"b\\s\/ \b\f\n\r\t",
                                 "comment": "\u00e9\u20AC\ud83d\ude00 \u0000."}], "next": 2})"),
         {Item{{"name", "q\"b\\s/ \b\f\n\r\t"},
               {"comment", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \0."s}}},
         2},
        {"\xEF\xBB\xBF\t{ \"tables\" :\r\n{\"/ip/pool\":"
         "{ \"items\" : [ {\"name\":\"caf\xC3\xA9\"} ] } } }\n",
         {Item{{"name", "caf\xC3\xA9"}}},
         1},
        {poolText(R"({"items": [{"name": null, "comment": null, "disabled": "", "ranges": "b"}]})"),
         {Item{{"ranges", "b"}}},
         1},
        {poolText(R"({"items": [null, {"b": "2", "a": "1", ".id": "*7"}], "next": null})"),
         {Item{}, Item{{".id", "*7"}, {"a", "1"}, {"b", "2"}}},
         8},
        {poolText(R"({"next": -3, "items": [{"name": "new"}]})"), {Item{{"name", "new"}}}, 1},
        {poolText("null"), {}, 1},
        {R"({"tables": {"\/ip\/pool": {"items": [{"n\u0061me": "x"}]}}})",
         {Item{{"name", "x"}}},
         1},
        {R"({"tables": {"/ip/route": null, "/ip/pool": {"items": [{"name": "b"}]}}})",
         {Item{{"name", "b"}}},
         1},
        {R"({"extra": [1.5e3, true, false, {"y": null}], "app": null, "mac_seq": -2,
             "tables": {"/ip/pool": {"items": [], "x": "y"}}})",
         {},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Router r;
        ASSERT_EQ(r.loadSnapshot(c.text), "");
        const Table& t = r.T["/ip/pool"];
        ASSERT_EQ(t.Items.size(), c.rows.size());
        // Items are compared whole, so a key that should have been dropped fails the test as well
        // as one that is missing.
        for (size_t i = 0; i < c.rows.size(); i++) EXPECT_EQ(*t.Items[i], c.rows[i]) << i;
        EXPECT_EQ(t.Next, c.next);
    }
}

// Faults that only the parser can name keep its own words.
TEST(ConfigJSON, LoadRefusesMalformedTextsInTheParsersWords) {
    // In order: a low surrogate alone, a high surrogate without its partner, a raw tab inside a
    // string, an overlong UTF-8 sequence, a number with a leading zero, a trailing comma, text
    // after the end, and a comment.
    const std::string cases[] = {
        poolText(R"({"items": [{"name": "\udc00"}]})"),
        poolText(R"({"items": [{"name": "\ud800x"}]})"),
        poolText("{\"items\": [{\"name\": \"a\tb\"}]}"),
        poolText("{\"items\": [{\"name\": \"a\xC0\xAF\"}]}"),
        poolText(R"({"items": [], "next": 012})"),
        poolText(R"({"items": [{"name": "a",}]})"),
        poolText(R"({"items": []})") + " x",
        "/* saved */ " + poolText("null"),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        Router r;
        r.T["/ip/pool"].assign({row({{".id", "*1"}, {"name", "keep"}})});
        // rfind with position 0 tests only the beginning. The rest of the message belongs to the
        // parser and may change with its version.
        EXPECT_EQ(r.loadSnapshot(text).rfind("[json.exception.parse_error.", 0), 0u);
        EXPECT_EQ(r.T["/ip/pool"].Items.size(), 1u);
    }
}

TEST(ConfigJSON, LoadKeepsOwnMacWhenTheFileHasNoneUsableAndGuardsIds) {
    Router r;
    // Values unlike a new Router's, so that keeping them can be told from resetting them. The file
    // offers an unreadable base_mac and a mac_seq of 0, and neither may replace what is here.
    r.macSeq = 4;
    r.baseMAC[5] = 0x42;
    ASSERT_EQ(r.loadSnapshot(R"({"base_mac": "nonsense", "mac_seq": 0, "tables": {
        "/ip/pool": {"items": [{".id": "*9", "name": "p", "comment": ""}]},
        "/elsewhere": {"items": null, "next": 5}}})"),
              "");
    EXPECT_EQ(r.macSeq, 4);
    EXPECT_EQ(r.baseMAC[5], 0x42);
    EXPECT_EQ(r.T.count("/elsewhere"), 0u);
    // A hand-made table without "next" must not give out *9 again.
    EXPECT_EQ(r.T["/ip/pool"].Next, 10);
    // An empty value is dropped on load, so the row has no comment at all rather than a blank one.
    EXPECT_FALSE(r.T["/ip/pool"].Items[0]->has("comment"));
}

TEST(ConfigJSON, SaveWritesOwnerOnlyOnlyWhenChanged) {
    TempDir d;
    Router r;
    r.dataDir = d.path;
    fixture(r);
    std::string file = d.path + "/config.json";
    // The fixture changed the stores directly, which does not set the dirty flag, so this save has
    // nothing to do.
    r.save();
    EXPECT_FALSE(fs::exists(file)) << "nothing changed, nothing written";
    r.markDirty();
    r.save();
    ASSERT_TRUE(fs::exists(file));
    // No temporary may be left beside the finished file.
    EXPECT_FALSE(fs::exists(file + ".tmp"));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The file may be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(withoutSavedTime(readFile(file)), kFixtureText);
    EXPECT_FALSE(r.dirty);

    // A save goes by the dirty flag and does not look at the disk, so a file removed after a clean
    // save stays away until the next marked change.
    fs::remove(file);
    r.save();
    EXPECT_FALSE(fs::exists(file));
    // put on a row does not mark the Router; without the markDirty that follows, R2 would never be
    // written.
    r.T["/system/identity"].Items[0]->put("name", "R2");
    r.markDirty();
    r.save();
    Router back;
    back.dataDir = d.path;
    ASSERT_TRUE(back.load());
    EXPECT_EQ(back.T["/system/identity"].Items[0]->get("name"), "R2");
}

TEST(ConfigJSON, FailedSaveIsReportedOnceAndRetried) {
    TempDir d;
    Router r;
    // The folder does not exist yet, so both saves below fail. The flag must stay set, or the
    // change would be lost once saving works again, and the second failure prints nothing new.
    r.dataDir = d.path + "/missing";
    fixture(r);
    r.markDirty();
    testing::internal::CaptureStdout();
    r.save();
    r.save();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.dirty);
    EXPECT_EQ(out.rfind("  ! config.json could not be saved: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

    fs::create_directory(r.dataDir);
    // No markDirty here: the flag left by the failed saves is what makes this one write.
    r.save();
    EXPECT_FALSE(r.dirty);
    EXPECT_TRUE(fs::exists(r.dataDir + "/config.json"));
}

TEST(ConfigJSON, LoadOfMissingOrUnusableFile) {
    TempDir d;
    Router r;
    r.dataDir = d.path;
    testing::internal::CaptureStdout();
    // A missing file is an ordinary first start: the load returns false and prints nothing, unlike
    // the unusable file below.
    EXPECT_FALSE(r.load());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the load reads the file.
    std::ofstream(d.path + "/config.json") << R"({"tables": {}})";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(r.load());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("  ! config.json unreadable, starting with defaults: empty config\n"
                        "  ! config.json: the original is kept as " +
                            d.path + "/config.json.bad-",
                        0),
              0u)
        << out;
    // The save that follows writes beside the kept copy, never over it.
    EXPECT_FALSE(fs::exists(d.path + "/config.json"));
    // The message ends with the full name of the kept copy and a newline; cutting from the name to
    // the end and dropping the last character leaves the path.
    const std::string kept = out.substr(out.find(d.path + "/config.json.bad-"));
    EXPECT_EQ(readFile(kept.substr(0, kept.size() - 1)), R"({"tables": {}})");
}

TEST(ConfigJSON, InvalidUTF8NeverBreaksTheFile) {
    TempDir d;
    Router r;
    r.dataDir = d.path;
    // \xE9 and \xFF are each invalid here, and each becomes one U+FFFD when saved, so the name
    // comes back changed but readable.
    r.T["/system/identity"].assign({row({{"name", "caf\xE9 \xFF"}})});
    // The length of 7 takes in the final zero byte. \xC3 opens a two-byte sequence that "(" cannot
    // continue, so the content is no UTF-8 and has to be saved as base64 to survive.
    std::string binary = std::string("text\xC3(\x00", 7);
    r.T["/file"].assign({row({{".id", "*1"}, {"name", "notes.txt"}, {"contents", binary}})});
    r.T["/file"].Next = 2;
    r.markDirty();
    r.save();
    std::string text = readFile(d.path + "/config.json");
    // A strict parser accepts the file only if it is valid UTF-8 throughout.
    EXPECT_TRUE(nlohmann::json::accept(text));
    Router back;
    back.dataDir = d.path;
    ASSERT_TRUE(back.load());
    EXPECT_EQ(back.T["/system/identity"].Items[0]->get("name"), "caf\uFFFD \uFFFD");
    // File content keeps every byte: it comes back as base64.
    const Item& f = *back.T["/file"].Items[0];
    EXPECT_FALSE(f.has("contents"));
    EXPECT_EQ(base64Decode(f.get("_b64")), binary);
}

// Bytes that are neither UTF-8 text nor alike from one place to the next.
std::string binaryBytes(size_t n, unsigned seed) {
    // The values run from 0 to 250 and repeat every 251 bytes. With seed 0 they begin 0, 131, 11;
    // 131 is a continuation byte with no lead before it, so the result is no UTF-8. Seeds that
    // differ modulo 251 give different bytes for the same size.
    std::string b(n, '\0');
    for (size_t i = 0; i < n; i++) b[i] = static_cast<char>((i * 131 + seed) % 251);
    return b;
}

// The names in the data folder's content folder, sorted.
std::vector<std::string> contentFiles(const std::string& dataDir) {
    std::vector<std::string> out;
    // With an error code a folder that does not exist gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(contentsDir(dataDir), ec))
        out.push_back(e.path().filename().string());
    // Directory order is unspecified, so names are sorted here and tests sort what they expect in
    // the same way.
    std::sort(out.begin(), out.end());
    return out;
}

// The keys of one saved /file row, in the order config.json lists them.
std::vector<std::string> savedKeys(const std::string& dataDir, size_t row) {
    // The ordered form keeps members as the file lists them; the plain json type would sort them
    // and hide a wrong order.
    auto j = nlohmann::ordered_json::parse(readFile(dataDir + "/config.json"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : j["tables"]["/file"]["items"][row].items()) keys.push_back(k);
    return keys;
}

// The inode and change time of a file: a rewrite, in place or by rename, moves one of them.
std::pair<ino_t, int64_t> identity(const std::string& path) {
    // Zeroed first, so a file that cannot be examined gives inode 0, which the caller checks for
    // before it compares.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// Large file contents live in files of their own beside config.json, which names them: every
// byte comes back in the form the row kept (text, base64, and text that is no UTF-8 as base64
// as before), and a later write reaches the next save, also one that keeps the size.
TEST(ConfigJSON, LargeFileContentsLiveBesideTheConfiguration) {
    TempDir d;
    Router r;
    r.dataDir = d.path;
    // Valid UTF-8 of just over 200 KiB. Together with the binary, the almost plain text below and
    // a small one it covers the forms in which a save stores contents.
    std::string text;
    while (text.size() < (200u << 10)) text += "line \"quoted\"\tand \xC3\xA9\n";
    std::string binary = binaryBytes(300u << 10, 0);
    std::string latin(100u << 10, 'a');
    // One stray byte in 100 KiB of letters is enough to make the content no UTF-8, so it is stored
    // and loaded as bytes, not as text.
    latin[5000] = '\xE9';
    r.T["/file"].assign({
        row({{".id", "*1"}, {"name", "big.txt"}, {"contents", text}, {"size", "1"}}),
        row({{".id", "*2"}, {"_b64", base64Encode(binary)}, {"name", "big.bin"}}),
        row({{".id", "*3"}, {"contents", latin}, {"name", "latin.txt"}}),
        row({{".id", "*4"}, {"contents", "small"}, {"name", "small.txt"}}),
    });
    r.T["/file"].Next = 5;
    // A failed assertion inside leaves only this lambda, not the test that calls it.
    auto saveAndLoad = [&](Router& back) {
        r.markDirty();
        r.save();
        back.dataDir = d.path;
        ASSERT_TRUE(back.load());
    };
    Router back;
    saveAndLoad(back);
    // Over 600 KiB of contents are behind these rows, so a file this small can only hold their
    // names.
    EXPECT_LT(fs::file_size(d.path + "/config.json"), 4096u);
    // The key tells a load which form to restore: _blobtext comes back as contents, _blob as _b64.
    // The small text stays inline under its own key.
    EXPECT_EQ(savedKeys(d.path, 0), (std::vector<std::string>{".id", "_blobtext", "name", "size"}));
    EXPECT_EQ(savedKeys(d.path, 1), (std::vector<std::string>{".id", "_blob", "name"}));
    EXPECT_EQ(savedKeys(d.path, 2), (std::vector<std::string>{".id", "_blob", "name"}));
    EXPECT_EQ(savedKeys(d.path, 3), (std::vector<std::string>{".id", "contents", "name"}));
    // The names come from the bytes themselves, not from their base64 form, so the binary row is
    // looked up by its decoded content.
    auto expected =
        std::vector<std::string>{contentName(text), contentName(binary), contentName(latin)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(contentFiles(d.path), expected);
    struct stat st {};
    ASSERT_EQ(::stat(contentsDir(d.path).c_str(), &st), 0);
    // Only the owner may enter the folder or read a content.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((contentsDir(d.path) + "/" + contentName(binary)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(contentsDir(d.path) + "/" + contentName(binary)), binary);

    const auto& files = back.T["/file"].Items;
    EXPECT_EQ(files[0]->get("contents"), text);
    EXPECT_FALSE(files[0]->has("_b64"));
    // The row was saved with a size of "1"; the load puts the real length of the content in its
    // place.
    EXPECT_EQ(files[0]->get("size"), std::to_string(text.size()));  // its content's, not its own
    EXPECT_EQ(base64Decode(files[1]->get("_b64")), binary);
    EXPECT_FALSE(files[2]->has("contents"));
    EXPECT_EQ(base64Decode(files[2]->get("_b64")), latin);
    EXPECT_EQ(files[3]->get("contents"), "small");
    // The two keys exist in the saved form only and must not show up in a loaded row.
    for (size_t i = 0; i < 4; i++) {
        EXPECT_FALSE(files[i]->has("_blob")) << i;
        EXPECT_FALSE(files[i]->has("_blobtext")) << i;
    }

    // One bit is flipped and the size stays the same, so a save that compared sizes would miss the
    // change. The text below is altered the same way.
    binary[123456] ^= 1;
    setFileBytes(*r.T["/file"].Items[1], binary);
    text[70000] = 'X';
    // setItem answers with something false when it succeeds.
    ASSERT_FALSE(r.setItem(*menuAt("/file"), r.T["/file"].Items[0], {{"contents", text}}, true));
    r.T["/file"].erase(r.T["/file"].Items[2]);  // latin.txt goes
    Router again;
    saveAndLoad(again);
    EXPECT_EQ(base64Decode(again.T["/file"].Items[1]->get("_b64")), binary);
    EXPECT_EQ(again.T["/file"].Items[0]->get("contents"), text);
    expected = {contentName(text), contentName(binary)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(contentFiles(d.path), expected) << "the contents no row uses leave the folder";

    // Content encoded before the lock goes in with its shared buffer; a text file that turns
    // binary keeps none of its text.
    const Ctx prog = Ctx::program("test");
    binary[7] ^= 1;
    FileContent fc = prepareFile("big.bin", binary);
    ASSERT_TRUE(r.putFile(prog, fc).item);
    // This byte makes the text invalid as UTF-8, so putFile has to move the row from contents to
    // _b64 and drop the old text.
    text[5] = '\xff';
    ASSERT_TRUE(r.putFile(prog, "big.txt", text).item);
    Router third;
    saveAndLoad(third);
    EXPECT_EQ(base64Decode(third.T["/file"].Items[1]->get("_b64")), binary);
    EXPECT_FALSE(third.T["/file"].Items[0]->has("contents"));
    EXPECT_EQ(base64Decode(third.T["/file"].Items[0]->get("_b64")), text);
    EXPECT_EQ(third.T["/file"].Items[0]->get("size"), std::to_string(text.size()));
    expected = {contentName(text), contentName(binary)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(contentFiles(d.path), expected);

    // Two rows of the same bytes share one file, which stays while either uses it.
    ASSERT_TRUE(r.putFile(prog, "copy.bin", binary).item);
    r.markDirty();
    r.save();
    // The third row has the bytes of big.bin and so the same content name; the folder gains
    // nothing.
    EXPECT_EQ(contentFiles(d.path), expected);
    r.removeWhere("/file", [](const Item& f) { return f.get("name") == "big.bin"; });
    r.markDirty();
    r.save();
    // big.bin is gone but copy.bin still names the content, so a sweep must look at every row
    // before it removes a file.
    EXPECT_EQ(contentFiles(d.path), expected);
    Router fourth;
    fourth.dataDir = d.path;
    ASSERT_TRUE(fourth.load());
    ASSERT_TRUE(fourth.byName("/file", "copy.bin"));
    EXPECT_EQ(fileBytes(*fourth.byName("/file", "copy.bin")), binary);
}

// A save after a change of a counter alone touches no content file, also the first one after
// a start: the hashes come with the load.
TEST(ConfigJSON, ACounterSavedRewritesNoContent) {
    TempDir d;
    const std::string binary = binaryBytes(1u << 20, 3);
    const std::string file = contentsDir(d.path) + "/" + contentName(binary);
    std::pair<ino_t, int64_t> first;
    {
        Router r;
        r.dataDir = d.path;
        r.T["/ip/hotspot/user"].assign({row({{".id", "*1"}, {"bytes-in", "0"}, {"name", "u"}})});
        ASSERT_TRUE(r.putFile(Ctx::program("test"), "fw.npk", binary).item);
        // No markDirty is called: putFile has already marked the Router.
        r.save();
        first = identity(file);
        // Guards the comparisons below, since two missing files would compare as equal.
        ASSERT_NE(first.first, 0u);
        for (int i = 1; i <= 3; i++) {
            // Leaves time between saves so that a rewrite in place would show a later modification
            // time.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            r.T["/ip/hotspot/user"].Items[0]->put("bytes-in", std::to_string(i * 1000));
            r.markDirty();
            r.save();
            EXPECT_EQ(identity(file), first) << i;
        }
    }
    Router back;
    back.dataDir = d.path;
    ASSERT_TRUE(back.load());
    // The loaded row already carries the name its content is stored under, so the first save after
    // a start can leave the file as it is.
    ASSERT_TRUE(back.T["/file"].Items[0]->shared);
    EXPECT_EQ(back.T["/file"].Items[0]->shared->stored, contentName(binary));
    back.T["/ip/hotspot/user"].Items[0]->put("bytes-in", "5");
    back.markDirty();
    back.save();
    EXPECT_EQ(identity(file), first);
    EXPECT_EQ(nlohmann::json::parse(
                  readFile(d.path + "/config.json"))["tables"]["/file"]["items"][0]["_blob"],
              contentName(binary));
}

// config.json as earlier builds wrote it, with every content inside, loads as before; the
// first save moves the large ones out and they stay across later saves.
TEST(ConfigJSON, InlineContentsOfAnEarlierFileLoadAndMoveOut) {
    TempDir d;
    const std::string binary = binaryBytes(200u << 10, 5);
    std::string text(150u << 10, 'x');
    {
        Router old;
        // snapshot puts the contents inline, while save moves large ones out; writing its text by
        // hand gives a folder in the earlier form.
        old.T["/file"].assign({
            row({{".id", "*1"},
                 {"_b64", base64Encode(binary)},
                 {"name", "a.bin"},
                 {"size", std::to_string(binary.size())}}),
            row({{".id", "*2"}, {"contents", text}, {"name", "b.txt"}}),
        });
        old.T["/file"].Next = 3;
        // The text of a whole configuration with the contents inline is that of every
        // earlier build.
        std::ofstream(d.path + "/config.json", std::ios::binary) << old.snapshot();
    }
    // Makes sure that the content really is inline, or the move checked below would prove nothing.
    ASSERT_NE(readFile(d.path + "/config.json").find(base64Encode(binary)), std::string::npos);
    Router r;
    r.dataDir = d.path;
    ASSERT_TRUE(r.load());
    EXPECT_EQ(fileBytes(*r.byName("/file", "a.bin")), binary);
    EXPECT_EQ(fileBytes(*r.byName("/file", "b.txt")), text);
    r.markDirty();
    r.save();
    EXPECT_LT(fs::file_size(d.path + "/config.json"), 4096u);
    EXPECT_EQ(contentFiles(d.path).size(), 2u);
    // The first pass loads what the move wrote and saves it again; the second shows that this
    // later save, made by a Router that never held the contents inline, lost nothing.
    for (int i = 0; i < 2; i++) {
        Router back;
        back.dataDir = d.path;
        ASSERT_TRUE(back.load());
        EXPECT_EQ(fileBytes(*back.byName("/file", "a.bin")), binary) << i;
        EXPECT_EQ(back.byName("/file", "b.txt")->get("contents"), text) << i;
        back.markDirty();
        back.save();
    }
}

// What a save stopped halfway leaves (a temporary, contents no config.json names yet) goes
// with the first save after the start; a content file that is gone costs its row alone, and
// while a row misses its content, no content is swept that the row may have meant.
TEST(ConfigJSON, LeftoversGoAndAMissingContentEmptiesItsRowAlone) {
    TempDir d;
    const std::string a = binaryBytes(100u << 10, 1), b = binaryBytes(100u << 10, 2);
    {
        Router r;
        r.dataDir = d.path;
        r.T["/system/identity"].assign({row({{"name", "R1"}})});
        ASSERT_TRUE(r.putFile(Ctx::program("test"), "a.bin", a).item);
        ASSERT_TRUE(r.putFile(Ctx::program("test"), "b.bin", b).item);
        r.save();
    }
    const std::string dir = contentsDir(d.path);
    // Two kinds of leftover: an unfinished temporary, and a complete name that no row of
    // config.json uses.
    std::ofstream(dir + "/" + contentName("stray") + ".tmp") << "half";
    std::ofstream(dir + "/" + contentName("stray")) << "stray";
    {
        Router r;
        r.dataDir = d.path;
        ASSERT_TRUE(r.load());
        r.markDirty();
        r.save();
        auto both = std::vector<std::string>{contentName(a), contentName(b)};
        std::sort(both.begin(), both.end());
        // Every content that config.json names was found, so the save can tell leftovers from
        // claimed files and both strays go.
        EXPECT_EQ(contentFiles(d.path), both);
    }
    // Now b.bin's row names a content that is not there, and a new stray lies in the folder.
    fs::remove(dir + "/" + contentName(b));
    std::ofstream(dir + "/" + contentName("stray")) << "stray";

    Router r;
    r.dataDir = d.path;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(r.load());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  ! file b.bin: its contents (" + dir + "/" + contentName(b) +
                  ") are missing; it is loaded empty; it comes back whole at a start that "
                  "finds them\n");
    EXPECT_EQ(r.T["/system/identity"].Items[0]->get("name"), "R1");
    EXPECT_EQ(fileBytes(*r.byName("/file", "a.bin")), a);
    const ItemP lost = r.byName("/file", "b.bin");
    ASSERT_TRUE(lost);
    // The row stays usable, with no bytes and a matching size, and the rest of the configuration
    // loads as usual.
    EXPECT_EQ(lost->get("size"), "0");
    EXPECT_EQ(fileBytes(*lost), "");
    testing::internal::CaptureStdout();
    r.markDirty();
    r.save();
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "keeps 1 content that no file of the router names while config.json names "
                  "contents that cannot be found: they may be among them"),
              std::string::npos);
    // The stray survives this time because one named content is missing, and "spared" is the list
    // that records it. contentName(b) is not expected, as its file is still gone.
    auto kept = std::vector<std::string>{contentName(a), contentName("stray"), "spared"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(contentFiles(d.path), kept);

    // Put back, it comes back whole, and so does its size, which was saved as 0.
    std::ofstream(dir + "/" + contentName(b), std::ios::binary) << b;
    {
        Router back;
        back.dataDir = d.path;
        ASSERT_TRUE(back.load());
        // This can work only because the save made while b.bin was empty still wrote the name of
        // its content into the row.
        EXPECT_EQ(fileBytes(*back.byName("/file", "b.bin")), b);
        EXPECT_EQ(back.byName("/file", "b.bin")->get("size"), std::to_string(b.size()));
    }

    // A name that is no content file's reaches no file outside the folder.
    std::string text = readFile(d.path + "/config.json");
    // A content name is 64 characters long. The replacement would lead out of the folder to
    // config.json itself; the load must treat it as a missing content and leave the row empty.
    text.replace(text.find(contentName(a)), 64, "../config.json");
    std::ofstream(d.path + "/config.json", std::ios::binary) << text;
    Router odd;
    odd.dataDir = d.path;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(odd.load());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("file a.bin: its contents"),
              std::string::npos);
    EXPECT_EQ(fileBytes(*odd.byName("/file", "a.bin")), "");
}

// A config.json that could not be read is kept aside, and so are the contents it may name:
// while its copy is there, a save removes only the contents that run wrote and dropped.
TEST(ConfigJSON, AKeptConfigSparesTheContentsFoundAtTheStart) {
    TempDir d;
    const std::string a = binaryBytes(100u << 10, 1), b = binaryBytes(100u << 10, 2);
    {
        Router r;
        r.dataDir = d.path;
        ASSERT_TRUE(r.putFile(Ctx::program("test"), "a.bin", a).item);
        r.save();
    }
    // Cut off after the first member's name, so the load fails and moves the file aside.
    std::ofstream(d.path + "/config.json") << "{\"tables\": ";
    Router r;
    r.dataDir = d.path;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(r.load());
    // Stands for the defaults a start would build. The content of a.bin is now named by no row,
    // but the copy put aside may name it, so the save keeps it and says so.
    r.T["/system/identity"].assign({row({{"name", "fresh"}})});
    ASSERT_TRUE(r.putFile(Ctx::program("test"), "b.bin", b).item);
    r.save();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("keeps 1 content that no file of the router names"), std::string::npos)
        << out;
    auto both = std::vector<std::string>{contentName(a), contentName(b), "spared"};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(contentFiles(d.path), both);
    r.removeWhere("/file", [](const Item&) { return true; });
    r.markDirty();
    r.save();
    // The content of b.bin was written and dropped by this run, so it can go; that of a.bin was
    // there at the start and stays.
    EXPECT_EQ(contentFiles(d.path), (std::vector<std::string>{contentName(a), "spared"}));
}

// A claim whose member or table a start does not know, changed by damage, still names its
// content: it is kept, where a save used to sweep it as no file's.
TEST(ConfigJSON, AClaimUnderANameTheReaderDoesNotKnowKeepsItsContent) {
    const std::string a = binaryBytes(100u << 10, 1);
    // Each pair changes one letter and leaves valid JSON, so the load succeeds: first the member
    // that names the content is unknown, then the whole table.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"\"_blob\"", "\"_blox\""}, {"\"/file\"", "\"/filx\""}}) {
        SCOPED_TRACE(to);
        TempDir d;
        {
            Router r;
            r.dataDir = d.path;
            ASSERT_TRUE(r.putFile(Ctx::program("test"), "a.bin", a).item);
            r.save();
        }
        std::string text = readFile(d.path + "/config.json");
        ASSERT_NE(text.find(from), std::string::npos);
        text.replace(text.find(from), from.size(), to);
        std::ofstream(d.path + "/config.json", std::ios::binary) << text;
        Router r;
        r.dataDir = d.path;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(r.load());
        r.markDirty();
        r.save();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("keeps 1 content that no file of the router names while config.json "
                           "names some of them where no file claims them"),
                  std::string::npos)
            << out;
        // No row has claimed the content since the load, yet its name was seen in the text, and
        // that is enough to keep it and list it.
        EXPECT_EQ(contentFiles(d.path), (std::vector<std::string>{contentName(a), "spared"}));
    }
}

// A content that no row names, found by a start that read no config.json, is listed beside
// the contents: the next start, whose config.json names it not, spares it too, and a start
// whose config.json names it takes it off the list; only then may a removal sweep it.
TEST(ConfigJSON, AListCarriesSparedContentsOverToLaterStarts) {
    TempDir d;
    const std::string a = binaryBytes(100u << 10, 1);
    {
        Router r;
        r.dataDir = d.path;
        ASSERT_TRUE(r.putFile(Ctx::program("test"), "a.bin", a).item);
        r.save();
    }
    // Kept in memory so that the configuration that names the content can be put back after two
    // starts without it.
    const std::string original = readFile(d.path + "/config.json");
    fs::remove(d.path + "/config.json");
    const std::string list = sparedListPath(d.path), keeps = "keeps 1 content";
    // A start and its first save: whether it loaded, and what the console showed.
    auto start = [&](Router& r) {
        r.dataDir = d.path;
        testing::internal::CaptureStdout();
        const bool loaded = r.load();
        // A fresh configuration, as a start makes one.
        if (!loaded) r.T["/system/identity"].assign({row({{"name", "fresh"}})});
        // Marked even after a load that changed nothing, because the sweep and the list are the
        // work of a save.
        r.markDirty();
        r.save();
        return std::make_pair(loaded, testing::internal::GetCapturedStdout());
    };
    {
        Router r;
        // First start: config.json is gone, so nothing tells whose the content is. It is kept, and
        // its name goes into the list, one to a line.
        auto [loaded, out] = start(r);
        EXPECT_FALSE(loaded);
        EXPECT_NE(out.find(keeps + " that no file of the router names while no config.json "
                                   "was read"),
                  std::string::npos)
            << out;
        EXPECT_EQ(readFile(list), contentName(a) + "\n");
    }
    {
        Router r;
        // Second start: config.json now exists, written by the first, and does not name the
        // content. Only the list still protects it.
        auto [loaded, out] = start(r);
        EXPECT_TRUE(loaded);
        EXPECT_NE(
            out.find(keeps + " that no file of the router names while " + list + " lists them"),
            std::string::npos)
            << out;
        EXPECT_EQ(contentFiles(d.path), (std::vector<std::string>{contentName(a), "spared"}));
    }
    // Third start: the first configuration is back and claims the content. The save prints nothing
    // and the list is gone, so the removal that follows may sweep the file.
    std::ofstream(d.path + "/config.json") << original;
    Router r;
    auto [loaded, out] = start(r);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(out, "");
    EXPECT_EQ(fileBytes(*r.byName("/file", "a.bin")), a);
    EXPECT_EQ(contentFiles(d.path), std::vector<std::string>{contentName(a)});
    r.removeWhere("/file", [](const Item&) { return true; });
    r.markDirty();
    r.save();
    EXPECT_EQ(contentFiles(d.path), std::vector<std::string>{});

    // What stands at the list's name and cannot be read as one spares every content found: no
    // file, or a list that lost names, cut short or written over.
    const std::string stray = binaryBytes(1000, 3);
    std::ofstream(contentsDir(d.path) + "/" + contentName(stray), std::ios::binary) << stray;
    const std::string noNames = "it holds lines that name no content";
    // An empty text stands for a folder at the list's name. That case comes first because at this
    // point nothing has the name; each later pass finds a list file there, on which creating a
    // folder would fail. The last case holds one whole name and ten characters of another: a
    // partly readable list is not trusted either.
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"", "it is a folder, not a file"},
        {contentName(stray).substr(0, 40), noNames},
        {"garbage\n", noNames},
        {contentName(stray) + "\n" + contentName(a).substr(0, 10), noNames},
    };
    for (const auto& [text, why] : damaged) {
        SCOPED_TRACE(text);
        if (text.empty())
            fs::create_directory(list);
        else
            std::ofstream(list, std::ios::binary | std::ios::trunc) << text;
        Router odd;
        auto [oddLoaded, oddOut] = start(odd);
        EXPECT_TRUE(oddLoaded);
        EXPECT_NE(oddOut.find(list + " cannot be read (" + why +
                              "): every content found is kept; it is kept as " + list + ".bad-"),
                  std::string::npos)
            << oddOut;
        EXPECT_NE(oddOut.find(keeps), std::string::npos) << oddOut;
        // The damaged one has been moved aside and a new list written with the content found, so
        // the next pass starts from a sound list and overwrites it.
        EXPECT_EQ(readFile(list), contentName(stray) + "\n");
    }
}

TEST(ConfigJSON, ConcurrentSavesLeaveTheNewestTextOnDisk) {
    TempDir d;
    Router r;
    r.dataDir = d.path;
    fixture(r);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 10; i++) {
                {
                    std::lock_guard<std::mutex> l(r.mu);
                    // Numbers from 0 to 309 with no two alike, so the name on disk tells which
                    // change was saved last.
                    r.T["/system/identity"].Items[0]->put("name", std::to_string(t * 100 + i));
                    // The seeds, 0 to 9, 100 to 109, 200 to 209 and 300 to 309, stay distinct
                    // modulo 251, so each of the 40 writes has contents of its own and leaves an
                    // older one to sweep.
                    r.putFile(Ctx::program("test"), "big.bin",
                              binaryBytes(70u << 10, static_cast<unsigned>(t * 100 + i)));
                    r.markDirty();
                }
                // Called after the lock is released, so saves of several threads can overlap; an
                // older text must not replace a newer one.
                r.save();
            }
        });
    for (auto& t : ts) t.join();
    r.save();
    EXPECT_FALSE(r.dirty);
    Router back;
    back.dataDir = d.path;
    ASSERT_TRUE(back.load());
    EXPECT_EQ(back.T["/system/identity"].Items[0]->get("name"),
              r.T["/system/identity"].Items[0]->get("name"));
    // The newest contents, and only they, are on disk.
    const std::string bytes = fileBytes(*r.byName("/file", "big.bin"));
    EXPECT_EQ(fileBytes(*back.byName("/file", "big.bin")), bytes);
    EXPECT_EQ(contentFiles(d.path), std::vector<std::string>{contentName(bytes)});
}

TEST(JSONText, StringEscapes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"a\xFFz", R"("a\ufffdz")"},
        {"\xE2\x82", R"("\ufffd\ufffd")"},                      // cut short
        {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong "/"
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
    };
    EXPECT_TRUE(plainJSON("plain"));
    for (const auto& c : cases) {
        EXPECT_EQ(jsonString(c.in), c.out) << c.in;
        EXPECT_TRUE(nlohmann::json::accept(jsonString(c.in))) << c.in;
        // The check runs one way: where plainJSON says yes, the text must need nothing but quotes.
        // A no for a text that would have needed no more is not caught here.
        if (plainJSON(c.in)) {
            EXPECT_EQ(c.out, "\"" + c.in + "\"");
        }
    }
}

TEST(JSONText, Documents) {
    auto doc = nlohmann::ordered_json::parse(
        R"({"b": [1, -2, 1.5, 100.0, 1e21, 1e-7, true, null], "a": {}, "c": [], "d": {"x": "<"}})");
    // Numbers take their shortest form, so 100.0 becomes 100 and 1e21 becomes 1e+21; members keep
    // the order of the input.
    EXPECT_EQ(encodeJSON(doc),
              R"({"b":[1,-2,1.5,100,1e+21,1e-7,true,null],"a":{},"c":[],"d":{"x":"\u003c"}})");
    // With an indent of 2 each member has its own line, but an empty object stays {} on one.
    EXPECT_EQ(encodeJSON(nlohmann::ordered_json::parse(R"({"a": [1, {"b": null}], "e": {}})"), 2),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"e\": {}\n}");
}

TEST(Base64, EncodeAndDecodeIncludingDamage) {
    struct Case {
        std::string text, bytes;
        bool ok;
    };
    // AP8A is 0, 15, 60, 0 in six-bit groups, which gives the bytes 00 FF 00. In damaged input the
    // complete groups of four before the damage are kept: QUJD!!!! and QUJDRA both give ABC.
    // Padding followed by more text spoils its own group, so QQ==QUJD gives nothing.
    const Case cases[] = {
        {"", "", true},
        {"QQ==", "A", true},
        {"QUI=", "AB", true},
        {"QUJD", "ABC", true},
        {"AP8A", std::string("\x00\xFF\x00", 3), true},
        {"QUJD!!!!", "ABC", false},
        {"QUJDRA", "ABC", false},
        {"QQ==QUJD", "", false},
        {"Q===", "", false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of what is expected, so a decode that never sets it fails the
        // check.
        bool ok = !c.ok;
        EXPECT_EQ(base64Decode(c.text, &ok), c.bytes) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
        // Only undamaged text can be expected to come back the same when encoded again.
        if (c.ok) {
            EXPECT_EQ(base64Encode(c.bytes), c.text);
        }
    }
}

TEST(UTF16LE, CodePointsSurrogatesAndDamage) {
    // Strings with zero bytes need their length spelled out. U+1F600 shows the surrogates: less
    // 0x10000 it is 0xF600, whose upper ten bits are 0x3D and lower ten 0x200, giving D83D and
    // DE00, each written low byte first as 3D D8 00 DE.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"A$", std::string("A\0$\0", 4)},
        {"\xC3\xA9\xE2\x82\xAC", std::string("\xE9\x00\xAC\x20", 4)},
        {"\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},
        // A stray byte or a cut sequence stands as U+FFFD, one for each byte.
        {"a\xFF", std::string("a\0\xFD\xFF", 4)},
        {"\xE2\x82", "\xFD\xFF\xFD\xFF"},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(utf16LE(text), bytes) << text;
}

}  // namespace
}  // namespace nelvar
