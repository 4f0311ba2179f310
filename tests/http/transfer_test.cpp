// The console's transfer calls: who may use them, configuration scripts, uploads and
// downloads with hostile names and sizes, and the page-set calls with their check.
#include "config/transfer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "core/files.h"
#include "http/pages.h"
#include "http/web_fixture.h"

namespace nelvar {
namespace {

using json = nlohmann::json;

// One part of a form body. A "path" part carries its value in data and leaves filename empty,
// while a "file" part puts the sent name in filename and the content in data. The tests fill it by
// position, so the order of the three fields matters.
struct Upload {
    std::string name, filename, data;
};

// Joins the parts in the order given, which the upload tests rely on because a "path" part speaks
// for the file after it. The default boundary must equal the one written in upload()'s
// Content-Type header. Data goes in unescaped, so it must not contain the boundary line.
std::string multipart(const std::vector<Upload>& parts, const std::string& b = "XyZb0undary") {
    std::string body;
    for (const Upload& p : parts) {
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        // A "file" part gets a filename parameter even when it is empty, so {"file", "", "3"}
        // sends filename="" and is a file without a name. Any other part with an empty filename
        // goes out as a plain field.
        if (!p.filename.empty() || p.name == "file") body += "; filename=\"" + p.filename + "\"";
        body += "\r\n\r\n" + p.data + "\r\n";
    }
    // The trailing "--" after the boundary marks the end of the whole form. Without it the last
    // part would count as cut short, the case that MultipartEdges builds by hand.
    return body + "--" + b + "--\r\n";
}

// The entry names of a zip archive.
std::vector<std::string> entries(const std::string& data) {
    // Stays empty when the data cannot be opened as an archive. A caller that checks for the
    // absence of a name must therefore also check that the list has something in it.
    std::vector<std::string> out;
    zip_error_t ze;
    zip_error_init(&ze);
    // The 0 tells libzip not to free the buffer: the archive reads straight from data, which has
    // to stay alive until zip_discard below.
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++)
        out.push_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
    // Closes the archive without writing anything and releases the source with it. The names were
    // copied into strings before this, since the pointers from zip_get_name belong to the archive.
    zip_discard(za);
    return out;
}

// Fixture for the tests below: a running router with its web side, a second user "reader" in the
// read group, and an admin session whose token is in t. Requests made through gcall and upload
// pass through the web handler, so the token check is part of what they exercise.
class Transfer : public WebTest {
  protected:
    // The base SetUp comes first because it creates the web side that login() needs. The inner
    // block gives up r.mu before login() sends a request on this same thread, as a std::mutex must
    // not be locked twice by one thread.
    void SetUp() override {
        WebTest::SetUp();
        {
            std::lock_guard<std::mutex> l(r.mu);
            r.add("/user", {"name", "reader", "group", "read", "password", "r"});
        }
        t = login();
    }
    // Posts a JSON body to a console call and parses the reply. An empty token argument means the
    // admin's t, so an empty token cannot be sent this way. A reply that is not JSON comes back as
    // a discarded value and does not throw.
    json gcall(const std::string& name, const json& body, const std::string& token = "") {
        return parsed(
            call("POST", "/gui/" + name + "?t=" + (token.empty() ? t : token), body.dump()));
    }
    // The query is appended right after the token, so it has to start with "&", as in
    // "&dir=pages". The boundary in the header is fixed, so bodies must be built with
    // multipart()'s default one.
    Response upload(const std::string& query, const std::string& body,
                    const std::string& token = "") {
        return call("POST", "/gui/files/upload?t=" + (token.empty() ? t : token) + query, body,
                    "127.0.0.1:40000", "winbox",
                    {{"Content-Type", "multipart/form-data; boundary=XyZb0undary"}});
    }
    std::string fileText(const std::string& name) {
        std::lock_guard<std::mutex> l(r.mu);
        ItemP row = r.byName("/file", name);
        return row ? fileBytes(*row) : "<none>";
    }
    std::string t;
};

TEST_F(Transfer, WhoMayCall) {
    EXPECT_EQ(gcall("config/sections", json::object(), "nosuch"),
              (json{{"error", "this needs a session on the simulator (log in again)"},
                    {"expired", true}}));
    {
        // A session put into the map by hand with only its token set. The web side finds it, so
        // the reply says expired is false, whereas the unknown token above gives true. The map is
        // guarded by web->mu, not by the router's r.mu.
        auto s = std::make_shared<guiSession>();
        s->token = "remote1";
        std::lock_guard<std::mutex> l(web->mu);
        web->sessions[s->token] = s;
    }
    EXPECT_EQ(gcall("config/sections", json::object(), "remote1")["expired"], false);
    // The header carries the token when the query has none.
    Response w = call("GET", "/gui/config/sections", "", "127.0.0.1:40000", "winbox",
                      {{"X-Nelvar-Token", t}});
    EXPECT_EQ(parsed(w)["sections"].size(), 13u);
    EXPECT_EQ(parsed(w)["current"], "rb4011");

    // A reader reads, but changes nothing and sees no secrets.
    std::string rt = login("reader", "r");
    // The comparisons below are against the whole reply, so a refusal that also carried data would
    // fail them. The same export call is refused with sensitive set and allowed without it.
    const json denied = {{"error", "not enough permissions (9)"}};
    EXPECT_EQ(gcall("hotspot/copy", {{"from", "hotspot"}, {"to", "x"}}, rt), denied);
    EXPECT_EQ(gcall("hotspot/activate", {{"dir", "hotspot"}}, rt), denied);
    EXPECT_EQ(gcall("config/import", {{"text", "/ip pool add name=p ranges=1.1.1.1"}}, rt), denied);
    EXPECT_EQ(gcall("config/export", {{"sensitive", true}}, rt), denied);
    EXPECT_EQ(parsed(upload("", multipart({{"file", "a.txt", "x"}}), rt)), denied);
    EXPECT_TRUE(gcall("config/export", json::object(), rt).contains("script"));
    {
        // The backup is stored directly as a program action, so that the reader can be tried
        // against it in three ways: by name in a download, by name in analyze, and hidden inside
        // the archive of all files.
        std::lock_guard<std::mutex> l(r.mu);
        r.putFile(Ctx::program("test"), "nightly.backup", "all the secrets");
    }
    EXPECT_EQ(parsed(call("GET", "/gui/files/download?t=" + rt + "&name=nightly.backup")), denied);
    EXPECT_EQ(gcall("config/analyze", {{"file", "nightly.backup"}}, rt), denied);
    // An empty name asks for everything as one archive. The backup has to be left out of it
    // silently, and the check that names is not empty proves that the archive could be read at
    // all.
    w = call("GET", "/gui/files/download?t=" + rt + "&name=");
    auto names = entries(w.body);
    EXPECT_EQ(std::count(names.begin(), names.end(), "nightly.backup"), 0);
    EXPECT_FALSE(names.empty());
}

TEST_F(Transfer, BadBodies) {
    // No body, broken JSON, and valid JSON that is not an object. The test rfind(prefix, 0) == 0
    // holds only when the text starts with the prefix, so the detail after "bad request: " is left
    // open.
    for (const char* body : {"", "{nonsense", "[1,2]"}) {
        json j = parsed(call("POST", "/gui/config/import?t=" + t, body));
        EXPECT_EQ(j["error"].get<std::string>().rfind("bad request: ", 0), 0u) << body << j.dump();
    }
    EXPECT_EQ(gcall("config/import", {{"text", 5}})["error"], "bad request: text must be a text");
    EXPECT_EQ(gcall("real/probe", {{"host", ""}}), (json{{"error", "enter the router's address"}}));
    EXPECT_EQ(gcall("real/send", {{"host", "10.0.0.1"}, {"method", "telnet"}})["error"],
              "bad request: method must be api, ssh or empty");
    EXPECT_EQ(gcall("real/probe", {{"host", "10.0.0.1"}, {"apiPort", "x"}})["error"],
              "bad request: apiPort must be a whole number");
    // Only the PC itself may make the simulator dial out.
    EXPECT_EQ(parsed(call("POST", "/gui/real/diagnose?t=" + t, R"({"host":"127.0.0.1"})",
                          "192.0.2.9:40000")),
              (json{{"error", "real routers can only be reached from this PC"}}));
    // call() sends no headers unless it is given some, so this request has no multipart
    // Content-Type. The error text and the 400 status are checked with two separate requests.
    EXPECT_EQ(parsed(call("POST", "/gui/files/upload?t=" + t, "x"))["error"],
              "expected a multipart upload");
    EXPECT_EQ(call("POST", "/gui/files/upload?t=" + t, "x").status, 400);
}

TEST_F(Transfer, Scripts) {
    // An empty object asks for the default choice of sections, which includes the hotspot and
    // leaves out /ip service.
    json e = gcall("config/export", json::object());
    EXPECT_EQ(e["target"], "rb4011");
    EXPECT_NE(e["script"].get<std::string>().find("/ip hotspot"), std::string::npos);
    EXPECT_EQ(e["script"].get<std::string>().find("/ip service"), std::string::npos);
    // The key is written "TEXT" to show that field names match in any case. No mode is given, so
    // the reply names the default, merge, and ok counts the single command that ran.
    json i =
        gcall("config/import", {{"TEXT", "/ip pool add name=imported ranges=10.9.9.2-10.9.9.9"}});
    EXPECT_EQ(i["mode"], "merge") << i.dump();
    EXPECT_EQ(i["ok"], 1);
    // When both are given, text wins: the file does not exist, yet there is no error and the one
    // command in the text is counted.
    json a = gcall("config/analyze", {{"text", "/ip pool add name=x"}, {"file", "nosuch.rsc"}});
    EXPECT_EQ(a["text"], "/ip pool add name=x");
    EXPECT_EQ(a["info"]["commands"], 1);
}

TEST_F(Transfer, Uploads) {
    // Each "path" part names the one file that follows it, so a.html is stored as site/index.html
    // under pages. The last file has no path before it and keeps its own name, giving
    // pages/plain.txt.
    Response w = upload("&dir=pages", multipart({{"path", "", "site/index.html"},
                                                 {"file", "a.html", "<p>i</p>"},
                                                 {"path", "", "site/img/logo.png"},
                                                 {"file", "b.png", "PNG"},
                                                 {"file", "plain.txt", "t"}}));
    // A list without entries is null in the reply, not [], which is why errors is compared with
    // nullptr.
    EXPECT_EQ(
        parsed(w),
        (json{{"saved", {"pages/site/index.html", "pages/site/img/logo.png", "pages/plain.txt"}},
              {"errors", nullptr}}));
    EXPECT_EQ(fileText("pages/site/index.html"), "<p>i</p>");
    {
        // Nobody created this folder: storing site/img/logo.png has to add rows for the folders
        // above it.
        std::lock_guard<std::mutex> l(r.mu);
        EXPECT_EQ(r.byName("/file", "pages/site/img")->get("type"), "directory");
    }
    // Names that try to leave the folder stay in it; no name, or a folder's, stores nothing.
    w = upload("&dir=pages", multipart({{"path", "", "../../escaped.txt"},
                                        {"file", "x", "1"},
                                        {"file", "..\\..\\win.txt", "2"},
                                        {"file", "", "3"},
                                        {"path", "", ".."},
                                        {"file", "y", "4"},
                                        {"path", "", "site"},
                                        {"file", "z", "5"}}));
    // Both lists follow the order of the parts. "../../escaped.txt" loses its dots and lands in
    // pages, and backslashes count as separators too. An empty name leaves nothing before the
    // colon in its error. The last error depends on the first upload of this test, which made
    // pages/site a folder.
    EXPECT_EQ(
        parsed(w),
        (json{{"saved", {"pages/escaped.txt", "pages/win.txt"}},
              {"errors",
               {": no file name", "..: no file name", "site: a folder of that name exists"}}}));
    EXPECT_EQ(fileText("escaped.txt"), "<none>");
    // Exactly 32 MiB is a file; one byte more is refused.
    w = upload("", multipart({{"file", "big.bin", std::string(32u << 20, 'a')},
                              {"file", "bigger.bin", std::string((32u << 20) + 1, 'b')}}));
    EXPECT_EQ(parsed(w),
              (json{{"saved", {"big.bin"}}, {"errors", {"bigger.bin: larger than 32 MB"}}}));

    // An archive lands in a folder of its own name with zipdir, unpacked; without
    // extraction it is a file.
    std::string zip = zipFiles(r, "hotspot");
    w = upload("&extract=1&zipdir=1", multipart({{"file", "theme.zip", zip}}));
    json j = parsed(w);
    EXPECT_EQ(j["saved"].size(), 10u) << j.dump();
    EXPECT_EQ(fileText("theme/login.html"), fileText("hotspot/login.html"));
    w = upload("", multipart({{"file", "theme.zip", zip}}));
    EXPECT_EQ(parsed(w)["saved"], json({"theme.zip"}));
    // The upper-case ending is still taken as an archive when extract is set. A file that cannot
    // be opened as one becomes an entry in errors.
    w = upload("&extract=1", multipart({{"file", "bad.ZIP", "not a zip"}}));
    EXPECT_EQ(parsed(w)["errors"][0].get<std::string>().rfind("bad.ZIP: not a valid zip file", 0),
              0u);
    std::vector<std::string> log = logMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), "file pages/plain.txt uploaded by admin"), 1);
}

TEST_F(Transfer, MultipartEdges) {
    // A preamble, a quoted boundary, a part that names no field, and a file cut short.
    const std::string body =
        "preamble\r\n--b\r\nX-Other: 1\r\n\r\nignored\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"ok.txt\"\r\n\r\n"
        "a\r\n--not-the-boundary\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.txt\"\r\n\r\n"
        "partial";
    // Sent with call() because upload() fixes another boundary. The quotes around b belong to the
    // header's syntax and are not part of the boundary.
    Response w = call("POST", "/gui/files/upload?t=" + t, body, "127.0.0.1:40000", "winbox",
                      {{"Content-Type", "multipart/form-data; boundary=\"b\""}});
    // The first part has no Content-Disposition and vanishes without an error. ok.txt was complete
    // before the body broke off, so it stays saved, while cut.txt never met a closing boundary and
    // is reported instead of stored.
    EXPECT_EQ(parsed(w), (json{{"saved", {"ok.txt"}}, {"errors", {"cut.txt: unexpected EOF"}}}));
    // The line "--not-the-boundary" is content because it does not begin with "--b". The line
    // break just before a real boundary belongs to the boundary, so the stored text ends without
    // one.
    EXPECT_EQ(fileText("ok.txt"), "a\r\n--not-the-boundary");
    EXPECT_EQ(fileText("cut.txt"), "<none>");
}

TEST_F(Transfer, Downloads) {
    Response w = call("GET", "/gui/files/download?t=" + t + "&name=hotspot");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.get("Content-Disposition"), "attachment; filename=\"hotspot.zip\"");
    EXPECT_EQ(w.get("Content-Type"), "application/zip");
    auto names = entries(w.body);
    EXPECT_EQ(names.size(), 10u);
    for (const std::string& n : names) EXPECT_EQ(n.rfind("hotspot/", 0), 0u) << n;
    // The name is resolved before the lookup: "/hotspot/../hotspot/style.css" becomes
    // hotspot/style.css. With inline=1 there is no attachment header, and the type follows the
    // file's ending.
    w = call("GET", "/gui/files/download?t=" + t + "&name=/hotspot/../hotspot/style.css&inline=1");
    EXPECT_EQ(w.get("Content-Disposition"), "");
    EXPECT_EQ(w.get("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(w.body, fileText("hotspot/style.css"));
    EXPECT_EQ(call("GET", "/gui/files/download?t=" + t + "&name=nosuch").status, 404);
    w = call("GET", "/gui/files/download?t=" + t);
    EXPECT_EQ(w.get("Content-Disposition"), "attachment; filename=\"files.zip\"");
}

// The steps build on one another: hs2 must be copied before the repeated copy can fail and before
// it can be made active, so their order has to stay.
TEST_F(Transfer, PageSets) {
    json d = parsed(call("GET", "/gui/hotspot/dirs?t=" + t));
    EXPECT_EQ(d["active"], "hotspot");
    ASSERT_EQ(d["dirs"].size(), 1u);
    EXPECT_EQ(d["dirs"][0]["files"], 10);
    EXPECT_EQ(d["dirs"][0]["active"], true);

    EXPECT_EQ(gcall("hotspot/copy", {{"from", "hotspot"}, {"to", "hs2"}}), (json{{"copied", 10}}));
    // The very same request fails the second time because hs2 now exists. "/.." below leaves no
    // usable name and gets the same answer, while a source without files is no error and just
    // copies 0.
    EXPECT_EQ(gcall("hotspot/copy", {{"from", "hotspot"}, {"to", "hs2"}}),
              (json{{"error", "choose a new folder name"}}));
    EXPECT_EQ(gcall("hotspot/copy", {{"from", "hotspot"}, {"to", "/.."}}),
              (json{{"error", "choose a new folder name"}}));
    EXPECT_EQ(gcall("hotspot/copy", {{"from", "nosuch"}, {"to", "hs3"}}), (json{{"copied", 0}}));
    EXPECT_EQ(gcall("hotspot/activate", {{"dir", "pages"}}),
              (json{{"error", "that folder has no login.html"}}));
    // The key's case and the trailing slash are both ignored: "hs2/" is stored as hs2, the form
    // that the folder list and the log line show afterwards.
    EXPECT_EQ(gcall("hotspot/activate", {{"DIR", "hs2/"}}), (json{{"ok", true}}));
    d = parsed(call("GET", "/gui/hotspot/dirs?t=" + t));
    EXPECT_EQ(d["active"], "hs2");
    EXPECT_EQ(d["dirs"][1]["active"], true);
    std::vector<std::string> log = logMessages();
    EXPECT_NE(std::find(log.begin(), log.end(), "hotspot html-directory set to hs2"), log.end());
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.removeWhere("/file", [](const Item&) { return true; });
    }
    // With all file rows gone the list is null, not []. The block above has to release r.mu before
    // this request is made.
    EXPECT_EQ(parsed(call("GET", "/gui/hotspot/dirs?t=" + t))["dirs"], nullptr);
}

// Keeps the order in which the check reported its items, so comparing the result with a whole
// vector pins the order as well as the texts.
std::vector<std::string> levels(const hsCheck& c, const std::string& level) {
    std::vector<std::string> out;
    for (const checkItem& i : c.items)
        if (i.level == level) out.push_back(i.text);
    return out;
}

TEST_F(Transfer, CheckOfTheDefaultSet) {
    json c = parsed(call("GET", "/gui/hotspot/check?t=" + t + "&dir=hotspot"));
    std::vector<std::string> texts;
    for (const json& i : c["items"]) {
        EXPECT_EQ(i["level"], "ok") << i.dump();
        texts.push_back(i["text"]);
    }
    EXPECT_EQ(texts.front(), "login.html found.");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "The login form posts to $(link-login-only)."),
              texts.end());
    EXPECT_EQ(c["files"].size(), 10u);
    json none = parsed(call("GET", "/gui/hotspot/check?t=" + t + "&dir=nosuch"));
    // A folder without files yields this one error and nothing else; the checks for single pages
    // do not run on it.
    EXPECT_EQ(none,
              (json{{"items", {{{"level", "error"}, {"text", "The folder nosuch has no files."}}}},
                    {"size", 0},
                    {"files", nullptr}}));
}

TEST_F(Transfer, CheckFindings) {
    // Held for the whole test, since the files are stored and checked directly on the router
    // without a request. Helpers that lock r.mu themselves, such as fileText, cannot be used in
    // here.
    std::lock_guard<std::mutex> l(r.mu);
    Ctx ctx = Ctx::program("test");
    std::string refs;
    // Ten images that are never stored, enough to overflow the list of missing files checked
    // further down.
    for (int i = 0; i < 10; i++) refs += "<img src=\"img/" + std::to_string(i) + ".png\">";
    // One page that packs in many findings: two $(if) against one $(endif), a form with a fixed
    // address and no username, jQuery calls that look like router variables, and links of several
    // kinds. The links to logout, /status and #top must not be reported as missing files.
    r.putFile(ctx, "s/login.html",
              "<form action=\"/login\"><input name=password></form>"
              "$(if a)$(if b)$(endif)"
              "<script>$('.x').hide(); $(this); $(function(){})</script>$(Chap-ID) $(nosuch)"
              "<a href=\"logout\"></a><a href=\"/status\"></a><a href=\"#top\"></a>"
              "<script src=\"https://cdn.example.net/a.js\"></script>"
              "<link href=\"//cdn.example.net/b.css\">" +
                  refs);
    // The first address is resolved from the stylesheet's own folder, so "../img/bg.png" means
    // s/img/bg.png, which exists. The second starts at the root of the set and has no file.
    r.putFile(ctx, "s/css/site.css",
              "body{background:url('../img/bg.png')} i{background:url(/x.gif)}");
    r.putFile(ctx, "s/img/bg.png", "P");
    r.putFile(ctx, "s/alogin.html", "");
    hsCheck c = checkHotspotDir(r, "s");
    // The full list is compared, so no other info item may appear. alogin.html is stored empty and
    // still counts as present. The last text depends on http-pap being on in the fixture's server
    // profile.
    EXPECT_EQ(levels(c, "info"),
              (std::vector<std::string>{
                  "error.html is missing. Customers will see a plain page at that step.",
                  "redirect.html is missing. Customers will see a plain page at that step.",
                  "rlogin.html is missing. Customers will see a plain page at that step.",
                  "The page uses plain-text (PAP) login. It works because http-pap is enabled in "
                  "the server profile."}));
    std::vector<std::string> warn = levels(c, "warn");
    std::vector<std::string> err = levels(c, "error");
    auto hasText = [](const std::vector<std::string>& v, const std::string& t) {
        return std::find(v.begin(), v.end(), t) != v.end();
    };
    EXPECT_TRUE(
        hasText(warn, "status.html is missing. Customers will see a plain page at that step."));
    EXPECT_TRUE(hasText(err,
                        "login.html: $(if \u2026) and $(endif) are not balanced. The router "
                        "will cut parts of the page."));
    EXPECT_TRUE(hasText(warn,
                        "login.html uses unknown variables: Chap-ID, function(, nosuch. "
                        "They will be replaced with nothing."))
        << warn.size();
    EXPECT_TRUE(hasText(warn,
                        "The login form posts to \"/login\". Use $(link-login-only) so it "
                        "works on any router address."));
    EXPECT_TRUE(hasText(err,
                        "No input named \"username\". MikroTik expects the voucher code in a "
                        "field called username."));
    // Eleven references are missing, /x.gif and the ten images. The message lists eight, which are
    // /x.gif and img/0 to img/6, and sums up the other three as "and 3 more".
    EXPECT_TRUE(hasText(err,
                        "Missing files referenced by the pages: css/site.css \u2192 /x.gif; "
                        "login.html \u2192 img/0.png; login.html \u2192 img/1.png; login.html "
                        "\u2192 img/2.png; login.html \u2192 img/3.png; login.html \u2192 "
                        "img/4.png; login.html \u2192 img/5.png; login.html \u2192 img/6.png; "
                        "\u2026and 3 more"));
    // The flag is needed because the check inside the loop runs only if the item turns up. The
    // script and the stylesheet share one host, so it counts once, and an address starting with
    // "//" counts as external too.
    bool hosts = false;
    for (const checkItem& i : c.items)
        if (i.text.rfind("The pages load 1 external host(s)", 0) == 0) {
            hosts = true;
            EXPECT_EQ(i.hosts, std::vector<std::string>{"cdn.example.net"});
        }
    EXPECT_TRUE(hosts);
    bool jquery = false;
    for (const std::string& w : warn)
        jquery = jquery || w.rfind("login.html uses jQuery-style", 0) == 0;
    EXPECT_TRUE(jquery);
}

}  // namespace
}  // namespace nelvar
