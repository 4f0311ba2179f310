// The counters that the second's traffic drives (queues, interfaces, registrations, firewall
// rules) and the ageing of leases, cookies and neighbours.
#include <cstdio>
#include <unordered_set>

#include "core/router.h"
#include "core/values.h"
#include "script/ros_addr.h"
#include "sim/rows.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

constexpr int64_t kSecond = 1000000000;

int64_t whole(double v) { return wholeCount(v); }

std::string pairText(int64_t a, int64_t b) { return std::to_string(a) + "/" + std::to_string(b); }

// Text that is empty or no number counts as 0, so a counter that has never been written starts
// from zero.
int64_t readInt(std::string_view text) {
    int64_t v = 0;
    return parseInt(text, v) ? v : 0;
}

// "a.b.c.d/len" as a network and mask; false for anything else, a bare address included.
bool networkPart(const std::string& part, uint32_t& net, uint32_t& mask) {
    const size_t slash = part.find('/');
    if (slash == std::string::npos) return false;
    uint32_t addr = 0;
    int64_t len = -1;
    const std::string lenText = part.substr(slash + 1);
    // Checking for one or two plain digits before parsing turns away an empty length, signs and
    // forms such as "/024"; the last test then limits the value to 32.
    if (!parseIPv4(part.substr(0, slash), addr) || lenText.empty() || lenText.size() > 2 ||
        lenText.find_first_not_of("0123456789") != std::string::npos || !parseInt(lenText, len) ||
        len > 32)
        return false;
    mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
    net = addr & mask;
    return true;
}

}  // namespace

// Adds to both halves of an "a/b" counter: "100/200" with 5 and 7 becomes "105/207". A field
// without a slash is taken as the first half, with 0 for the second. Both numbers are read before
// the field is overwritten.
void addPair(Item& row, const std::string& field, int64_t first, int64_t second) {
    const std::string& text = row.get(field);
    const size_t slash = text.find('/');
    int64_t a = readInt(std::string_view(text).substr(0, slash));
    int64_t b = slash == std::string::npos ? 0 : readInt(std::string_view(text).substr(slash + 1));
    row[field] = pairText(countUp(a, first), countUp(b, second));
}

// Adds up the rates of the clients each queue targets, caps them, and books one second's worth, so
// it has to run once per simulated second. A disabled queue shows a rate of 0/0 but keeps its
// totals.
void Sim::queueCounters(const trafficSums& sums) {
    for (const ItemP& qp : simrows::list(*r, "/queue/simple")) {
        Item& q = *qp;
        if (q.B("disabled")) {
            q["rate"] = "0/0";
            continue;
        }
        double up = 0, down = 0;
        const std::string& targets = q.get("target");
        // Splits the target at commas. At the last part, end is the text's length, so at moves one
        // past it and the loop stops. An empty target gives one empty part, which networkPart
        // rejects, leaving the queue without traffic.
        for (size_t at = 0; at <= targets.size();) {
            size_t end = targets.find(',', at);
            if (end == std::string::npos) end = targets.size();
            const std::string part = trimSpace(std::string_view(targets).substr(at, end - at));
            at = end + 1;
            // PPPoE sessions are targeted by interface name rather than by address. What the
            // router receives on that interface is the client's upload, hence rx goes to up.
            if (part.rfind("<pppoe-", 0) == 0) {
                if (auto e = sums.byIface.find(part); e != sums.byIface.end()) {
                    up += e->second.rx;
                    down += e->second.tx;
                }
                continue;
            }
            uint32_t net = 0, mask = 0;
            if (!networkPart(part, net, mask)) continue;
            // A single host, as every hotspot session's queue targets, needs no scan.
            if (mask == ~uint32_t{0}) {
                // With all mask bits set, net is the host's own address and can serve directly as
                // the map key.
                if (auto e = sums.byAddr.find(net); e != sums.byAddr.end()) {
                    up += e->second.first;
                    down += e->second.second;
                }
                continue;
            }
            for (const auto& [ip, rates] : sums.byAddr)
                if ((ip & mask) == net) {
                    up += rates.first;
                    down += rates.second;
                }
        }
        // A limit of 0 means no cap. Capping comes before the counters so that they follow the
        // limited rate: a demand of 12,000,000 bits against a limit of 10,000,000 adds 1,250,000
        // bytes.
        const auto [maxUp, maxDown] = parsePair(q.get("max-limit"));
        if (maxUp > 0 && up > static_cast<double>(maxUp)) up = static_cast<double>(maxUp);
        if (maxDown > 0 && down > static_cast<double>(maxDown)) down = static_cast<double>(maxDown);
        q["rate"] = pairText(whole(up), whole(down));
        q["packet-rate"] = pairText(whole(up / 1200), whole(down / 1200));
        addPair(q, "bytes", whole(up / 8), whole(down / 8));
        addPair(q, "packets", whole(up / 9600), whole(down / 9600));
        addInt(q, "total-bytes", whole((up + down) / 8));
        addInt(q, "total-packets", whole((up + down) / 9600));
    }
}

// Turns the second's sums into a rate and counters for each interface. It also writes back to
// sums, adding the ethernet load to etherMbps, which is therefore complete only after this call.
void Sim::interfaceCounters(trafficSums& sums) {
    std::unordered_set<std::string> wan;
    for (const ItemP& m : simrows::list(*r, "/interface/list/member"))
        if (m->get("list") == "WAN") wan.insert(m->get("interface"));
    // Looks up with find because operator[] would insert an entry for each interface without
    // traffic.
    auto entry = [](const std::unordered_map<std::string, agg>& m, const std::string& key) {
        auto e = m.find(key);
        return e == m.end() ? agg{} : e->second;
    };

    for (const ItemP& ip : simrows::list(*r, "/interface")) {
        Item& it = *ip;
        const std::string& name = it.get("name");
        Rate& rate = rates[name];
        if (!it.B("running") || it.B("disabled")) {
            // Resets the stored rate so that an interface that went down does not keep showing its
            // last one. The byte and packet totals stay.
            rate = Rate{};
            continue;
        }
        const std::string& type = it.get("type");
        double rx = 0, tx = 0;
        // These carry their clients' traffic and nothing else, while the other types below get
        // some random background on top, so they are never quite still while running.
        if (type == "vlan" || type == "pppoe-in") {
            const agg a = entry(sums.byIface, name);
            rx = a.rx;
            tx = a.tx;
        } else if (type == "bridge") {
            const agg a = entry(sums.byIface, name);
            rx = a.rx + 600 + 1500 * uniform();
            tx = a.tx + 900 + 1500 * uniform();
        } else if (type == "ether" || type == "wifi" || type == "wlan") {
            const agg a = entry(sums.byPort, name);
            // The uplink carries every counted client's traffic besides its own port's.
            if (name == "ether1" || (type == "ether" && wan.count(name))) {
                // Directions swap at the uplink: what clients download arrives there, so it feeds
                // rx. Downloads of 1,000,000 bits add 1,030,000 to rx, the extra 3% coming on top
                // of the random background.
                rx = 8000 + 1.03 * sums.down + 12000 * uniform() + a.rx;
                tx = 4000 + 1.03 * sums.up + 6000 * uniform() + a.tx;
            } else {
                rx = 800 + 2500 * uniform() + a.rx;
                tx = 1200 + 3000 * uniform() + a.tx;
            }
        } else {
            rx = 500 * uniform();
            tx = 500 * uniform();
        }
        rate.RxBps = rx;
        rate.TxBps = tx;
        // Rates are in bits, and a packet counts as 900 bytes: 7,200,000 bits per second are
        // 900,000 bytes, or 1000 packets.
        rate.RxPps = rx / 8 / 900;
        rate.TxPps = tx / 8 / 900;
        addInt(it, "rx-byte", whole(rx / 8));
        addInt(it, "tx-byte", whole(tx / 8));
        // The added 1 makes a running interface count at least one packet a second, even when its
        // rate rounds down to none.
        addInt(it, "rx-packet", whole(rate.RxPps) + 1);
        addInt(it, "tx-packet", whole(rate.TxPps) + 1);
        addInt(it, "fp-rx-byte", whole(rx / 8 * 0.9));
        addInt(it, "fp-tx-byte", whole(tx / 8 * 0.9));
        addInt(it, "fp-rx-packet", whole(rate.RxPps * 0.9));
        addInt(it, "fp-tx-packet", whole(rate.TxPps * 0.9));
        if (type == "pppoe-in") addSecond(it, "uptime");
        if (type == "ether") sums.etherMbps += (rx + tx) / 1000000;
    }
}

void Sim::registrationCounters() {
    const int64_t now = simrows::unixNow();
    std::unordered_map<std::string, ItemP> clients;
    for (const ItemP& c : simrows::list(*r, "/sim/client")) clients[c->get(".id")] = c;
    for (const char* menu :
         {"/interface/wireless/registration-table", "/interface/wifi/registration-table"}) {
        for (const ItemP& rp : simrows::list(*r, menu)) {
            Item& reg = *rp;
            // Worked out from the start time on each pass instead of being counted up, so a
            // skipped pass causes no drift. The lower bound of 0 covers a clock that was set back.
            reg["uptime"] = fmtDur(std::max<int64_t>(now - readInt(reg.get("_t0")), 0) * kSecond);
            reg["last-activity"] = std::to_string(10 + below(800)) + "ms";
            auto c = clients.find(reg.get("_client"));
            // A row whose client is gone still gets its uptime and activity, but its bytes stand
            // still.
            if (c == clients.end()) continue;
            const clientRT& st = crt(*c->second);
            // Unlike the queues, this pair is separated by a comma. "1000,5000" with 8000 bits up
            // and 16000 down becomes "2000,7000".
            const std::string& bytes = reg.get("bytes");
            const size_t comma = bytes.find(',');
            const int64_t a = readInt(std::string_view(bytes).substr(0, comma));
            const int64_t b =
                comma == std::string::npos ? 0 : readInt(std::string_view(bytes).substr(comma + 1));
            reg["bytes"] =
                std::to_string(a + whole(st.up / 8)) + "," + std::to_string(b + whole(st.down / 8));
        }
    }
}

void Sim::firewallCounters(const trafficSums& sums) {
    const double bytesPerSecond = (sums.down + sums.up) / 8;
    for (const char* menu :
         {"/ip/firewall/filter", "/ip/firewall/nat", "/ip/firewall/mangle", "/ip/firewall/raw"}) {
        for (const ItemP& rp : simrows::list(*r, menu)) {
            Item& rule = *rp;
            if (rule.B("disabled")) continue;
            const double u = uniform();
            const std::string& chain = rule.get("chain");
            const bool established =
                rule.get("connection-state").find("established") != std::string::npos;
            double share;
            // The first matching case wins, so the order matters: a fasttrack rule in the forward
            // chain gets 0.86 and not 0.12. At 80,000,000 bits per second, or 10,000,000 bytes,
            // those shares are about 8,600,000 and 1,200,000 bytes.
            if (rule.get("action") == "fasttrack-connection")
                share = 0.86;
            else if (chain == "forward" && established)
                share = 0.12;
            else if (chain == "input" && established)
                share = 0.004;
            else if (chain == "srcnat")
                share = 0.002;
            else if (rule.get("protocol") == "icmp")
                share = 0.0002;
            else if (rule.get("action") == "drop")
                share = below(8) != 0 ? 0 : 0.0005 * u;
            else
                share = 0.0005 * u;
            // The first term adds 0, 60 or 120 bytes at random, so rules with a tiny share still
            // move now and then. When both terms are 0 the rule is left alone for this second.
            const int64_t bytes = 60 * below(3) + whole(bytesPerSecond * share);
            if (bytes <= 0) continue;
            addInt(rule, "bytes", bytes);
            // Counts 700 bytes to a packet, and at least one: 120 bytes make 1 packet, 1400 make
            // 3.
            addInt(rule, "packets", bytes / 700 + 1);
        }
    }
}

void Sim::leaseAgeing() {
    const int64_t now = simrows::unixNow();
    for (const ItemP& lp : simrows::list(*r, "/ip/dhcp-server/lease")) {
        Item& lease = *lp;
        if (lease.get("status") != "bound") {
            lease["last-seen"] = "never";
            lease.erase("expires-after");
            continue;
        }
        int64_t exp = 0;
        if (!parseInt(lease.get("_exp"), exp)) continue;
        // A bound lease renews itself in its last minute: at time 1000, one that ends at 1050 on a
        // server with ten-minute leases moves to 1600. If the server's row is gone, the lease
        // counts down to zero and stays there.
        if (exp - now < 60) {
            if (ItemP server = r->byName("/ip/dhcp-server", lease.get("server"))) {
                int64_t ns = 0;
                if (!parseDur(server->get("lease-time"), ns)) ns = 0;
                exp = now + ns / kSecond;
                lease["_exp"] = std::to_string(exp);
            }
        }
        lease["expires-after"] = fmtDur(std::max<int64_t>(exp - now, 0) * kSecond);
        lease["last-seen"] = fmtDur(below(20) * kSecond);
    }
}

void Sim::cookieAgeing() {
    const int64_t now = simrows::unixNow();
    for (const ItemP& cp : simrows::list(*r, "/ip/hotspot/cookie")) {
        int64_t exp = 0;
        // A cookie whose _exp is not a number is skipped and so does not age. One that ends
        // exactly now is kept until the next pass, showing zero time left.
        if (!parseInt(cp->get("_exp"), exp)) continue;
        if (exp < now)
            simrows::remove(*r, "/ip/hotspot/cookie", cp);
        else
            (*cp)["expires-in"] = fmtDur((exp - now) * kSecond);
    }
}

void Sim::neighbourAgeing() {
    neighbourAged++;
    for (const ItemP& np : simrows::list(*r, "/ip/neighbor")) {
        int64_t ns = 0;
        if (!parseDur(np->get("age"), ns) || ns < 0) ns = 0;
        // The age grows by one on each call instead of coming from a timestamp, so this relies on
        // being called once a second. An unreadable age restarts at 1; a neighbour reaches 180
        // seconds and goes on the next pass.
        const int64_t age = ns / kSecond + 1;
        if (age > 180)
            simrows::remove(*r, "/ip/neighbor", np);
        else
            (*np)["age"] = fmtDur(age * kSecond);
    }
}

}  // namespace nelvar
