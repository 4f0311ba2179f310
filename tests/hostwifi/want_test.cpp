/*
 * Sets up radios and hotspots in the simulated router's tables and checks what the PC is asked to
 * send out over its own Wi-Fi. A case fills the tables through the helpers inside want, which
 * holds the router's lock for that, lets go and then asks pcWifiWant for the answer. The tables
 * are emptied on each such round, but r.state is not. The last test is about pcPassword, which
 * keeps its result in the same settings row the other tests use for their switches.
 */
#include <gtest/gtest.h>

#include "core/router_fixture.h"
#include "hostwifi/hostwifi.h"

namespace nelvar {
namespace {

// Radios and hotspots as the cases set them up, on empty tables.
class WantTest : public RouterTest {
  protected:
    // setup runs with r.mu held, so it may touch r.T freely but must not lock again. The inner
    // block ends before pcWifiWant is called, which therefore starts without the lock.
    wifiWant want(const std::function<void()>& setup) {
        {
            std::lock_guard<std::mutex> l(r.mu);
            r.T.clear();
            // Switched on before setup runs, so that a case can still put "false" over it, as the
            // first one in Reasons does.
            r.single("/sim/settings")->put("pc-wifi", "true");
            setup();
        }
        return pcWifiWant(r);
    }
    // With the defaults this is an enabled access point without a security profile; a case spells
    // out just what differs.
    void radio(const std::string& name, const std::string& band,
               const std::string& mode = "ap-bridge", const std::string& profile = "",
               const std::string& ssid = "net", bool disabled = false) {
        row("/interface/wireless", Item{{"name", name},
                                        {"band", band},
                                        {"mode", mode},
                                        {"security-profile", profile},
                                        {"ssid", ssid},
                                        {"disabled", disabled ? "true" : "false"}});
    }
    // These rows use dotted keys, take the SSID from the name ("w-wifi1") and carry no disabled
    // key at all.
    void wifi(const std::string& name, const std::string& band, const std::string& mode,
              const std::string& pass = "") {
        row("/interface/wifi", Item{{"name", name},
                                    {"channel.band", band},
                                    {"configuration.mode", mode},
                                    {"configuration.ssid", "w-" + name},
                                    {"security.passphrase", pass}});
    }
    // A row straight into the menu's store, as a view's rows are kept there.
    void row(const std::string& menu, Item it) {
        // The menu must be a path that menuAt finds, since the result is used at once.
        const Menu* m = menuAt(menu);
        // A view shares its store with other rows, so the type value is what marks this row as
        // belonging to the view.
        if (!m->View.empty()) it["type"] = m->TypeVal;
        r.T[m->Store()].add(std::make_shared<Item>(std::move(it)));
    }
    void bridged(const std::string& port, const std::string& bridge) {
        r.T["/interface/bridge/port"].add(
            std::make_shared<Item>(Item{{"interface", port}, {"bridge", bridge}}));
    }
    void hotspot(const std::string& iface) {
        r.T["/ip/hotspot"].add(std::make_shared<Item>(Item{{"interface", iface}}));
    }
    // Takes no lock itself: call it inside a setup passed to want.
    void set(const std::string& key, const std::string& value) {
        r.single("/sim/settings")->put(key, value);
    }
};

TEST_F(WantTest, Reasons) {
    // The radio would do as an access point, so the switch alone decides here. captive comes out
    // false too, although its setting is "true".
    wifiWant w = want([&] {
        set("pc-wifi", "false");
        set("pc-wifi-captive", "true");
        radio("wlan1", "2ghz-b/g/n");
    });
    EXPECT_FALSE(w.on);
    EXPECT_EQ(w.reason, "switched off");
    EXPECT_FALSE(w.captive);

    // Clearing the tables does not reset the state; it holds for the following calls until it is
    // set again.
    r.state = "booting";
    w = want([&] { radio("wlan1", "2ghz-b/g/n"); });
    EXPECT_EQ(w.reason, "the simulated router is starting");
    r.state = "off";
    w = want([&] { radio("wlan1", "2ghz-b/g/n"); });
    EXPECT_EQ(w.reason, "the simulated router is switched off");
    // Back to running, or the next case would not get as far as looking at the radios.
    r.state = "running";

    // Each row fails for one reason: a station, a disabled access point, and a station in the
    // other menu. Here captive keeps its setting although on is false.
    w = want([&] {
        set("pc-wifi-captive", "true");
        radio("wlan1", "2ghz-b/g/n", "station");
        radio("wlan2", "5ghz-a/n/ac", "ap-bridge", "", "x", true);
        wifi("wifi1", "2ghz-ax", "station");
    });
    EXPECT_FALSE(w.on);
    EXPECT_EQ(w.reason, "the simulated router has no enabled Wi-Fi access point");
    EXPECT_TRUE(w.captive);
}

TEST_F(WantTest, Choice) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        // l3 is the bridge when the radio is an enabled port of one, otherwise the radio itself.
        const char *iface, *band, *l3;
    };
    Case cases[] = {
        {"hotspot radio first, whatever its band",
         [&] {
             // wlan1 would win on its band. wlan2 is picked because its bridge has the hotspot,
             // which also makes l3 the bridge.
             radio("wlan1", "2ghz-b/g/n");
             radio("wlan2", "5ghz-a/n/ac");
             bridged("wlan2", "bridge-hs");
             hotspot("bridge-hs");
         },
         "wlan2", "5", "bridge-hs"},
        {"2.4 GHz before 5 GHz among hotspot radios",
         [&] {
             // Both radios have a hotspot and wlan1 stands first in the table, so the band must be
             // what picks wlan2.
             radio("wlan1", "5ghz-a/n/ac");
             radio("wlan2", "2ghz-b/g/n");
             hotspot("wlan1");
             hotspot("wlan2");
         },
         "wlan2", "2.4", "wlan2"},
        {"ties keep table order, wireless before wifi",
         [&] {
             // Added first and still not chosen: the menu counts before the time of adding.
             wifi("wifi1", "2ghz-ax", "ap");
             radio("wlan1", "2ghz-b/g/n");
         },
         "wlan1", "2.4", "wlan1"},
        {"named radio wins",
         [&] {
             // Without the setting this one would win on its band, so the name goes before the
             // band.
             radio("wlan1", "2ghz-b/g/n");
             radio("wlan2", "5ghz-a/n/ac");
             set("pc-wifi-interface", "wlan2");
         },
         "wlan2", "5", "wlan2"},
        {"a disabled named radio falls back to the automatic choice",
         [&] {
             radio("wlan1", "2ghz-b/g/n");
             radio("wlan2", "5ghz-a/n/ac", "ap-bridge", "", "x", true);
             set("pc-wifi-interface", "wlan2");
         },
         "wlan1", "2.4", "wlan1"},
        {"wifi with an empty mode is an access point",
         [&] {
             wifi("wifi1", "5ghz-ax", "station");
             // An empty band is reported as 2.4.
             wifi("wifi2", "", "");
         },
         "wifi2", "2.4", "wifi2"},
        {"a disabled bridge port does not count",
         [&] {
             radio("wlan1", "2ghz-b/g/n");
             // Built by hand because bridged has no way to disable the port. If the port counted,
             // l3 would be "b".
             r.T["/interface/bridge/port"].add(std::make_shared<Item>(
                 Item{{"interface", "wlan1"}, {"bridge", "b"}, {"disabled", "true"}}));
             hotspot("b");
         },
         "wlan1", "2.4", "wlan1"},
    };
    for (const Case& c : cases) {
        wifiWant w = want(c.setup);
        EXPECT_TRUE(w.on) << c.name << ": " << w.reason;
        EXPECT_EQ(w.iface, c.iface) << c.name;
        EXPECT_EQ(w.band, c.band) << c.name;
        EXPECT_EQ(w.l3, c.l3) << c.name;
    }
}

TEST_F(WantTest, Security) {
    // The profile is always named "p", the name the radios below refer to.
    auto profile = [&](const std::string& mode, const std::string& key) {
        r.T["/interface/wireless/security-profiles"].add(std::make_shared<Item>(
            Item{{"name", "p"}, {"mode", mode}, {"wpa2-pre-shared-key", key}}));
    };
    wifiWant w = want([&] {
        profile("dynamic-keys", "secret123");
        // The empty SSID is replaced by a default name instead of being passed on.
        radio("wlan1", "2ghz-b/g/n", "ap-bridge", "p", "");
    });
    EXPECT_FALSE(w.open);
    EXPECT_EQ(w.pass, "secret123");
    EXPECT_EQ(w.ssid, "MikroTik");

    w = want([&] {
        // Keys are asked for but none is stored, which makes the network open.
        profile("dynamic-keys", "");
        radio("wlan1", "2ghz-b/g/n", "ap-bridge", "p");
    });
    EXPECT_TRUE(w.open);
    EXPECT_EQ(w.pass, "");

    w = want([&] {
        // The stored key is ignored because the mode is "none".
        profile("none", "secret123");
        radio("wlan1", "2ghz-b/g/n", "ap-bridge", "p");
    });
    EXPECT_TRUE(w.open);

    // No profile here: the passphrase stands in the row itself, and having one is enough to close
    // the network.
    w = want([&] { wifi("wifi1", "2ghz-ax", "ap", "wifipass1"); });
    EXPECT_FALSE(w.open);
    EXPECT_EQ(w.pass, "wifipass1");
}

TEST_F(WantTest, PCPasswordIsMadeOnceAndKept) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        // Too short to be kept: pcPassword replaces "abc", while the longer "my-own-password"
        // further down is returned as it is.
        r.single("/sim/settings")->put("pc-wifi-password", "abc");
        // Cleared so that a true seen later can come from pcPassword storing its result.
        r.dirty = false;
    }
    std::string first = pcPassword(r);
    // Six characters of "nelvar" and ten made ones; the search below starts at index 6 to look at
    // those ten, which never hold 0 or 1.
    EXPECT_EQ(first.size(), 16u);
    EXPECT_EQ(first.rfind("nelvar", 0), 0u);
    EXPECT_EQ(first.find_first_not_of("abcdefghijklmnopqrstuvwxyz23456789", 6), std::string::npos);
    EXPECT_TRUE(r.dirty);
    // The second call must read the stored value; making a new one would lock out devices that
    // know the first.
    EXPECT_EQ(pcPassword(r), first);
    {
        std::lock_guard<std::mutex> l(r.mu);
        EXPECT_EQ(r.single("/sim/settings")->get("pc-wifi-password"), first);
        r.single("/sim/settings")->put("pc-wifi-password", "my-own-password");
    }
    EXPECT_EQ(pcPassword(r), "my-own-password");
}

}  // namespace
}  // namespace nelvar
