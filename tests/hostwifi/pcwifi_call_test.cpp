// The console's pcwifi and qr calls, on a router without radios unless a test adds one.
#include <gtest/gtest.h>

#include "http/web_fixture.h"

namespace nelvar {
namespace {

using json = nlohmann::json;

// Runs on one router from start to end, so each step sees what the earlier ones stored: first the
// defaults, then the password and radio choices, then a radio added by hand.
TEST_F(WebTest, PCWifiCallStoresTheChoices) {
    EXPECT_EQ(get("/gui/pcwifi?t=unknown"), (json{{"error", "not available"}}));
    std::string t = login();
    json j = get("/gui/pcwifi?t=" + t);
    EXPECT_EQ(j["state"], "off") << j.dump();
    EXPECT_TRUE(j["radios"].is_null());
    EXPECT_EQ(j["clients"], json::array());
    EXPECT_EQ(j["want"],
              (json{{"on", false}, {"radio", "auto"}, {"captive", true}, {"password", ""}}));
    EXPECT_FALSE(j.contains("portal"));
    EXPECT_FALSE(j.contains("wifiQR"));

    // The rows run in order on the same stored settings, so a refused password leaves the one from
    // an earlier row. Spaces around a password are cut before its length counts: "  12345678  " is
    // stored as 8 characters. 7 and 64 characters are refused, 63 is kept, and a blank one clears
    // the password. A radio that is empty or left out reads back as "auto", even after "wlan2".
    struct Case {
        json body;
        std::string password;  // what stays stored
        std::string radio;
    } cases[] = {
        {{{"password", "  12345678  "}, {"radio", "wlan2"}}, "12345678", "wlan2"},
        {{{"password", "1234567"}, {"radio", ""}}, "12345678", "auto"},
        {{{"password", std::string(63, 'p')}}, std::string(63, 'p'), "auto"},
        {{{"password", std::string(64, 'q')}}, std::string(63, 'p'), "auto"},
        {{{"password", "   "}}, "", "auto"},
    };
    for (Case& c : cases) {
        c.body["t"] = t;
        j = post("pcwifi", c.body);
        EXPECT_EQ(j["want"]["password"], c.password) << c.body.dump();
        EXPECT_EQ(j["want"]["radio"], c.radio) << c.body.dump();
    }
    // A body that is no JSON changes nothing but still answers.
    Response w = call("POST", "/gui/pcwifi?t=" + t, "{not json");
    // The token travels in the query here, as this body can't carry it. "auto" is what the last
    // row above left.
    EXPECT_EQ(parsed(w)["want"]["radio"], "auto");

    // Radios are listed as the configuration has them.
    {
        // Held only while the row is added, and released before the request that reads it back.
        std::lock_guard<std::mutex> l(r.mu);
        r.addItem(*menuAt("/interface/wifi"),
                  {{"name", "wifi1"}, {"configuration.ssid", "Shop"}, {"security.passphrase", "k"}},
                  true);
    }
    j = get("/gui/pcwifi?t=" + t);
    ASSERT_TRUE(j["radios"].is_array()) << j.dump();
    EXPECT_EQ(j["radios"][0]["name"], "wifi1");
    EXPECT_EQ(j["radios"][0]["ssid"], "Shop");
    // Not open, because the row has a passphrase.
    EXPECT_EQ(j["radios"][0]["open"], false);
}

TEST_F(WebTest, PCWifiCallRightsPortalAndJoinCode) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        // This group has neither the write nor the sensitive policy; the checks on the viewer
        // below rest on that.
        r.addItem(*menuAt("/user/group"), {{"name", "viewer"}, {"policy", "winbox,read"}}, true);
        r.addItem(*menuAt("/user"), {{"name", "view"}, {"group", "viewer"}, {"password", "v"}},
                  true);
        r.single("/sim/settings")->put("pc-wifi-password", "secret-pc-pass");
    }
    std::string admin = login(), viewer = login("view", "v");
    // Holding the step lock keeps the controller's loop out while the state is set by hand.
    std::lock_guard<std::mutex> steps(r.hw->stepMu);
    {
        std::lock_guard<std::mutex> l(r.hw->mu);
        r.hw->State = "on";
        r.hw->PCIP = "192.168.137.1";
        // The name and the password each hold a character that the join text must escape, so "a;b"
        // has to come out as a\;b.
        r.hw->SSID = "a;b";
        r.hw->Pass = "p:w";
    }
    json j = get("/gui/pcwifi?t=" + admin);
    EXPECT_EQ(j["portal"], "http://192.168.137.1/login");
    EXPECT_EQ(j["wifiQR"], "WIFI:T:WPA;S:a\\;b;P:p\\:w;;");
    EXPECT_EQ(j["pass"], "p:w");
    EXPECT_EQ(j["want"]["password"], "secret-pc-pass");
    std::string cmd = j.value("firewallCmd", "");
    // rfind from position 0 tests for a prefix. The program's path differs between machines, so
    // only the text before and after it is compared.
    EXPECT_EQ(cmd.rfind("netsh advfirewall firewall add rule name=\"Nelvar\" dir=in action=allow "
                        "program=\"",
                        0),
              0u);
    EXPECT_NE(cmd.find("\" enable=yes profile=any remoteip=localsubnet"), std::string::npos);

    // Without the sensitive right no password shows, and no join code that holds one.
    j = get("/gui/pcwifi?t=" + viewer);
    EXPECT_EQ(j["pass"], "");
    EXPECT_EQ(j["want"]["password"], "");
    EXPECT_FALSE(j.contains("wifiQR"));
    EXPECT_EQ(j["portal"], "http://192.168.137.1/login");
    // Without the write right nothing is stored.
    EXPECT_EQ(post("pcwifi", {{"t", viewer}, {"on", true}}),
              (json{{"error", "not enough permissions (9)"}}));
    // Taken after the last request, to read the stored value itself: the refused call must have
    // left it "false".
    std::lock_guard<std::mutex> l(r.mu);
    EXPECT_EQ(r.single("/sim/settings")->get("pc-wifi"), "false");
}

TEST_F(WebTest, QRCall) {
    Response w = call("GET", "/gui/qr?t=unknown&text=x");
    EXPECT_EQ(w.status, 403);
    std::string t = login();
    w = call("GET", "/gui/qr?t=" + t + "&text=hello%3Bthere");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.get("Content-Type"), "image/svg+xml");
    EXPECT_EQ(w.get("Cache-Control"), "no-store");
    // The text is 11 bytes once %3B is decoded, which fits the smallest code: 21 modules a side,
    // plus a margin of 4 on both sides, makes 29.
    EXPECT_EQ(
        std::string(w.content())
            .rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" width=\"240\"",
                   0),
        0u);
    // One byte over the 213 that the largest supported code holds.
    w = call("GET", "/gui/qr?t=" + t + "&text=" + std::string(214, 'a'));
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(std::string(w.content()), "text too long for a QR code\n");
}

}  // namespace
}  // namespace nelvar
