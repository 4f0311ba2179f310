// The real program's web doors against hostile requests as curl sends them: foreign Host
// names and Origins, portal destinations that are no web page, page-set files opened on
// their own, pages made to be slow, and a flood of browsers without a cookie.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/command_output.h"
#include "core/process_fixture.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Error output is merged into the result and the exit code is dropped unless the command could not
// be run at all. Callers therefore judge by the text; with curl -s a failed request usually shows
// up as empty output.
std::string sh(const std::string& cmd) {
    int rc = 0;
    std::string out = testing::commandOutput(cmd + " 2>&1", rc);
    return rc == -1 ? "cannot run " + cmd : out;
}

// Wraps a text in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'. Other characters, such as $ or &, need no
// care within single quotes.
std::string quoted(const std::string& s) {
    std::string o = "'";
    for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return o + "'";
}

// Each test gets a program process of its own with a fresh data directory, and a session as admin
// whose token is kept in t. SetUp has to learn the ports before it can log in, since the helpers
// build their addresses from base.
class HostileWebRun : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "no curl";
        p = std::make_unique<testing::RouterProcess>(
            std::vector<std::string>{"-data", dir.str(), "-no-browser", "-no-discovery", "-bind",
                                     "127.0.0.1", "-instance", "77"});
        // The ports are read from the printed summary, so the closing line of that summary has to
        // be seen first.
        ASSERT_TRUE(p->until("  Press Ctrl+C to stop. Configuration is saved automatically."))
            << p->seen();
        www = testing::summaryPort(p->seen(), "REST API");
        std::smatch m;
        if (std::regex_search(p->seen(), m, std::regex("Nelvar GUI +http://[^:]+:([0-9]+)/")))
            gui = m[1];
        // A port not found in the output is left empty. Stopping here shows that output, where
        // going on would end in curl errors that say little.
        ASSERT_FALSE(www.empty() || gui.empty()) << p->seen();
        base = "http://127.0.0.1:" + www;
        t = gcall("login", {{"host", "127.0.0.1"}, {"user", "admin"}, {"password", ""}})
                .value("t", "");
        ASSERT_FALSE(t.empty());
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp skipped or failed, and without curl no process
        // was ever made.
        if (!p) return;
        p->signal(SIGINT);
        EXPECT_EQ(p->wait(20s), 0) << "the program must outlive every request";
    }
    // The body passes through a shell, so it has to be quoted. With exceptions off, a reply that
    // is no JSON gives a discarded value instead of throwing.
    json gcall(const std::string& call, const json& body) {
        return json::parse(sh("curl -s -m 20 -XPOST " + base + "/gui/" + call + " --data-binary " +
                              quoted(body.dump())),
                           nullptr, false);
    }
    // Waits until the simulation has brought the hotspot's ports up and the portal answers.
    bool portalUp() {
        for (auto end = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < end;) {
            // Any code but 200 means another try, and so does curl's 000 when it gets no answer.
            // The cookie jar lets the repeated tries come as one browser and not as a new portal
            // client each time.
            if (sh("curl -s -o /dev/null -w '%{http_code}'" + jar + base + "/login") == "200")
                return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
    json exec(const std::string& cmd, const json& args = json::object()) {
        return gcall("exec", {{"t", t}, {"cmd", cmd}, {"args", args}});
    }

    testing::ScratchDir dir{false};
    std::unique_ptr<testing::RouterProcess> p;
    std::string www, gui, base, t;
    // Built from dir, so dir must stay declared above it: members are initialised in the order of
    // declaration. The blanks at both ends let callers place it between two words of a command.
    const std::string jar = " -c " + dir.str() + "/jar -b " + dir.str() + "/jar ";
};

// Sends the same kinds of request to both web ports under different Host and Origin headers. A
// request with a foreign name in either header gets 403, while this PC's own names and addresses
// pass.
TEST_F(HostileWebRun, ForeignHostsAndOrigins) {
    const std::string login = R"({"host":"127.0.0.1","user":"admin","password":""})";
    // Gives the router a name for this PC. Without it console.test would be one more foreign name,
    // and its row below expects 200.
    exec("/ip/dns/static/add", {{"name", "console.test"}, {"address", "127.0.0.1"}});
    for (const std::string& port : {www, gui}) {
        const std::string self = "127.0.0.1:" + port;
        struct Case {
            std::string host, origin, path, body;
            std::string status;
        } cases[] = {
            // A page of another site, as the browser sends its form or fetch.
            {"attacker.example", "http://attacker.example", "/gui/login", login, "403"},
            {self, "http://attacker.example", "/gui/login", login, "403"},
            {self, "null", "/gui/login", login, "403"},
            {self, "http://127.0.0.1:1", "/gui/login", login, "403"},
            // DNS rebinding: the attacker's name now points at this PC.
            {"rebind.attacker.example:" + port, "", "/gui/login", login, "403"},
            {"rebind.attacker.example:" + port, "", "/gui/state", "", "403"},
            {"rebind.attacker.example:" + port, "", "/rest/system/identity", "", "403"},
            {"203.0.113.5:" + port, "", "/gui/state", "", "403"},
            {self, "http://attacker.example", "/gui/exec",
             json{{"t", t}, {"cmd", "/system/reboot"}}.dump(), "403"},
            {self, "http://attacker.example", "/gui/real/diagnose?t=" + t,
             R"({"host":"127.0.0.1"})", "403"},
            {self, "http://attacker.example", "/lab/add", json{{"t", t}, {"kind", "pc"}}.dump(),
             "403"},
            {self, "http://attacker.example", "/r/r1/gui/login", login, "403"},
            // The console's own pages and tools.
            {self, "http://" + self, "/gui/login", login, "200"},
            {"localhost:" + port, "", "/gui/login", login, "200"},
            {"[::1]:" + port, "", "/gui/state", "", "200"},
            {"console.test:" + port, "http://console.test:" + port, "/gui/login", login, "200"},
            {"hotspot.nelvar.lan:" + port, "", "/gui/state", "", "200"},
            {"", "", "/gui/login", login, "200"},
        };
        for (const Case& c : cases) {
            std::string cmd = "curl -s -m 20 -o " + dir.str() + "/out -w '%{http_code}' -H " +
                              quoted("Host: " + c.host) + " -H 'Content-Type: text/plain'";
            if (!c.origin.empty()) cmd += " -H " + quoted("Origin: " + c.origin);
            // curl sends a POST as soon as there is data and a GET otherwise, so an empty body
            // also picks the method.
            if (!c.body.empty()) cmd += " --data-binary " + quoted(c.body);
            cmd += " " + quoted("http://127.0.0.1:" + port + c.path);
            EXPECT_EQ(sh(cmd), c.status) << c.host << " " << c.origin << " " << c.path;
            std::string out = dir.read("out");
            if (c.path == "/gui/login") {
                // Goes beyond the status: a refused login must not carry a token in its body, and
                // an accepted one must.
                EXPECT_EQ(out.find("\"t\":") != std::string::npos, c.status == "200") << out;
            }
        }
    }
    // One of the refused requests was a reboot with a valid token, so a router still running shows
    // that it was not carried out.
    EXPECT_EQ(json::parse(sh("curl -s " + base + "/gui/state"))["state"], "running");
}

TEST_F(HostileWebRun, PortalDestinationsAndPageSetFiles) {
    ASSERT_TRUE(portalUp());
    // "kept" tells whether the portal uses the destination as given; otherwise the page has to
    // name the welcome address. The rows are already percent-encoded for the URL, so %20 is a
    // leading blank and %0a and %09 are a line feed and a tab inside the host name.
    struct Case {
        const char* dst;
        bool kept;
    } cases[] = {
        {"javascript:alert(document.cookie)", false},
        {"JaVaScRiPt:alert(1)", false},
        {"%20javascript:alert(1)", false},
        {"data:text/html,%3Cscript%3Ealert(1)%3C/script%3E", false},
        {"vbscript:x", false},
        {"//attacker.example/", false},
        {"/gui/", false},
        {"http:/x", false},
        {"https://", false},
        {"http://a%0a.example/", false},
        {"http://a%09b.example/", false},
        {"http://example.com/a?b=1", true},
        {"HTTPS://Example.com", true},
    };
    for (const Case& c : cases) {
        for (const char* page : {"/redirect.html", "/login"}) {
            std::string body = sh("curl -s" + jar + quoted(base + page + "?dst=" + c.dst));
            bool fallback = body.find("http://welcome.nelvar.lan/") != std::string::npos;
            EXPECT_EQ(fallback, !c.kept) << page << " " << c.dst << "\n" << body.substr(0, 400);
            // A dropped destination must not appear elsewhere in the page either. "script:" is the
            // common end of javascript: and vbscript:, so one search serves both.
            EXPECT_EQ(body.find("script:"), std::string::npos) << page << " " << c.dst;
        }
    }

    // Files of a page set opened on their own carry the downloads' sandbox.
    for (const char* path : {"/hotspot/login.html", "/hotspot/md5.js", "/md5.js", "/style.css",
                             "/hspreview/hotspot/style.css"}) {
        std::string head = sh("curl -s -D - -o /dev/null " + base + path);
        // The line end belongs to the match: it makes "sandbox" the whole value, so a policy that
        // goes on with allow-scripts does not pass here.
        EXPECT_NE(head.find("Content-Security-Policy: sandbox\r\n"), std::string::npos)
            << path << "\n"
            << head;
        EXPECT_NE(head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << path;
    }
    // The preview's HTML page is the exception, as it needs its scripts and forms to work. The
    // style sheet of the same preview, in the list above, keeps the bare sandbox.
    std::string head = sh("curl -s -D - -o /dev/null " + base + "/hspreview/hotspot/login.html");
    EXPECT_NE(head.find("Content-Security-Policy: sandbox allow-scripts allow-forms\r\n"),
              std::string::npos)
        << head;
}

TEST_F(HostileWebRun, PagesMadeToBeSlowAndBrowsersWithoutCookies) {
    ASSERT_TRUE(portalUp());

    auto times = [](const std::string& s, size_t k) {
        std::string out;
        for (size_t i = 0; i < k; i++) out += s;
        return out;
    };
    // n is 1048576. The first page repeats four characters n times and the second has one name of
    // 4n letters; neither closes its bracket, so both come out unchanged, at 4n and 4n + 2 bytes.
    // The third nests 262144 conditions that hold, which vanish and leave the "x".
    const size_t n = 1 << 20;
    struct Case {
        std::string page;
        size_t size;  // of the rendered page
    } cases[] = {
        {times("$(a ", n), 4 * n},
        {"$(" + std::string(4 * n, 'a'), 4 * n + 2},
        {times("$(if identity)", n / 4) + "x", 1},
        {times("$(identity)", n / 4), 0},  // filled in below
    };
    std::string identity =
        json::parse(sh("curl -s " + base + "/gui/state"), nullptr, false).value("identity", "");
    ASSERT_FALSE(identity.empty());
    // Each of the 262144 variables is replaced by the name, so a name of 8 letters gives 2097152
    // bytes. The size depends on the running router, hence it is set here and not in the table.
    cases[3].size = identity.size() * (n / 4);
    for (Case& c : cases) {
        // The stream is a temporary, closed at the end of this statement, so curl reads a complete
        // file below. Binary mode keeps the bytes as counted.
        std::ofstream(dir.str() + "/login.html", std::ios::binary) << c.page;
        json up =
            json::parse(sh("curl -s -m 60 -F path=login.html -F file=@" + dir.str() +
                           "/login.html '" + base + "/gui/files/upload?t=" + t + "&dir=hotspot'"),
                        nullptr, false);
        ASSERT_EQ(up["saved"], json({"hotspot/login.html"})) << up.dump();
        // The router answers others while the page renders, and the page comes whole.
        auto render = std::async(std::launch::async, [&] {
            return sh("curl -s -m 60 -o /dev/null -w '%{http_code} %{size_download}'" + jar + base +
                      "/login");
        });
        // Sent while the page may still be rendering, and allowed 10 seconds against the page's
        // 60, so a render that holds up the whole server shows here.
        json st = json::parse(sh("curl -s -m 10 " + base + "/gui/state"), nullptr, false);
        EXPECT_EQ(st["state"], "running");
        // Waits for the page before the next round puts another login.html in its place.
        std::string got = render.get();
        EXPECT_EQ(got.substr(0, 4), "200 ") << got;
        EXPECT_EQ(got, "200 " + std::to_string(c.size)) << c.page.substr(0, 16);
    }

    // Browsers that drop their cookie every time: each a new portal client, never more than
    // half the hotspot's pool, so that real clients still get an address.
    std::string urls;
    // One curl run reads all 600 addresses from a file, which spares starting 600 processes. No
    // jar is named, so no cookie is kept from one request to the next.
    for (int i = 0; i < 600; i++) urls += "url = \"" + base + "/login\"\noutput = \"/dev/null\"\n";
    std::ofstream(dir.str() + "/urls") << urls;
    std::string codes = sh("curl -s -w '%{http_code}\\n' -K " + dir.str() + "/urls");
    // curl writes one line per transfer, so 600 line ends mean that none was left out. No code may
    // be 503: a browser past the limit is still answered and not turned away.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), 600);
    EXPECT_EQ(codes.find("503"), std::string::npos) << codes.substr(0, 200);
    json clients = exec("/sim/client/print");
    size_t portal = 0;
    for (const json& c : clients["items"]) portal += c.value("name", "").rfind("web-", 0) == 0;
    EXPECT_LE(portal, 126u);
    // The lower bound proves that the flood did create clients; without it the upper one would
    // also hold if none had been made.
    EXPECT_GT(portal, 100u);
    for (int i = 0; i < 20; i++) {
        std::string name = "real-" + std::to_string(i);
        json add = exec("/sim/client/add",
                        {{"name", name}, {"interface", "bridge-hotspot"}, {"kind", "laptop"}});
        // Stops at the first failure, because the connect below finds the client by this name.
        // Twenty connects without an error show that the flood has left room in the pool.
        ASSERT_FALSE(add.contains("error")) << add.dump();
        json con = exec("/sim/client/connect", {{"numbers", name}});
        EXPECT_FALSE(con.contains("error")) << name << " " << con.dump();
    }
}

}  // namespace
}  // namespace nelvar
