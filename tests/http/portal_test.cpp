// The captive portal as a browser meets it: its device cookie, the client it becomes, CHAP
// and PAP logins, status and logout, the page files and the preview, and what a browser
// that is not the PC may not do.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>

#include "core/files.h"
#include "http/web_fixture.h"
#include "sim/fake_radius.h"
#include "sim/sim.h"

namespace nelvar {
namespace {

std::string md5hex(const std::string& s) {
    unsigned char h[16];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), h, &n, EVP_md5(), nullptr);
    char out[33];
    for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", h[i]);
    return out;
}

// The bytes behind a page's octal escapes.
std::string unOctal(const std::string& s) {
    std::string out;
    for (size_t i = 0; i + 4 <= s.size(); i += 4)
        out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
    return out;
}

class Portal : public WebTest {
  protected:
    void SetUp() override {
        WebTest::SetUp();
        std::lock_guard<std::mutex> l(r.mu);
        r.sim->updateLinks();
        for (const ItemP& u : r.T["/ip/hotspot/user"].Items)
            if (u->get("comment") == "sample voucher") voucher = u->get("name");
    }
    // A browser: keeps its cookie, as curl -c does.
    Response page(const std::string& method, const std::string& target,
                  const std::string& body = "", const std::string& peer = "127.0.0.1:40000",
                  Headers h = {}) {
        if (!cookie.empty()) h.emplace_back("Cookie", "nelvar_dev=" + cookie);
        if (!body.empty()) h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        Response w = call(method, target, body, peer, "www", h);
        std::smatch m;
        std::string set = w.get("Set-Cookie");
        if (std::regex_search(set, m, std::regex("nelvar_dev=([0-9a-f]+)"))) cookie = m[1];
        return w;
    }
    // The CHAP answer of a login page for a password.
    std::string chapAnswer(const std::string& html, const std::string& password) {
        std::smatch m;
        EXPECT_TRUE(
            std::regex_search(html, m, std::regex("hexMD5\\('([^']*)' \\+ pw \\+ '([^']*)'\\)")))
            << html;
        return md5hex(unOctal(m[1]) + password + unOctal(m[2]));
    }
    ItemP clientRow(const std::string& name) {
        std::lock_guard<std::mutex> l(r.mu);
        for (const ItemP& c : r.T["/sim/client"].Items)
            if (c->get("name") == name) return c;
        return nullptr;
    }
    std::string sessionBy() {
        std::lock_guard<std::mutex> l(r.mu);
        auto& rows = r.T["/ip/hotspot/active"].Items;
        return rows.empty() ? "" : rows.back()->get("login-by");
    }
    std::string voucher, cookie;
};

bool has(const Response& w, const std::string& text) {
    return std::string(w.content()).find(text) != std::string::npos;
}

TEST_F(Portal, ChapLoginStatusAndLogout) {
    Response w = page("GET", "/login");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_TRUE(std::regex_match(w.get("Set-Cookie"),
                                 std::regex("nelvar_dev=[0-9a-f]{12}; Path=/; Max-Age=2592000")));
    EXPECT_TRUE(has(w, "Enter your voucher code to get online"));
    EXPECT_EQ(w.get("Content-Type"), "text/html; charset=utf-8");
    ItemP c = clientRow("web-127.0.0.1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->get("kind"), "laptop");
    EXPECT_EQ(c->get("status"), "connected");
    EXPECT_TRUE(std::regex_match(c->get("mac-address"), std::regex("02(:[0-9A-F]{2}){5}")));
    // The same browser again is the same client, with the same address.
    std::string mac = c->get("mac-address");
    page("GET", "/login");
    EXPECT_EQ(clientRow("web-127.0.0.1")->get("mac-address"), mac);

    // A wrong answer keeps the name, shows the error and brings a new challenge.
    std::string answer = chapAnswer(std::string(w.content()), "wrong");
    w = page("POST", "/login", "username=" + voucher + "&password=" + answer);
    EXPECT_TRUE(has(w, "invalid username or password")) << w.body;
    EXPECT_TRUE(has(w, "value=\"" + voucher + "\""));
    // The old challenge was used up.
    w = page("POST", "/login", "username=" + voucher + "&password=" + chapAnswer(w.body, voucher));
    EXPECT_TRUE(has(w, "You are connected")) << w.body;
    EXPECT_EQ(sessionBy(), "http-chap");

    w = page("GET", "/status");
    EXPECT_TRUE(has(w, "Welcome, " + voucher)) << w.body;
    EXPECT_TRUE(has(w, "Logged in by http-chap"));
    w = page("GET", "/login");
    EXPECT_TRUE(has(w, "Logged in by http-chap")) << "a logged-in browser sees its status";
    w = page("GET", "/logout");
    EXPECT_TRUE(has(w, "You have logged out")) << w.body;
    EXPECT_EQ(sessionBy(), "");
    for (const char* p : {"/status", "/logout"}) {
        w = page("GET", p);
        EXPECT_EQ(w.status, 302) << p;
        EXPECT_EQ(w.get("Location"), "/login");
    }
}

TEST_F(Portal, PapAndChapCandidates) {
    // A plain GET with name and password logs in as a form would.
    Response w = page("GET", "/login?username=" + voucher + "&password=" + voucher);
    EXPECT_TRUE(has(w, "You are connected")) << w.body;
    EXPECT_EQ(sessionBy(), "http-pap");
    page("GET", "/logout");

    // A voucher whose password is its name logs in by CHAP with the field left empty.
    w = page("GET", "/login");
    w = page("POST", "/login", "username=" + voucher + "&password=" + chapAnswer(w.body, ""));
    EXPECT_TRUE(has(w, "You are connected")) << w.body;
    EXPECT_EQ(sessionBy(), "http-chap");
    page("GET", "/logout");

    // 32 characters that answer nothing go on as a plain password, and fail.
    w = page("GET", "/login");
    w = page("POST", "/login", "username=" + voucher + "&password=" + std::string(32, 'a'));
    EXPECT_TRUE(has(w, "invalid username or password"));
}

// A form posted from a sandboxed portal page (origin "null") or from another site's login page
// comes without the device cookie once the browser holds it as SameSite=Lax: it goes back in a
// page of the router's own that posts every field again, from the router's origin. A post with
// the cookie, from the router's own page or from a tool that names no origin is taken at once.
TEST_F(Portal, APostThatLostItsCookieIsSentAgainFromTheRoutersOrigin) {
    Response w = page("GET", "/login");
    const std::string answer = chapAnswer(w.body, voucher);
    const std::string mine = cookie;
    const std::string form = "username=" + voucher + "&password=" + answer + "&x=%22%3E%3Cb%3E";
    for (const char* origin : {"null", "http://portal.example"}) {
        cookie.clear();
        w = page("POST", "/login?dst=a%26b", form, "127.0.0.1:40000", {{"Origin", origin}});
        EXPECT_EQ(w.status, 200) << origin;
        EXPECT_EQ(w.get("Set-Cookie"), "") << "no new device: " << origin;
        EXPECT_TRUE(has(w, "<form method=\"post\" action=\"login?dst=a%26b\">")) << w.body;
        EXPECT_TRUE(has(w, "<input type=\"hidden\" name=\"password\" value=\"" + answer + "\">"));
        EXPECT_TRUE(has(w, "name=\"x\" value=\"&#34;&gt;&lt;b&gt;\"")) << w.body;
        EXPECT_TRUE(has(w, "<script>document.forms[0].submit()</script>"));
        EXPECT_EQ(
            w.get("Content-Security-Policy").rfind("default-src 'none'; script-src 'sha256-", 0),
            0u);
        EXPECT_EQ(sessionBy(), "");
    }
    // Sent again by that page, the post comes with the cookie and logs in.
    cookie = mine;
    w = page("POST", "/login", form, "127.0.0.1:40000", {{"Origin", "http://127.0.0.1"}});
    EXPECT_TRUE(has(w, "You are connected")) << w.body;
    EXPECT_EQ(sessionBy(), "http-chap");
    // A browser that holds no cookie at all sends that post without one too: it is a new device.
    cookie.clear();
    w = page("POST", "/login", "username=x", "127.0.0.1:40000", {{"Origin", "http://127.0.0.1"}});
    EXPECT_TRUE(has(w, "invalid username or password")) << w.body;
    EXPECT_NE(cookie, "");
}

TEST_F(Portal, ChapOfAnUnknownUserGoesToRadius) {
    testing::FakeRadius server([](const std::string& req) {
        return std::vector<std::string>{testing::signedReply(req, 2, {}, "s3cret")};
    });
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.add("/radius", {"address", "127.0.0.1", "secret", "s3cret", "service", "hotspot",
                          "authentication-port", server.port(), "accounting-port", "9"});
        r.byName("/ip/hotspot/profile", "hsprof1")->put("use-radius", "true");
    }
    Response w = page("GET", "/login");
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(w.body, m, std::regex("hexMD5\\('([^']*)' \\+ pw \\+ '([^']*)'\\)")));
    const std::string id = unOctal(m[1]), challenge = unOctal(m[2]);
    const std::string answer = chapAnswer(w.body, "radpw");
    w = page("POST", "/login", "username=bob&password=" + answer);
    EXPECT_TRUE(has(w, "You are connected")) << w.body;
    EXPECT_EQ(sessionBy(), "http-chap");
    ASSERT_TRUE(server.await(1));
    const std::string req = server.received()[0];
    EXPECT_EQ(testing::attrOf(req, 3).substr(0, 1), id);  // CHAP-Password: id and answer
    EXPECT_EQ(testing::attrOf(req, 3).size(), 17u);
    EXPECT_EQ(testing::attrOf(req, 60), challenge);
    EXPECT_EQ(testing::attrOf(req, 2), "");  // no User-Password beside it
}

TEST_F(Portal, WhoTheBrowserIs) {
    // The PC may name the device it speaks for; the name comes upper-cased.
    Response w = page("GET", "/login?mac=aa:bb:cc:00:11:22", "", "127.0.0.1:1",
                      {{"User-Agent", "Mozilla/5.0 (Linux; Android 14)"}});
    ASSERT_EQ(w.status, 200) << w.body;
    ItemP phone = clientRow("web-127.0.0.1");
    ASSERT_TRUE(phone);
    EXPECT_EQ(phone->get("mac-address"), "AA:BB:CC:00:11:22");
    EXPECT_EQ(phone->get("kind"), "phone");
    w = page("GET", "/login?mac=nonsense");
    EXPECT_EQ(w.status, 503);
    EXPECT_TRUE(has(w, "invalid mac address"));
    EXPECT_TRUE(has(w, "Hotspot unavailable"));

    // Another host cannot pass as that device: its "mac" is not listened to.
    cookie.clear();
    w = page("GET", "/login?mac=AA:BB:CC:00:11:22", "", "10.5.50.77:5000");
    ASSERT_EQ(w.status, 200) << w.body;
    ItemP other = clientRow("web-10.5.50.77");
    ASSERT_TRUE(other);
    EXPECT_NE(other->get("mac-address"), "AA:BB:CC:00:11:22");

    // A phone on the PC's own Wi-Fi is known by the MAC the PC saw.
    {
        std::lock_guard<std::mutex> l(r.hw->mu);
        r.hw->State = "on";
        r.hw->PCIP = "192.168.137.1";
        r.hw->macByIP["192.168.137.23"] = "de:ad:be:ef:00:01";
    }
    cookie.clear();
    w = page("GET", "/login", "", "192.168.137.23:5000", {{"Host", "192.168.137.1"}});
    ASSERT_EQ(w.status, 200) << w.body;
    ASSERT_TRUE(clientRow("web-192.168.137.23"));
    EXPECT_EQ(clientRow("web-192.168.137.23")->get("mac-address"), "DE:AD:BE:EF:00:01");
}

TEST_F(Portal, Unavailable) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        for (const ItemP& s : r.T["/ip/hotspot"].Items) s->put("disabled", "true");
    }
    Response w = page("GET", "/login");
    EXPECT_EQ(w.status, 503);
    EXPECT_TRUE(has(w, "no hotspot server is enabled on this router"));
    EXPECT_TRUE(has(w, "check that a hotspot server is enabled"));
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.state = "booting";
    }
    EXPECT_TRUE(has(page("GET", "/status"), "router is not running"));
}

TEST_F(Portal, PortalClientsAreBounded) {
    // One browser logs in; then many come and go without a cookie of their own.
    Response w =
        page("GET", "/login?username=" + voucher + "&password=" + voucher, "", "127.0.0.1:1");
    ASSERT_TRUE(has(w, "You are connected")) << w.body;
    for (int i = 0; i < 300; i++)
        call("GET", "/login", "",
             "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1", "www");
    std::lock_guard<std::mutex> l(r.mu);
    size_t portal = 0;
    bool kept = false;
    for (const ItemP& c : r.T["/sim/client"].Items) {
        portal += c->get("_auto") == "portal";
        kept = kept || c->get("name") == "web-127.0.0.1";
    }
    // Half of the hotspot's pool of 253 addresses at most: the rest stays for real clients.
    EXPECT_EQ(portal, 126u);
    EXPECT_TRUE(kept) << "a client with a session is never pushed out";
    EXPECT_LE(r.sim->chap.size(), 256u);
    for (int i = 0; i < 100; i++) {
        ItemP c = r.sim->newClient("laptop", "bridge-hotspot", "test");
        ASSERT_TRUE(c);
        Err e = r.sim->clientConnect(c);
        ASSERT_FALSE(e) << i << ": " << e->Msg;
    }
}

TEST_F(Portal, SmallPoolsKeepRoomForRealClients) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.byName("/ip/pool", "hs-pool-1")->put("ranges", "10.5.50.2-10.5.50.5");
    }
    for (int i = 0; i < 10; i++) {
        Response w = call("GET", "/login", "", "10.9.0." + std::to_string(i) + ":1", "www");
        EXPECT_EQ(w.status, 200) << i << w.body;
    }
    std::lock_guard<std::mutex> l(r.mu);
    size_t portal = 0;
    for (const ItemP& c : r.T["/sim/client"].Items) portal += c->get("_auto") == "portal";
    EXPECT_EQ(portal, 2u);
    for (int i = 0; i < 2; i++)
        EXPECT_FALSE(r.sim->clientConnect(r.sim->newClient("laptop", "bridge-hotspot", "test")));
}

TEST_F(Portal, PageFiles) {
    Response w = page("GET", "/hotspot/style.css");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.get("Content-Type"), "text/css");
    w = page("GET", "/hotspot/login.html");
    EXPECT_TRUE(has(w, "$(identity)")) << "assets are sent as stored";
    EXPECT_EQ(w.get("Content-Type"), "text/html");
    EXPECT_EQ(page("GET", "/md5.js").get("Content-Type"), "application/javascript");
    EXPECT_EQ(page("GET", "/hotspot/nosuch.png").status, 404);
    // Opened on their own, stored files run sandboxed as downloads do; previews keep what
    // the studio's frames allow them; the live pages keep their forms and scripts, in an
    // origin of their own. The console's own files are no stored files.
    const char* live = "sandbox allow-forms allow-scripts allow-popups allow-modals";
    struct Sandbox {
        const char* target;
        const char* policy;
    } sandboxes[] = {
        {"/hotspot/login.html", "sandbox"},
        {"/hotspot/style.css", "sandbox"},
        {"/md5.js", "sandbox"},
        {"/style.css", "sandbox"},
        {"/hspreview/hotspot/md5.js", "sandbox"},
        {"/hspreview/hotspot/login.html", "sandbox allow-scripts allow-forms"},
        {"/login", live},
        {"/alogin.html", live},
        {"/", "frame-ancestors 'self'"},
        {"/app.js", "frame-ancestors 'self'"},
    };
    for (const Sandbox& c : sandboxes) {
        w = page("GET", c.target);
        EXPECT_EQ(w.status, 200) << c.target;
        EXPECT_EQ(w.get("Content-Security-Policy"), c.policy) << c.target;
        EXPECT_EQ(w.get("X-Content-Type-Options"), "nosniff") << c.target;
        // Nothing a user stores, nor anything else here, becomes a service worker.
        w = page("GET", c.target, "", "127.0.0.1:40000", {{"Service-Worker", "script"}});
        EXPECT_EQ(w.status, 403) << c.target;
    }

    // Files outside a page set are nobody's business: not through the preview, the asset
    // paths or the site root, also when the profile names the root.
    {
        std::lock_guard<std::mutex> l(r.mu);
        Ctx ctx = Ctx::program("test");
        r.putFile(ctx, "secret.rsc", "/user add name=x password=y");
        r.putFile(ctx, "keys/style.css", "k");
        r.putFile(ctx, "site/login.html",
                  "<html><head></head>$(if a)$(else)<p>$(identity)</p>$(endif)$(nosuch)</html>");
        r.putFile(ctx, "site/old.backup", "secret");
        r.byName("/ip/hotspot/profile", "hsprof1")->put("html-directory", "/");
    }
    EXPECT_EQ(page("GET", "/hspreview/secret.rsc").status, 404);
    EXPECT_EQ(page("GET", "/hspreview/site/old.backup").status, 404);
    EXPECT_EQ(page("GET", "/hspreview/hotspot").status, 404);
    EXPECT_EQ(page("GET", "/secret.rsc").status, 404);
    EXPECT_EQ(page("GET", "/hotspot/secret.rsc").status, 404);
    w = page("GET", "/hotspot/style.css");
    EXPECT_EQ(w.status, 200) << "the default set stands in for the root";

    // The preview renders with sample values and keeps links inside the preview.
    w = page("GET", "/hspreview/hotspot/status.html?state=status");
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(has(w, "a7k2mp"));
    EXPECT_TRUE(has(w, "46.0 MiB"));
    EXPECT_TRUE(has(w, "<head><base href=\"/hspreview/hotspot/\">"));
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.single("/system/identity")->put("name", "<script>x</script>");
    }
    w = page("GET", "/hspreview/site/login.html");
    EXPECT_TRUE(has(w, "<p>&lt;script&gt;x&lt;/script&gt;</p>$(nosuch)")) << w.body;
    EXPECT_TRUE(has(page("GET", "/hspreview/hotspot/login.html?state=error"),
                    "invalid username or password"));
}

TEST_F(Portal, MissingPage) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.removeWhere("/file",
                      [](const Item& f) { return f.get("name") == "hotspot/status.html"; });
    }
    page("GET", "/login?username=" + voucher + "&password=" + voucher);
    Response w = page("GET", "/status");
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(has(w, "status.html is missing from /file hotspot")) << w.body;
}

}  // namespace
}  // namespace nelvar
