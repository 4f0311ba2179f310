// Device and status commands: certificate signing, the update check, the cable test and
// the live values of /system/resource and /sim/models.
#include <gtest/gtest.h>

#include <regex>

#include "core/models.h"
#include "sim/sim_fixture.h"

namespace nelvar {
namespace {

// Commands go through call, which leaves their output in rows. Items are held by the pointers that
// put returns, so a test sees what a command did to an item without printing it again.
class Device : public SimRouter {
  protected:
    Device() { step(); }

    // The caller's fields are copied first and name and common-name written over them, so more can
    // add key-usage or days-valid but cannot change those two. cert("ca") gets the common name
    // ca.lan.
    ItemP cert(const std::string& name, const Args& more = {}) {
        Args a = more;
        a["name"] = name;
        a["common-name"] = name + ".lan";
        return put("/certificate", a);
    }
    // Gives a copy of the first row. A print without rows yields an empty Item, so the caller's
    // comparisons fail instead of reading past the end of rows.
    Item printed(const std::string& menu) {
        EXPECT_TRUE(call(menu + "/print").ok());
        return rows.empty() ? Item{} : rows[0];
    }
};

TEST_F(Device, SigningACertificate) {
    ItemP plain = cert("plain");
    ItemP zero = cert("zero", {{"days-valid", "0"}});
    ItemP ca = cert("ca", {{"key-usage", "key-cert-sign,crl-sign"}});
    ItemP given = cert("given", {{"key-usage", "key-cert-sign"}});
    // Drops any value put may have filled in, so that signing has to fall back on its own 365
    // days.
    plain->erase("days-valid");

    // The certificate ca is signed in this first call, so it already is signed when the next call
    // names it as the signer.
    ASSERT_TRUE(call("/certificate/sign", {{"numbers", "plain,zero,ca"}}).ok());
    ASSERT_TRUE(call("/certificate/sign", {{"numbers", "given"}, {"ca", "ca"}}).ok());
    const std::regex hex64("[0-9a-f]{64}");
    for (const ItemP& c : {plain, zero, ca, given}) {
        // The two flags are joined so that one comparison covers both.
        EXPECT_EQ(c->get("private-key") + c->get("trusted"), "truetrue");
        EXPECT_TRUE(std::regex_match(c->get("fingerprint"), hex64)) << c->get("fingerprint");
        EXPECT_EQ(c->get("issuer"), "CN=" + c->get("common-name"));
    }
    EXPECT_NE(plain->get("fingerprint"), zero->get("fingerprint"));
    // 52 weeks and 1 day are 52 * 7 + 1 = 365 days.
    EXPECT_EQ(plain->get("expires-after"), "52w1d");
    // 365 calendar days later, the same time of day.
    const std::string before = plain->get("invalid-before"), after = plain->get("invalid-after");
    // The first ten characters are the date, so the tails hold the time of day.
    EXPECT_EQ(before.substr(10), after.substr(10));
    EXPECT_TRUE(std::stoi(after.substr(0, 4)) - std::stoi(before.substr(0, 4)) == 1) << after;
    // An explicit 0 is not treated like the missing value of plain: the validity ends at the
    // moment it begins.
    EXPECT_EQ(zero->get("invalid-after"), zero->get("invalid-before"));
    EXPECT_EQ(zero->get("expires-after"), "0s");
    // Compared with "true" rather than "false", so a field that is absent passes as well.
    EXPECT_NE(plain->get("authority"), "true");
    EXPECT_EQ(ca->get("authority"), "true");
    EXPECT_NE(given->get("authority"), "true") << "signed by a CA, it is none itself";

    // A fresh signing gives a fresh fingerprint; a missing target changes nothing.
    const std::string old = plain->get("fingerprint");
    ASSERT_TRUE(call("/certificate/sign", {{".id", plain->get(".id")}}).ok());
    EXPECT_NE(plain->get("fingerprint"), old);
    ItemP fresh = cert("fresh");
    // fresh stands before the missing name, so a command that signed while still looking up its
    // targets would leave it with a fingerprint.
    EXPECT_EQ(call("/certificate/sign", {{"numbers", "fresh,nothing"}}).err, trap("no such item"));
    EXPECT_EQ(call("/certificate/sign", {}).err, trap("no such item"));
    EXPECT_FALSE(fresh->has("fingerprint"));
}

TEST_F(Device, UpdatesCableTestAndRefusals) {
    ASSERT_TRUE(call("/system/package/update/check-for-updates").ok());
    ASSERT_EQ(rows.size(), 1u);
    // The whole item is compared, so an extra field fails as much as a wrong value.
    EXPECT_EQ(rows[0], (Item{{"channel", "stable"},
                             {"installed-version", "7.18.2"},
                             {"latest-version", "7.18.2"},
                             {"status", "System is already up to date"}}));

    ASSERT_TRUE(call("/interface/ethernet/cable-test", {{"numbers", "ether1,ether3"}}).ok());
    ASSERT_EQ(rows.size(), 2u);
    // Rows follow the order of the numbers. A port with link has no cable-pairs field at all.
    EXPECT_EQ(rows[0], (Item{{"name", "ether1"}, {"status", "link-ok"}}));
    EXPECT_EQ(rows[1], (Item{{"name", "ether3"},
                             {"status", "no-link"},
                             {"cable-pairs", "open:4,open:4,open:4,open:4"}}));
    EXPECT_EQ(call("/interface/ethernet/cable-test", {{"numbers", "ether99"}}).err,
              trap("no such item"));

    struct Refusal {
        const char* path;
        const char* msg;
    } refusals[] = {
        {"/system/package/update/download", "System is already up to date"},
        {"/system/package/update/install", "System is already up to date"},
        {"/system/routerboard/upgrade", "firmware is already up to date"},
        {"/ip/hotspot/setup",
         "interactive setup is not available here; add /ip hotspot entries directly"},
        {"/ip/dhcp-server/setup",
         "interactive setup is not available here; add /ip hotspot entries directly"},
        {"/tool/fetch", "failure: fetch is disabled in the simulator"},
    };
    // The message is passed as an argument of %s, so a percent sign in it would not be read as a
    // format.
    for (const Refusal& f : refusals) EXPECT_EQ(call(f.path).err, trap("%s", f.msg)) << f.path;
}

TEST_F(Device, ResourceValues) {
    // Uptime is counted from boot, so moving that back ten seconds gives 10s as long as the print
    // follows within a second.
    r.boot = Clock::now() - std::chrono::seconds(10);
    // 42.7 has to print as 42: the load is cut to a whole number, where rounding would give 43.
    sim().cpu = 42.7;  // the step's own figure moves with the traffic
    Item res = printed("/system/resource");
    const Item want = {
        {"uptime", "10s"},
        {"version", "7.18.2 (stable)"},
        {"build-time", "2025-03-11 11:59:04"},
        {"factory-software", "7.18.2"},
        {"total-memory", "1073741824"},
        {"cpu", "ARMv7"},
        {"cpu-count", "4"},
        {"cpu-frequency", "1400"},
        {"cpu-load", "42"},
        {"total-hdd-space", "536870912"},
        {"write-sect-since-reboot", "3"},
        {"write-sect-total", "48214"},
        {"bad-blocks", "0%"},
        {"architecture-name", "arm"},
        {"board-name", "RB4011iGS+"},
        {"platform", "MikroTik"},
    };
    for (const auto& [k, v] : want) EXPECT_EQ(res.get(k), v) << k;
    // The 16 fixed fields above plus free-hdd-space and free-memory, which vary and are checked
    // below.
    EXPECT_EQ(res.size(), 18u);

    // Free space is what the file store may still take: 62% of the disk less the files.
    auto freeHdd = [&] { return std::stoll(printed("/system/resource").get("free-hdd-space")); };
    // Summed from the table itself, since the router may hold files besides those this test adds.
    auto filesSize = [&] {
        int64_t n = 0;
        for (const auto& row : r.T["/file"].Items) n += std::stoll(row->get("size"));
        return n;
    };
    // The product 33285996544 does not fit in 32 bits, hence the LL. Whole division leaves
    // 332859965 bytes.
    const int64_t room = 536870912LL * 62 / 100;
    EXPECT_EQ(freeHdd(), room - filesSize());
    {
        // putFile is called here directly and not through call, so the test takes the router's
        // lock itself. The block frees it before the next print.
        std::lock_guard<std::mutex> l(r.mu);
        ASSERT_TRUE(r.putFile(Ctx::program("test"), "big.bin", std::string(10 << 20, 'x')).item);
    }
    EXPECT_EQ(freeHdd(), room - filesSize());
    EXPECT_LE(freeHdd(), room - (10 << 20));
    // A store filled to its room shows none left, never less.
    r.T["/file"].Items.front()->put("size", std::to_string(room));
    // The sizes now add up to at least room, so a plain difference could fall below zero.
    EXPECT_EQ(freeHdd(), 0);

    // Free memory: 72% of the total, less a share per session, less up to 2047 KiB.
    auto freeMem = [&] { return std::stoll(printed("/system/resource").get("free-memory")); };
    // The 28% is rounded down and then subtracted, giving 773094114. Taking 72% directly would
    // give 773094113 and break the check for whole KiB below.
    const int64_t base = 1073741824 - 1073741824LL * 28 / 100;
    // Read several times because the last part varies between reads; each value must lie within
    // 2047 KiB below base, in steps of 1024 bytes.
    for (int i = 0; i < 5; i++) {
        int64_t f = freeMem();
        EXPECT_TRUE(f <= base && f > base - 2048 * 1024 && (base - f) % 1024 == 0) << f;
    }
    put("/ppp/active", {{"name", "p1"}});
    put("/ip/hotspot/active", {{"user", "u1"}});
    // One PPP and one hotspot session are active, so two shares of 358400 bytes, 716800 in all,
    // come off before the varying part.
    const int64_t f = freeMem();
    EXPECT_TRUE(f <= base - 2 * 358400 && f > base - 2 * 358400 - 2048 * 1024) << f;

    // The model's firmware when it has one, else the version's first word.
    r.model.Firmware = "7.15";
    EXPECT_EQ(printed("/system/resource").get("factory-software"), "7.15");
}

TEST_F(Device, ModelsTable) {
    // Returns a copy, so all below stays intact when a later call refills rows.
    auto models = [&] {
        EXPECT_TRUE(call("/sim/models/print").ok());
        return rows;
    };
    std::vector<Item> all = models();
    ASSERT_EQ(all.size(), modelOrder.size());
    ASSERT_EQ(all.size(), 24u);
    int current = 0;
    for (size_t i = 0; i < all.size(); i++) {
        const Item& m = all[i];
        // Ids count from 1 in upper-case hexadecimal: the tenth row is *A and the last of the 24
        // is *18.
        EXPECT_EQ(m.get(".id"), fmt::format("*{:X}", i + 1));
        EXPECT_EQ(m.get("key"), modelOrder[i]);
        if (m.get("current") == "true") {
            current++;
            EXPECT_EQ(m.get("key"), "rb4011");
        }
    }
    EXPECT_EQ(current, 1);
    // Rows stand in the order of modelOrder, as the loop has checked, so a key's position there is
    // also its row.
    const Item& rb =
        all[std::find(modelOrder.begin(), modelOrder.end(), "rb4011") - modelOrder.begin()];
    EXPECT_EQ(rb.get("cpu"), "4 x 1400 MHz arm");
    EXPECT_EQ(rb.get("memory"), "1024 MiB");
    EXPECT_EQ(rb.get("wireless"), "none");
    EXPECT_EQ(all[0].get("wireless"), "2.4 GHz wireless");

    // Rebuilt at every read: the mark follows the router's model.
    r.model.Key = "hap-ax2";
    // Comparing the two truth values checks both directions: the new model is marked and no other
    // row is.
    for (const Item& m : models()) EXPECT_EQ(m.get("current") == "true", m.get("key") == "hap-ax2");
    EXPECT_EQ(models().size(), 24u);
}

}  // namespace
}  // namespace nelvar
