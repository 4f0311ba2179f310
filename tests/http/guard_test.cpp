// Which requests the web side takes at all: a Host that names the router, and for calls that
// change something an Origin of the router's own pages.
#include "http/guard.h"

#include <gtest/gtest.h>

#include "http/web_fixture.h"

namespace nelvar {
namespace {

using json = nlohmann::json;

// The peer address, the service and the path stay the same in all cases, so the Host header alone
// decides between 200 and 403.
TEST_F(WebTest, HostMustNameTheRouter) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        // Stored in mixed case and asked for in lower case below: names are compared without
        // regard to case.
        r.add("/ip/dns/static", {"name", "Console.Example", "address", "127.0.0.1"});
        // A static name counts only if it leads to the router. This one points to another address,
        // and the next one is disabled; both are refused.
        r.add("/ip/dns/static", {"name", "elsewhere.example", "address", "203.0.113.7"});
        r.add("/ip/dns/static",
              {"name", "off.example", "address", "127.0.0.1", "disabled", "true"});
    }
    struct Case {
        // An empty text means that no Host header is sent at all, not an empty one.
        const char* host;
        int status;
    } cases[] = {
        {"", 200},  // tools that name no host
        {"127.0.0.1", 200},
        {"127.0.0.1:8291", 200},
        {"127.45.0.9", 200},
        {"localhost", 200},
        {"LocalHost:80", 200},
        {"localhost.", 200},
        {"lab.localhost", 200},
        {"[::1]", 200},
        {"[::1]:8080", 200},
        {"[0:0::1]", 200},
        {"192.168.88.1", 200},        // the router's own address
        {"hotspot.nelvar.lan", 200},  // the hotspot's DNS name
        {"router.nelvar.lan:81", 200},
        {"console.example", 200},  // a static name of the router's
        {"attacker.example", 403},
        {"attacker.example:8291", 403},
        {"elsewhere.example", 403},
        {"off.example", 403},
        {"localhost.attacker.example", 403},
        {"127.0.0.1.nip.io", 403},
        {"203.0.113.9", 403},
        {"[2001:db8::1]:80", 403},
        {"2130706433", 403},
        {"::1", 403},
        {"[::1", 403},
        {"[::1]x", 403},
        {"127.0.0.1:", 403},
        {"127.0.0.1:99999", 403},
        {"127.0.0.1:8o", 403},
        {"admin@127.0.0.1", 403},
        {"127.0.0.1/x", 403},
        {"local host", 403},
        {":80", 403},
    };
    for (const Case& c : cases) {
        Headers h;
        if (*c.host) h.emplace_back("Host", c.host);
        Response w = call("GET", "/gui/state", "", "127.0.0.1:40000", "winbox", h);
        EXPECT_EQ(w.status, c.status) << c.host;
        // The Server header is set on refusals too.
        EXPECT_EQ(w.get("Server"), "Nelvar") << c.host;
        if (c.status == 403) {
            EXPECT_NE(w.body.find("does not answer to that host name"), std::string::npos);
        }
    }
    // Two Host headers leave it open which one the browser meant.
    EXPECT_EQ(call("GET", "/gui/state", "", "127.0.0.1:40000", "winbox",
                   {{"Host", "127.0.0.1"}, {"host", "attacker.example"}})
                  .status,
              400);
}

// Covers what counts as a change, which origins match the router, and the portal paths that are
// left out of the check.
TEST_F(WebTest, CallsThatChangeSomethingComeFromTheRoutersOwnPages) {
    // Working credentials, so a login that gets past the check returns a token and one that does
    // not can be told apart by its absence.
    const std::string body = R"({"host":"127.0.0.1","user":"admin","password":"pw"})";
    struct Case {
        const char* method;
        const char* path;
        const char* host;
        const char* origin;  // "-": none
        // Decides when there is no Origin: "cross-site" is refused then, while "same-origin" or no
        // header at all passes.
        const char* site;    // Sec-Fetch-Site; "-": none
        bool refused;
    } cases[] = {
        // The browser console itself, and tools that send no Origin.
        {"POST", "/gui/login", "127.0.0.1:8291", "http://127.0.0.1:8291", "same-origin", false},
        {"POST", "/gui/login", "localhost", "http://localhost", "-", false},
        {"POST", "/gui/login", "[::1]:8291", "http://[::1]:8291", "-", false},
        {"POST", "/gui/login", "127.0.0.1:8291", "-", "-", false},
        {"POST", "/gui/login", "127.0.0.1:8291", "-", "same-origin", false},
        {"POST", "/gui/login", "-", "http://127.0.0.1:8291", "-", false},
        // Pages of other sites, also other programs on this PC and sandboxed frames.
        {"POST", "/gui/login", "127.0.0.1:8291", "http://attacker.example", "cross-site", true},
        {"POST", "/gui/login", "127.0.0.1:8291", "http://127.0.0.1:3000", "same-site", true},
        {"POST", "/gui/login", "127.0.0.1:8291", "http://localhost:8291", "-", true},
        {"POST", "/gui/login", "127.0.0.1", "http://127.0.0.1:80x", "-", true},
        {"POST", "/gui/login", "127.0.0.1:8291", "null", "-", true},
        {"POST", "/gui/login", "127.0.0.1:8291", "file://", "-", true},
        {"POST", "/gui/login", "127.0.0.1:8291", "http://127.0.0.1:8291/x", "-", true},
        {"POST", "/gui/login", "127.0.0.1:8291", "-", "cross-site", true},
        {"POST", "/gui/login", "-", "http://attacker.example", "-", true},
        {"POST", "/gui/exec", "127.0.0.1:8291", "http://attacker.example", "-", true},
        {"PUT", "/rest/ip/address", "127.0.0.1:8291", "http://attacker.example", "-", true},
        {"DELETE", "/rest/ip/address/*1", "127.0.0.1:8291", "null", "-", true},
        {"POST", "/lab/add", "127.0.0.1:8291", "http://attacker.example", "-", true},
        {"POST", "/r/r2/gui/login", "127.0.0.1:8291", "http://attacker.example", "-", true},
        {"POST", "/r/r2/r/r3/rest/x", "127.0.0.1:8291", "http://attacker.example", "-", true},
        // Reading is no change; a WebSocket is.
        {"GET", "/gui/state", "127.0.0.1:8291", "http://attacker.example", "cross-site", false},
        {"GET", "/gui/term", "127.0.0.1:8291", "http://attacker.example", "-", true},
        // The portal takes logins from a hotspot's external login pages.
        {"POST", "/login", "127.0.0.1:8291", "http://attacker.example", "cross-site", false},
        {"POST", "/guide", "127.0.0.1:8291", "http://attacker.example", "-", false},
    };
    for (const Case& c : cases) {
        Headers h;
        if (std::string(c.host) != "-") h.emplace_back("Host", c.host);
        if (std::string(c.origin) != "-") h.emplace_back("Origin", c.origin);
        if (std::string(c.site) != "-") h.emplace_back("Sec-Fetch-Site", c.site);
        // Makes the GET a WebSocket handshake. It opens a channel for commands, so it is held to
        // the same rule as a POST.
        if (std::string(c.path) == "/gui/term") h.emplace_back("Upgrade", "websocket");
        // Browsers send text/plain to other sites without asking first, so the refusal has to come
        // from the headers above and not from the content type.
        h.emplace_back("Content-Type", "text/plain");
        Response w = call(c.method, c.path, body, "127.0.0.1:40000", "winbox", h);
        std::string what = std::string(c.method) + " " + c.path + " " + c.origin + " " + c.site;
        if (c.refused) {
            EXPECT_EQ(w.status, 403) << what;
            EXPECT_EQ(w.body, "Cross-site request refused.\n") << what;
        } else {
            // The status is left open here: the request passed the check, but what its path then
            // answers is not the matter of this test.
            EXPECT_NE(w.body, "Cross-site request refused.\n") << what;
        }
        if (std::string(c.path) == "/gui/login") {
            // The token shows whether the login was carried out, which the status and text alone
            // would not.
            EXPECT_EQ(parsed(w).contains("t"), !c.refused) << what << " " << w.body;
        }
    }
    // Over TLS the default port is 443.
    tls = true;
    // Neither header names a port; both sides are filled in with 443 and match.
    EXPECT_TRUE(parsed(call("POST", "/gui/login", body, "127.0.0.1:40000", "www-ssl",
                            {{"Host", "localhost"}, {"Origin", "https://localhost"}}))
                    .contains("t"));
    // Same host name, but the origin is a plain http page, which is not one of the pages served
    // over TLS.
    EXPECT_EQ(call("POST", "/gui/login", body, "127.0.0.1:40000", "www-ssl",
                   {{"Host", "localhost"}, {"Origin", "http://localhost"}})
                  .status,
              403);
}

// Splits a Host value into name and port. The name comes back in lower case, without its brackets
// and without one trailing dot: "Example.COM." gives "example.com".
TEST(HostHeader, Authority) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        // 0 stands for a missing port. That is unambiguous because "a:0" itself is refused; the
        // valid range is 1 to 65535.
        int port;
    } cases[] = {
        {"Example.COM.", true, "example.com", 0},
        {"a:1", true, "a", 1},
        {"[::1]:65535", true, "::1", 65535},
        {"[fe80::1]", true, "fe80::1", 0},
        {"a:0", false, "", 0},
        {"a:65536", false, "", 0},
        {"[1.2.3.4]", false, "", 0},
        {"[]", false, "", 0},
        {"", false, "", 0},
        {".", false, "", 0},
        {"a:1:2", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        // Starts at -1 so that an expected 0 must have been written by the call.
        int port = -1;
        EXPECT_EQ(splitAuthority(c.text, host, port), c.ok) << c.text;
        // After a refusal the two outputs are not looked at; callers should not rely on them then.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

}  // namespace
}  // namespace nelvar
