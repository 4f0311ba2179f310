// The web front door: routes, static files, the hotspot gate, the session reaper and the JSON
// answer form.
#include <gtest/gtest.h>

#include "core/services.h"
#include "http/web_fixture.h"

namespace nelvar {
namespace {

using json = nlohmann::json;

TEST_F(WebTest, RoutesAndStaticFiles) {
    struct Case {
        const char* target;
        int status;
        const char* header;  // name=value that the answer must carry, or empty
        const char* body;    // the start of the body, or empty
    };
    const Case cases[] = {
        {"/xterm.js", 200, "Content-Type=text/javascript; charset=utf-8", ""},
        {"/xterm.css", 200, "Cache-Control=no-cache", ""},
        {"/addon-fit.js", 200, "Cache-Control=no-cache", ""},
        {"/fonts/plex-sans-condensed-600.woff2", 200, "Content-Type=font/woff2", "wOF2"},
        {"/fonts/LICENSE.txt", 200, "Content-Type=text/plain; charset=utf-8", ""},
        {"/nope.js", 404, "Cache-Control=no-cache", "404 page not found\n"},
        {"/fonts/", 404, "", "404 page not found\n"},
        {"/webfig", 302, "Location=/", ""},
        {"/webfig/x/y", 302, "Location=/", ""},
        {"/gui", 301, "Location=/gui/", ""},
        {"/gui?t=1", 301, "Location=/gui/?t=1", ""},
        {"/hotspot", 301, "Location=/hotspot/", ""},
        {"/gui/nope", 404, "Content-Type=text/plain; charset=utf-8", "404 page not found\n"},
        {"/gui/", 404, "", "404 page not found\n"},
        {"/a/../xterm.js", 301, "Location=/xterm.js", ""},
        {"//xterm.js", 301, "Location=/xterm.js", ""},
        {"/index.html", 301, "Location=./", ""},
        {"/rest/ip/address", 401, "WWW-Authenticate=Basic realm=\"RouterOS\"", "{\"error\":401"},
        {"/rest", 401, "", "{\"error\":401"},
        {"/gui/term", 403, "", "terminal is only available for simulated routers\n"},
        // The portal answers, though no cable leads to the hotspot here.
        {"/login", 503, "Content-Type=text/html; charset=utf-8", "<!DOCTYPE html>"},
        // A router outside the lab has no lab calls: they fall through to the files.
        {"/lab/state", 404, "Cache-Control=no-cache", "404 page not found\n"},
        {"/r/r2/gui/state", 404, "", "404 page not found\n"},
    };
    for (const Case& k : cases) {
        for (const char* service : {"www", "www-ssl", "winbox"}) {
            Response w = call("GET", k.target, "", "192.168.88.20:5000", service);
            EXPECT_EQ(w.status, k.status) << service << " " << k.target;
            EXPECT_EQ(w.get("Server"), "Nelvar") << service << " " << k.target;
            if (*k.header) {
                std::string h = k.header;
                size_t eq = h.find('=');
                EXPECT_EQ(w.get(h.substr(0, eq)), h.substr(eq + 1)) << service << " " << k.target;
            }
            EXPECT_EQ(std::string(w.content()).substr(0, strlen(k.body)), k.body)
                << service << " " << k.target;
        }
    }
}

TEST_F(WebTest, HotspotGateLeadsPhonesToThePortal) {
    {
        std::lock_guard<std::mutex> l(r.hw->mu);
        r.hw->State = "on";
        r.hw->PCIP = "192.168.137.1";
    }
    const std::string phone = "192.168.137.23:51000";
    const Headers away{{"Host", "example.com"}};
    const Headers pc{{"Host", "192.168.137.1"}};

    // The console is not for phones, whatever they ask for.
    for (const char* path : {"/", "/login", "/gui/state", "/xterm.js"}) {
        Response w = call("GET", path, "", phone, "winbox", pc);
        EXPECT_EQ(w.status, 403) << path;
        EXPECT_EQ(w.get("Server"), "Nelvar");
        EXPECT_NE(w.body.find("The router console is not available from the Wi-Fi hotspot."),
                  std::string::npos);
    }
    // Browsing elsewhere leads to the portal with the page asked for, always as http.
    for (const char* service : {"www", "www-ssl"}) {
        Response w = call("GET", "/a/b?x=1&y=2", "", phone, service, away);
        EXPECT_EQ(w.status, 302) << service;
        EXPECT_EQ(
            w.get("Location"),
            "http://192.168.137.1/login?dst=http%3A%2F%2Fexample.com%2Fa%2Fb%3Fx%3D1%26y%3D2");
        EXPECT_EQ(w.get("Cache-Control"), "no-store");
    }
    // Asking the PC itself: the console's paths go to the portal's login, its own pass on.
    for (const char* path : {"/", "/gui/info", "/rest/system/identity", "/xterm.js"}) {
        Response w = call("GET", path, "", phone, "www", pc);
        EXPECT_EQ(w.status, 302) << path;
        EXPECT_EQ(w.get("Location"), "http://192.168.137.1/login") << path;
    }
    for (const char* path : {"/hotspot/login.html", "/md5.js"})
        EXPECT_EQ(call("GET", path, "", phone, "www", pc).status, 200) << path;
    EXPECT_EQ(call("GET", "/status", "", phone, "www", pc).status, 503) << "no cable, no client";
    // The base names the www port when it is not 80.
    auto svc = std::make_shared<Services>(r, web, "127.0.0.1", nullptr, std::vector<HostKey>{});
    svc->s["www"] = svcState{"www", nullptr, 8080, 8080, "running"};
    r.svc = svc;
    EXPECT_EQ(call("GET", "/", "", phone, "www", {{"Host", "192.168.137.1:8080"}}).get("Location"),
              "http://192.168.137.1:8080/login");
    // Peers that are not hotspot phones pass: the LAN, the PC itself, and everyone while the
    // PC hotspot is off.
    EXPECT_EQ(call("GET", "/gui/state", "", "192.168.88.20:5000", "winbox").status, 200);
    EXPECT_EQ(call("GET", "/gui/state", "", "192.168.137.1:5000", "winbox").status, 200);
    {
        std::lock_guard<std::mutex> l(r.hw->mu);
        r.hw->State = "off";
    }
    EXPECT_EQ(call("GET", "/gui/state", "", phone, "winbox").status, 200);
}

TEST_F(WebTest, ReaperDropsSessionsIdleForMoreThanTwoHours) {
    std::string kept = login(), dropped = login();
    ASSERT_EQ(activeRows(), 2u);
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> l(web->mu);
        web->sessions[kept]->last = now - std::chrono::minutes(119);
        web->sessions[dropped]->last = now - std::chrono::seconds(7201);
    }
    web->sweep(now);
    EXPECT_TRUE(web->session(kept));
    EXPECT_FALSE(web->session(dropped));
    EXPECT_EQ(activeRows(), 1u);
    EXPECT_EQ(get("/gui/info?t=" + dropped), (json{{"error", "session expired"}}));
}

TEST(JSONOut, HTMLCharactersStandForThemselves) {
    Response w;
    jsonOut(w, 201, nlohmann::ordered_json{{"b", "<b>&amp;</b>"}, {"a", "\u2028\x01"}});
    EXPECT_EQ(w.status, 201);
    EXPECT_EQ(w.get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, "{\"b\":\"<b>&amp;</b>\",\"a\":\"\\u2028\\u0001\"}\n");
}

}  // namespace
}  // namespace nelvar
