// Device and status commands: certificate signing, the update check, the cable test, and the
// live values of /system/resource and /sim/models. Nothing is signed, downloaded or measured;
// each answers as the router's own command does, with simulated values.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "config/defaults.h"
#include "core/engine.h"
#include "core/files.h"
#include "core/hooks.h"
#include "core/models.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/text.h"
#include "core/values.h"
#include "sim/sim.h"
#include "sim/tools.h"

namespace nelvar {

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kDay = 86400;
// Keeps validity periods within what the date and duration texts can carry (about 270
// years), whatever days-valid holds.
constexpr int64_t kMaxDays = 100000;

// An .id argument takes precedence over numbers. The rows land in out, and the caller must pass on
// a returned error.
Err targetsOf(Router& r, const Menu& m, const Args& args, std::vector<ItemP>& out) {
    return r.targets(m, firstNonEmpty({argText(args, ".id"), argText(args, "numbers")}), out);
}

// The local date and time of t moved by whole calendar days, so that the time of day stays
// the same across a change of summer time.
std::string stampPlusDays(Clock::time_point t, int64_t days) {
    using namespace std::chrono;
    // tm counts years from 1900 and months from 0, hence the offsets. Adding the days to a
    // sys_days value takes care of month ends and leap years: 2024-02-28 23:15:00 plus 2 days
    // gives 2024-03-01 23:15:00.
    std::tm x = fmt::localtime(Clock::to_time_t(t));
    year_month_day ymd{sys_days(year(x.tm_year + 1900) / month(unsigned(x.tm_mon + 1)) /
                                day(unsigned(x.tm_mday))) +
                       std::chrono::days(days)};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", int(ymd.year()),
                       unsigned(ymd.month()), unsigned(ymd.day()), x.tm_hour, x.tm_min, x.tm_sec);
}

std::string lower(std::string s) {
    // The parameter is an unsigned char because tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Fills in the fields of a signed certificate without any cryptography. All targets are resolved
// before the first row changes, so a wrong target leaves every certificate as it was.
Out signCertificate(Router& r, Ctx&, const Menu& m, Args& args, const Emit&) {
    std::vector<ItemP> certs;
    if (Err e = targetsOf(r, m, args, certs)) return e;
    // True when a ca argument is given. The certificate is then not marked as an authority below,
    // even if its key usage includes key-cert-sign.
    const bool asCA = !argText(args, "ca").empty();
    const auto now = r.now();
    for (const ItemP& c : certs) {
        Item& it = *c;
        int64_t days = 0;
        // An empty days-valid counts as 365, but one that is no whole number counts as 0, so the
        // certificate expires the moment it begins.
        if (!wholeNumber(firstNonEmpty({it.get("days-valid"), "365"}), days)) days = 0;
        // The limit also keeps the nanoseconds below in range: 100000 days are 8.64e18, just under
        // the 9.22e18 that an int64_t holds.
        days = std::clamp(days, -kMaxDays, kMaxDays);
        it["private-key"] = "true";
        it["trusted"] = "true";
        it["fingerprint"] = lower(randHex(32));
        it["issuer"] = "CN=" + it.get("common-name");
        it["invalid-before"] = stampPlusDays(now, 0);
        it["invalid-after"] = stampPlusDays(now, days);
        it["expires-after"] = fmtDur(days * kDay * kSecond);
        if (!asCA && it.get("key-usage").find("key-cert-sign") != std::string::npos)
            it["authority"] = "true";
        r.notify(m.Store(), it);
    }
    // Once after the loop is enough, while the notification above goes out for each row.
    r.markDirty();
    return Out("");
}

Out checkForUpdates(Router& r, Ctx&, const Menu&, Args&, const Emit& emit) {
    ItemP up = r.single("/system/package/update");
    (*up)["status"] = "System is already up to date";
    Item row;
    // The status set just above is among the copied fields, so it has to be written before this
    // loop.
    for (const char* k : {"channel", "installed-version", "latest-version", "status"})
        row[k] = up->get(k);
    emit(row);
    return Out("");
}

Out cableTest(Router& r, Ctx&, const Menu& m, Args& args, const Emit& emit) {
    std::vector<ItemP> ports;
    if (Err e = targetsOf(r, m, args, ports)) return e;
    for (const ItemP& p : ports) {
        // A fresh row for each port, so the cable-pairs of an unplugged port cannot carry over to
        // the next one.
        Item row;
        row["name"] = p->get("name");
        if (p->B("running")) {
            row["status"] = "link-ok";
        } else {
            row["status"] = "no-link";
            row["cable-pairs"] = "open:4,open:4,open:4,open:4";
        }
        emit(row);
    }
    return Out("");
}

size_t rowsOf(Router& r, const std::string& menu) {
    const Menu* m = menuAt(menu);
    return m ? r.itemsOf(*m).size() : 0;
}

// Skips leading spaces and cuts at the next one: "  alpha beta" gives "alpha". With no further
// space the length comes out huge, and substr stops at the end of the text.
std::string firstWord(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find(' ', a) - a);
}

// Rebuilds the whole table on each read, so edits to its rows do not last. Every key in modelOrder
// must exist in modelCatalog, because at() throws otherwise.
void modelsGet(Router& r, Item&) {
    Table& rows = r.table("/sim/models");
    rows.clear();
    for (const std::string& key : modelOrder) {
        const Model& md = modelCatalog.at(key);
        const std::string ports = md.summary();
        auto it = std::make_shared<Item>();
        Item& row = *it;
        row["dynamic"] = "true";
        // The id is the row's position in hex, counted from 1 before the row is added, so the
        // tenth row is *A.
        row[".id"] = fmt::format("*{:X}", rows.Items.size() + 1);
        row["key"] = md.Key;
        row["board"] = md.Board;
        row["model"] = md.Name;
        row["family"] = md.Family;
        row["ports"] = ports;
        row["cpu"] = fmt::format("{} x {} MHz {}", md.Cores, md.MHz, md.Arch);
        row["memory"] = fmt::format("{} MiB", md.MemMB);
        const size_t comma = ports.rfind(", ");
        // Takes the text after the last ", " of the port summary, so "5 ether, 2 radio" would give
        // "2 radio". This relies on the summary naming the wireless part last.
        row["wireless"] =
            md.WLAN > 0 && comma != std::string::npos ? ports.substr(comma + 2) : "none";
        row["description"] = md.Desc;
        row["current"] = key == r.model.Key ? "true" : "false";
        rows.add(std::move(it));
    }
}

}  // namespace

void resourceGet(Router& r, Item& it) {
    const Model& md = r.model;
    // The lower bound keeps the uptime at 0 if the clock now reads earlier than the boot time.
    const int64_t up = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - r.boot).count());
    const int64_t total = int64_t(md.MemMB) * 1048576;
    const int64_t sessions = int64_t(rowsOf(r, "/ip/hotspot/active") + rowsOf(r, "/ppp/active"));
    const int64_t hdd = int64_t(md.HddMB) * 1048576;
    it["uptime"] = fmtDur(up * kSecond);
    it["version"] = r.Ver;
    it["build-time"] = "2025-03-11 11:59:04";
    it["factory-software"] = md.Firmware.empty() ? firstWord(r.Ver) : md.Firmware;
    it["total-memory"] = std::to_string(total);
    // Takes off 28% of the memory, 358400 bytes per hotspot or PPP session, and a random part
    // under 2 MiB. With 256 MiB and 10 sessions, 268435456 - 75161927 - 3584000 leaves 189689529
    // before the random part.
    it["free-memory"] = std::to_string(total - total * 28 / 100 - sessions * 358400 -
                                       int64_t(randBelow(2048)) * 1024);
    it["cpu"] = md.CPU;
    it["cpu-count"] = std::to_string(md.Cores);
    it["cpu-frequency"] = std::to_string(md.MHz);
    // A router without a simulation reports a load of 0; otherwise the fraction is cut off.
    it["cpu-load"] = std::to_string(static_cast<int64_t>(r.sim ? r.sim->cpu : 0));
    it["total-hdd-space"] = std::to_string(hdd);
    it["free-hdd-space"] = std::to_string(freeStoreSpace(r));
    // Grows by one sector every three seconds of uptime: after 300 seconds the two fields read 100
    // and 48311.
    it["write-sect-since-reboot"] = std::to_string(up / 3);
    it["write-sect-total"] = std::to_string(up / 3 + 48211);
    it["bad-blocks"] = "0%";
    it["architecture-name"] = md.Arch;
    it["board-name"] = md.Board;
    it["platform"] = "MikroTik";
}

// Commands are keyed by menu path plus command name, get hooks by the menu path alone. Assigning
// replaces whatever was registered under the same key before.
void registerDeviceCommands() {
    menuCommands["/certificate/sign"] = signCertificate;
    menuCommands["/system/package/update/check-for-updates"] = checkForUpdates;
    menuCommands["/interface/ethernet/cable-test"] = cableTest;
    getHooks["/system/resource"] = resourceGet;
    getHooks["/sim/models"] = modelsGet;
}

}  // namespace nelvar
