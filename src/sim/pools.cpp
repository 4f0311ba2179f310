// Address pools: the range syntax, the first free address, next-pool chains and freeing.
#include <algorithm>
#include <set>

#include "core/router.h"
#include "core/values.h"
#include "script/ros_addr.h"
#include "sim/rows.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

// Bounds the work of one allocation on very wide ranges such as a /8.
constexpr uint32_t kTriesPerRange = 65536;

}  // namespace

// Turns a comma-separated list of prefixes, spans and single addresses into inclusive number
// pairs. Parts that do not parse are skipped without an error. The order of the text is kept, and
// allocIP hands out addresses in that order; overlaps are not merged, and a reversed span is
// passed on for the callers to handle.
std::vector<std::pair<uint32_t, uint32_t>> poolRanges(const std::string& text) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string part = trimSpace(std::string_view(text).substr(start, end - start));
        start = end + 1;
        size_t slash = part.find('/');
        if (slash != std::string::npos) {
            uint32_t addr = 0;
            int64_t len = 0;
            const std::string lenText = part.substr(slash + 1);
            if (!parseIPv4(part.substr(0, slash), addr) || lenText.empty() ||
                lenText.find_first_not_of("0123456789") != std::string::npos ||
                lenText.size() > 2 || !parseInt(lenText, len) || len > 32)
                continue;
            // A /31 or /32 leaves no host between network and broadcast.
            if (len >= 31) continue;
            // A shift by all 32 bits is undefined for a 32-bit value, so /0 gets its mask and size
            // separately.
            uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
            uint32_t net = addr & mask;
            uint32_t size = len == 0 ? 0 : uint32_t{1} << (32 - len);  // 2^32 wraps to 0
            out.emplace_back(net + 1, net + size - 2);
            continue;
        }
        size_t dash = part.find('-');
        uint32_t first = 0, last = 0;
        // Without a dash, substr up to npos takes the whole part, and the address becomes a range
        // of one.
        if (!parseIPv4(trimSpace(part.substr(0, dash)), first)) continue;
        last = first;
        if (dash != std::string::npos && !parseIPv4(trimSpace(part.substr(dash + 1)), last))
            continue;
        out.emplace_back(first, last);
    }
    return out;
}

// Leases and the router's own addresses count as taken too, so a pool that overlaps them does not
// hand them out.
std::unordered_set<std::string> Sim::usedIPs() {
    std::unordered_set<std::string> used;
    for (const ItemP& u : simrows::list(*r, "/ip/pool/used")) used.insert(u->get("address"));
    for (const ItemP& l : simrows::list(*r, "/ip/dhcp-server/lease"))
        used.insert(l->get("address"));
    for (const ItemP& a : simrows::list(*r, "/ip/address")) {
        const std::string& addr = a->get("address");
        used.insert(addr.substr(0, addr.find('/')));
    }
    return used;
}

// Takes the first free address, range by range and then along next-pool, and records it in the
// used table; "" means nothing was free. A name that is no pool but an IPv4 address is returned as
// it is, with no check and no row.
std::string Sim::allocIP(const std::string& poolName, const std::string& owner,
                         const std::string& info) {
    ItemP pool = r->byName("/ip/pool", poolName);
    if (!pool) {
        uint32_t fixed;
        return parseIPv4(poolName, fixed) ? poolName : "";
    }
    const std::unordered_set<std::string> used = usedIPs();
    // A chain of next-pool names that comes back to a pool already tried ends there.
    std::set<std::string> visited;
    while (pool && visited.insert(pool->get("name")).second) {
        for (const auto& [first, last] : poolRanges(pool->get("ranges"))) {
            // Taken addresses use up tries as well, so only the first 65536 of a range are ever
            // looked at. A reversed range is passed over at once.
            for (uint32_t a = first, tries = 0; a <= last && tries < kTriesPerRange; a++, tries++) {
                std::string text = fmtIPv4(a);
                if (used.count(text)) {
                    if (a == UINT32_MAX) break;
                    continue;
                }
                // Runtime rows: handing out an address is no change of the configuration.
                simrows::add(*r, "/ip/pool/used",
                             {{"pool", pool->get("name")},
                              {"address", text},
                              {"owner", owner},
                              {"info", info},
                              {"dynamic", "true"}});
                return text;
            }
        }
        const std::string& next = pool->get("next-pool");
        if (next.empty() || next == "none") break;
        pool = r->byName("/ip/pool", next);
    }
    return "";
}

// Walks the same chain under the same cap as allocIP, so a /8 counts 65536. Taken addresses are
// counted as well, and overlapping ranges twice.
uint64_t Sim::poolCapacity(const std::string& poolName) {
    ItemP pool = r->byName("/ip/pool", poolName);
    if (!pool) {
        uint32_t fixed;
        return parseIPv4(poolName, fixed) ? 1 : 0;
    }
    uint64_t n = 0;
    std::set<std::string> visited;
    while (pool && visited.insert(pool->get("name")).second) {
        for (const auto& [first, last] : poolRanges(pool->get("ranges")))
            if (last >= first) n += std::min<uint64_t>(uint64_t{last} - first + 1, kTriesPerRange);
        const std::string& next = pool->get("next-pool");
        if (next.empty() || next == "none") break;
        pool = r->byName("/ip/pool", next);
    }
    return n;
}

// Drops the used rows of the address whatever their pool or owner. An empty address is turned away
// first, since it would match rows that have none.
void Sim::freeIP(const std::string& address) {
    if (address.empty()) return;
    r->removeWhere("/ip/pool/used", [&](const Item& it) { return it.get("address") == address; });
}

}  // namespace nelvar
