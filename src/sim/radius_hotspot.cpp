// The hotspot's side of RADIUS: which servers serve it, what a request says about the NAS
// and the client, the login exchange with the router lock released, and the accounting of
// the sessions that RADIUS accepted.
#include <cctype>
#include <cstdio>
#include <unordered_map>

#include "core/router.h"
#include "core/text.h"
#include "core/values.h"
#include "sim/rows.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

// The table is built on the first call and lives as long as the program, so the returned reference
// stays valid. Keys match exactly, in lower case; radiusNAS tries a name here before it reads the
// setting as a number.
const std::unordered_map<std::string, uint32_t>& nasPortTypes() {
    static const std::unordered_map<std::string, uint32_t> types = {
        {"async", 0},
        {"sync", 1},
        {"isdn-sync", 2},
        {"isdn-async-v120", 3},
        {"isdn-async-v110", 4},
        {"virtual", 5},
        {"piafs", 6},
        {"hdlc-clear-channel", 7},
        {"x.25", 8},
        {"x.75", 9},
        {"g.3-fax", 10},
        {"sdsl", 11},
        {"adsl-cap", 12},
        {"adsl-dmt", 13},
        {"idsl", 14},
        {"ethernet", 15},
        {"xdsl", 16},
        {"cable", 17},
        {"wireless-other", 18},
        {"wireless-802.11", 19},
    };
    return types;
}

// Matching is exact and several causes share a number: "session timeout" and "uptime limit
// reached" both give 5. A cause that is not in the table gives 10, so rewording one elsewhere
// changes what radiusAccount reports without any error.
uint32_t terminateCause(const std::string& cause) {
    static const std::unordered_map<std::string, uint32_t> causes = {
        {"user request", 1}, {"lost dhcp lease", 2}, {"keepalive timeout", 2},
        {"idle timeout", 4}, {"session timeout", 5}, {"uptime limit reached", 5},
        {"admin reset", 6},  {"user removed", 6},    {"user disabled", 6},
    };
    auto it = causes.find(cause);
    return it == causes.end() ? 10 : it->second;
}

// The limit of ten digits keeps std::stoull in radiusNAS from throwing on a long number. Ten
// digits can still exceed 32 bits, as 4294967296 does, so the caller compares with UINT32_MAX too.
bool decimalDigits(const std::string& s) {
    return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of a hardware address written as pairs separated by ":" or "-", or as groups of
// four digits separated by "."; false for anything else.
bool macBytes(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    // The shortest dotted form, "aabb.ccdd.eeff", has 14 characters; testing the size first also
    // keeps text[4] inside the string.
    const bool dotted = text.size() >= 14 && text[4] == '.';
    const size_t group = dotted ? 4 : 2;
    const char sep = dotted ? '.' : (text.size() > 2 ? text[2] : ':');
    if (sep != ':' && sep != '-' && sep != '.') return false;
    // After each group the text must end or go on with the same separator: "aa:bb-cc" fails at the
    // "-", and a trailing separator fails because the next group would run past the end.
    for (size_t at = 0;; at += group + 1) {
        if (at + group > text.size()) return false;
        for (size_t i = 0; i < group; i += 2) {
            int hi = hexDigit(text[at + i]), lo = hexDigit(text[at + i + 1]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        if (at + group == text.size()) break;
        if (text[at + group] != sep) return false;
    }
    return out.size() == 6 || out.size() == 8 || out.size() == 20;
}

// Rounds down, so 1999999999 ns gives 1; a negative duration or text that does not parse gives 0.
int64_t wholeSeconds(const std::string& text) {
    int64_t ns = 0;
    if (!parseDur(text, ns) || ns < 0) return 0;
    return ns / 1000000000;
}

// Negative values become 0 before the cast, which would otherwise turn -1 into the largest 64-bit
// count.
uint64_t counter(const std::string& text) {
    int64_t v = 0;
    return parseInt(text, v) && v > 0 ? static_cast<uint64_t>(v) : 0;
}

}  // namespace

// Each "XX" or "xx" in the pattern takes the next byte in that case and other characters are
// copied: "aa:bb:cc:dd:ee:ff" with "XXXX-XXXX-XXXX" gives "AABB-CCDD-EEFF". Text that macBytes
// refuses comes back unchanged.
std::string radMAC(const std::string& mac, const std::string& pattern) {
    std::vector<uint8_t> bytes;
    if (!macBytes(mac, bytes)) return mac;
    const std::string& p = pattern.empty() ? std::string("XX:XX:XX:XX:XX:XX") : pattern;
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < p.size();) {
        const bool upper = p[i] == 'X' && i + 1 < p.size() && p[i + 1] == 'X';
        const bool lower = p[i] == 'x' && i + 1 < p.size() && p[i + 1] == 'x';
        // Once the bytes are used up, further pairs are copied as plain letters; a pattern with
        // too few pairs drops the last bytes.
        if (next < bytes.size() && (upper || lower)) {
            char hex[3];
            std::snprintf(hex, sizeof hex, upper ? "%02X" : "%02x", bytes[next++]);
            out += hex;
            i += 2;
            continue;
        }
        out += p[i++];
    }
    return out;
}

// Servers come out in the order of the rows. Ports and time-out keep the defaults of radServer
// when the row leaves them empty, and a time-out must also parse and be above zero to replace the
// default.
std::vector<radServer> Sim::radiusServers(const std::string& service) {
    std::vector<radServer> out;
    for (const ItemP& row : simrows::list(*r, "/radius")) {
        if (row->B("disabled") || row->get("address").empty()) continue;
        bool serves = false;
        for (const std::string& part : splitAt(row->get("service"), ','))
            if (trimSpace(part) == service) serves = true;
        if (!serves) continue;
        radServer s;
        s.id = row->get(".id");
        s.host = row->get("address");
        if (!row->get("authentication-port").empty()) s.authPort = row->get("authentication-port");
        if (!row->get("accounting-port").empty()) s.acctPort = row->get("accounting-port");
        s.secret = row->get("secret");
        s.src = row->get("src-address");
        int64_t ns = 0;
        if (parseDur(row->get("timeout"), ns) && ns > 0) s.timeout = std::chrono::nanoseconds(ns);
        out.push_back(std::move(s));
    }
    return out;
}

radNAS Sim::radiusNAS(const Item& client, const Item& server, const Item& profile) {
    radNAS nas;
    // Every call takes a new number, also for a login that is then refused. Port and session ID
    // come from the same low 32 bits: 26 gives port 26 and "0000001a".
    sessSeq++;
    nas.nasPort = static_cast<uint32_t>(sessSeq);
    char id[16];
    std::snprintf(id, sizeof id, "%08x", nas.nasPort);
    nas.sessionID = id;
    const std::string& type = profile.get("nas-port-type");
    if (auto t = nasPortTypes().find(type); t != nasPortTypes().end())
        nas.portType = t->second;
    else if (decimalDigits(type) && std::stoull(type) <= UINT32_MAX)
        nas.portType = static_cast<uint32_t>(std::stoull(type));
    nas.identity = r->single("/system/identity")->get("name");
    nas.server = server.get("name");
    nas.iface = server.get("interface");
    nas.mac = radMAC(client.get("mac-address"), profile.get("radius-mac-format"));
    nas.ip = client.get("address");
    nas.locID = profile.get("radius-location-id");
    nas.locName = profile.get("radius-location-name");
    return nas;
}

Err Sim::hotspotRadiusAuth(const Item& client, const Item& server, const Item& profile,
                           const std::string& user, const std::string& password,
                           const std::string& chap, radReply& reply) {
    // The caller must hold R.mu: it is released below for the exchange and held again on return.
    // The rows are read before that, and the address is copied, so nothing after the exchange
    // reads client, server or profile.
    Router& R = *r;
    const std::string address = client.get("address");
    auto notResponding = [&] {
        R.log("hotspot,info,debug", "%s (%s): login failed: RADIUS server is not responding", user,
              address);
        return trap("RADIUS server is not responding");
    };
    const std::vector<radServer> servers = radiusServers("hotspot");
    if (servers.empty()) return notResponding();
    const radNAS nas = radiusNAS(client, server, profile);

    // The exchange can take the sum of the servers' time-outs: the rest of the router goes
    // on meanwhile, and the caller checks afterwards what changed.
    const DoneP quit = R.quit;
    std::pair<radReply, std::vector<std::string>> answer;
    {
        R.mu.unlock();
        // The destructor takes the lock back at the end of the block, also when authenticate
        // throws, so the caller's own unlocking stays balanced. The answer is declared outside the
        // block to outlive it, and its warnings are logged only once the lock is held.
        struct relock {
            std::mutex& m;
            ~relock() { m.lock(); }
        } again{R.mu};
        answer = rad->authenticate(servers, user, password, nas, chap, quit);
    }
    for (const std::string& w : answer.second) R.log("radius,warning", w);
    reply = std::move(answer.first);
    if (reply.accepted) return std::nullopt;
    if (reply.timedOut) return notResponding();
    const std::string message =
        reply.message.empty() ? std::string("invalid username or password") : reply.message;
    R.log("hotspot,info,debug", "%s (%s): login failed: %s", user, address, message);
    // The text may come from the server, so it is passed as an argument and not as the format; a
    // "%" in it stays a plain character.
    return trap("%s", message.c_str());
}

// The servers are looked up again for each report, so a change to the /radius rows applies to
// sessions already running. With no server left, nothing is queued.
void Sim::radiusAccount(const Item& session, const radSession& rs, uint32_t status,
                        const std::string& cause) {
    if (!rs.accounting) return;
    radAcctJob job;
    job.servers = radiusServers("hotspot");
    if (job.servers.empty()) return;
    job.nas = rs.nas;
    job.user = rs.user;
    job.cls = rs.cls;
    job.status = status;
    job.sessTime = static_cast<uint32_t>(wholeSeconds(session.get("uptime")));
    job.in = counter(session.get("bytes-in"));
    job.out = counter(session.get("bytes-out"));
    job.pin = static_cast<uint32_t>(counter(session.get("packets-in")));
    job.pout = static_cast<uint32_t>(counter(session.get("packets-out")));
    if (status == 2) job.cause = terminateCause(cause);
    rad->startAccounting(*r, r->quit);
    // The job is moved away here and must not be used afterwards. markFull is asked only when the
    // queue refused the job, and the warning needs both answers.
    if (!rad->queue(std::move(job)) && rad->markFull())
        r->log("radius,warning",
               "accounting queue is full, accounting requests are being dropped until the "
               "RADIUS server answers");
}

void Sim::radiusTick() {
    // Erasing returns the next entry, so that branch skips the ++it at the end; advancing there as
    // well would pass over a session.
    for (auto it = radSess.begin(); it != radSess.end();) {
        ItemP row = simrows::byID(*r, "/ip/hotspot/active", it->first);
        if (!row) {
            it = radSess.erase(it);
            continue;
        }
        radSession& rs = it->second;
        if (rs.accounting && rs.interim > 0) {
            const int64_t up = wholeSeconds(row->get("uptime"));
            // The interval is measured in session uptime, not in ticks. With an interval of 300
            // and the last report at 600, an uptime of 905 sends one and the next is due at 1205.
            // The mark moves before the report is made, so a dropped one is not retried on the
            // next tick.
            if (up - rs.lastInterim >= rs.interim) {
                rs.lastInterim = up;
                radiusAccount(*row, rs, 3);
            }
        }
        ++it;
    }
}

}  // namespace nelvar
