// What each client does with its connection this second: its usage phase, its rates within
// the caps of its plan, and the counters of its hotspot and PPP sessions.
#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "core/router.h"
#include "core/values.h"
#include "script/ros_addr.h"
#include "sim/rows.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

std::string upperASCII(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The rows of a store by a key, built once per step: the pass over many clients must not
// search a table per client.
std::unordered_map<std::string, ItemP> index(Router& r, const std::string& menu,
                                             const std::string& key, bool upper = false) {
    // When rows share a key, the last one wins.
    std::unordered_map<std::string, ItemP> out;
    for (const ItemP& it : simrows::list(r, menu))
        out[upper ? upperASCII(it->get(key)) : it->get(key)] = it;
    return out;
}

// Null when the key is absent; callers test the result before using it.
ItemP lookup(const std::unordered_map<std::string, ItemP>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
}

}  // namespace

double phaseFrac(const std::string& phase, std::mt19937_64& rnd) {
    auto u = [&] { return std::uniform_real_distribution<double>(0.0, 1.0)(rnd); };
    if (phase == "idle") return 0.002 + 0.02 * u();
    if (phase == "heavy") return 0.7 + 0.3 * u();
    if (phase == "browsing") return 0.03 + 0.25 * u();
    if (phase == "streaming") return 0.35 + 0.35 * u();
    return 0.1;
}

// Returns the first word: "5M/10M 8M/16M" gives "5M/10M". If no blank follows, the length runs
// past the end and substr cuts it there. Blank text gives an empty string.
std::string ratePair(const std::string& text) {
    const size_t a = text.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    return text.substr(a, text.find_first_of(" \t\r\n", a) - a);
}

// Drops any fraction before adding, so 4.7 seconds become 5. Text that is unreadable or negative
// counts as zero and becomes one second.
void addSecond(Item& row, const std::string& field) {
    int64_t ns = 0;
    const int64_t second = 1000000000;
    if (!parseDur(row.get(field), ns) || ns < 0) ns = 0;
    row[field] = fmtDur((ns / second + 1) * second);
}

// A usage other than "auto" fixes the phase, which is set again each time the count of 30 runs
// out.
void Sim::nextPhase(clientRT& state, const std::string& usage) {
    if (!usage.empty() && usage != "auto") {
        state.phase = usage;
        state.phaseLeft = 30;
        return;
    }
    // A higher level makes u smaller and so favours the heavier phases. A draw of 0.1 is "heavy"
    // at level 1, but at level 0.5 it becomes 0.2, which is "streaming".
    const double u = uniform() / level();
    state.phase = u < 0.12 ? "heavy" : u < 0.35 ? "streaming" : u < 0.75 ? "browsing" : "idle";
    state.phaseLeft = 5 + below(40);
}

// One call stands for one second. For each connected client it finds the session, host and PPP
// rows, picks the caps, draws rates within them, adds these to sums and advances the counters. The
// sums are added to, not cleared, here.
void Sim::clientTraffic(const std::vector<ItemP>& clients, bool online, trafficSums& sums) {
    Router& R = *r;
    // Sessions and hosts are keyed by upper-case MAC, so the lookups below must use the upper-case
    // form too.
    const auto sessions = index(R, "/ip/hotspot/active", "mac-address", true);
    const auto hosts = index(R, "/ip/hotspot/host", "mac-address", true);
    const auto ppp = index(R, "/ppp/active", "_client");
    const auto secrets = index(R, "/ppp/secret", "name");
    const auto pppProfiles = index(R, "/ppp/profile", "name");
    const auto users = index(R, "/ip/hotspot/user", "name");
    const auto userProfiles = index(R, "/ip/hotspot/user/profile", "name");
    const double lvl = level();
    bool usersChanged = false;

    for (const ItemP& cp : clients) {
        Item& c = *cp;
        clientRT& st = crt(c);
        if (c.get("status") != "connected") {
            // Clears the rates of the last connected second. The phase and its countdown stay as
            // they were.
            st.down = st.up = 0;
            continue;
        }
        // Counts down before testing, so a state whose count is still zero gets a phase on its
        // first pass.
        if (--st.phaseLeft <= 0) nextPhase(st, c.get("usage"));
        const std::string& kind = c.get("kind");
        const std::string& where = c.get("interface");
        const std::string mac = upperASCII(c.get("mac-address"));
        ItemP S = lookup(sessions, mac);
        ItemP H = lookup(hosts, mac);
        ItemP P = lookup(ppp, c.get(".id"));

        // The caps of the client's plan, upload then download; the first case that applies.
        std::pair<int64_t, int64_t> caps{20000000, 50000000};
        // Tells whether the client belongs in the overall totals.
        bool counted = true;
        // Goes from the owner's row to its profile to the rate. A missing row, profile or limit
        // gives an empty string, and the caller then uses its default caps.
        auto profileRate = [&](const ItemP& ownerRow, const auto& profiles) -> std::string {
            if (!ownerRow) return {};
            ItemP prof = lookup(profiles, ownerRow->get("profile"));
            // Only the first pair caps: what follows a blank is burst values.
            return prof ? ratePair(prof->get("rate-limit")) : std::string();
        };
        if (P) {
            const std::string rate = profileRate(lookup(secrets, P->get("name")), pppProfiles);
            caps = rate.empty() ? std::pair<int64_t, int64_t>{10000000, 10000000} : parsePair(rate);
        } else if (H && !H->B("authorized")) {
            // A host that hasn't logged in gets a trickle. It stays out of the overall totals but
            // still counts on its port and interface.
            caps = {8000, 25000};
            counted = false;
        } else if (S && S->B("radius") && !ratePair(S->get("_rate")).empty()) {
            caps = parsePair(ratePair(S->get("_rate")));
        } else if (S) {
            std::string rate;
            // A RADIUS session that gets here has no rate of its own. Its user is not looked up
            // locally, so it takes the default caps.
            if (!S->B("radius")) rate = profileRate(lookup(users, S->get("user")), userProfiles);
            caps = rate.empty() ? std::pair<int64_t, int64_t>{5000000, 10000000} : parsePair(rate);
        } else if (kind == "tv") {
            caps = {2000000, 25000000};
        } else if (kind == "iot") {
            caps = {1000000, 2000000};
        }
        // Without the uplink, counted clients shrink to almost nothing, whatever their plan; hosts
        // not logged in keep their own caps.
        if (counted && !online) caps = {2000, 3000};
        const double upCap = static_cast<double>(caps.first);
        const double downCap = static_cast<double>(caps.second);

        const double x = std::min(phaseFrac(st.phase, rnd) * lvl, 0.98);
        // The factor runs from 0.85 to 1.15: with x = 0.5 and a cap of 10000000, down lies between
        // 4250000 and 5750000. Upload follows as 4 to 16 percent of it, each held to its cap.
        double down = std::min((0.85 + 0.3 * uniform()) * x * downCap, downCap);
        double up = std::min((0.04 + 0.12 * uniform()) * down, upCap);
        // Rates from the lab replace the drawn ones but keep to the caps. This pair holds download
        // first, the reverse of caps.
        if (kind == "router") {
            if (auto lab = R.labRate.find(mac); lab != R.labRate.end()) {
                down = std::min(lab->second.first, downCap);
                up = std::min(lab->second.second, upCap);
            }
        }
        st.down = down;
        st.up = up;

        // Seen from the router's port: what the client uploads is received, what it downloads is
        // sent.
        agg& port = sums.byPort[c.get("port")];
        port.rx += up;
        port.tx += down;
        if (P) {
            agg& session = sums.byIface["<pppoe-" + P->get("name") + ">"];
            session.rx += up;
            session.tx += down;
            // The tunnel's own frames are all its carrier sees of it.
            agg& carrier = sums.byIface[where];
            // Two percent of the session plus a fixed 400: an upload of 1000000 adds 20400.
            carrier.rx += 0.02 * up + 400;
            carrier.tx += 0.02 * down + 400;
        } else {
            agg& iface = sums.byIface[where];
            iface.rx += up;
            iface.tx += down;
        }
        // A client without a readable address is left out. If two share an address, the later one
        // replaces the earlier.
        if (uint32_t ip = 0; parseIPv4(c.get("address"), ip)) sums.byAddr[ip] = {up, down};

        if (S) {
            // Rates are in bits per second and a step is one second, so an eighth of the rate is
            // the bytes moved.
            const int64_t bo = wholeCount(down / 8);
            const int64_t bi = wholeCount(up / 8);
            auto count = [&](Item& row) {
                addInt(row, "bytes-out", bo);
                addInt(row, "bytes-in", bi);
                // Packets are estimated at 1200 bytes out and 150 in. The added one makes even a
                // silent second count: 120000 bytes out give 101 packets.
                addInt(row, "packets-out", bo / 1200 + 1);
                addInt(row, "packets-in", bi / 150 + 1);
                addSecond(row, "uptime");
            };
            // Counted before the limits are checked, so the check includes this second.
            count(*S);
            if (S->B("radius")) {
                // A RADIUS user is not looked up in the user table, so this temporary row pairs
                // the session's own counters with the limits kept on the session.
                Item limits;
                limits["bytes-in"] = S->get("bytes-in");
                limits["bytes-out"] = S->get("bytes-out");
                limits["limit-bytes-total"] = S->get("_lbt");
                limits["limit-bytes-in"] = S->get("_lbi");
                limits["limit-bytes-out"] = S->get("_lbo");
                checkLimits(*S, limits);
            } else if (ItemP U = lookup(users, S->get("user"))) {
                // The same amounts go to the user's row, and the limits are then checked against
                // that row, not the session's counters.
                count(*U);
                usersChanged = true;
                checkLimits(*S, *U);
            }
        }
        // Host counters advance with or without a login, and carry no packet counts here.
        if (H) {
            addInt(*H, "bytes-out", wholeCount(down / 8));
            addInt(*H, "bytes-in", wholeCount(up / 8));
            addSecond(*H, "uptime");
        }
        if (counted) {
            sums.down += down;
            sums.up += up;
        }
        if (P) addSecond(*P, "uptime");
    }
    // A voucher's counters are what makes it used: they must outlive a restart.
    if (usersChanged) R.markDirty();
}

}  // namespace nelvar
