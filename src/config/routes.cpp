// Connected routes: one per enabled address, rebuilt whole on every change, and the active
// state and immediate gateway of every other route worked out against them.
#include "config/routes.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "core/router.h"

namespace nelvar {

namespace {

// Turns address text into bytes, masks them, and keeps the route menu in step by comparing masked
// values. Router::rebuildRoutes first replaces the connected routes and then reads the menu again,
// so the other routes are judged against the fresh ones. RebuildGuard holds inRebuild for that
// whole run and clears it on early return too.
struct RebuildGuard {
    bool& flag;
    explicit RebuildGuard(bool& f) : flag(f) { flag = true; }
    ~RebuildGuard() { flag = false; }
};

}  // namespace

bool parseAddr(const std::string& text, IPPrefix& out) {
    if (text.empty() || text.find('%') != std::string::npos) return false;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(text, ec);
    if (ec) return false;
    // Clears bytes left from earlier use: an IPv4 address fills only four of the sixteen, and
    // contains() compares the whole array.
    out = IPPrefix{};
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.bytes.begin());
        out.v4 = true;
        out.len = 32;
    } else {
        out.bytes = a.to_v6().to_bytes();
        out.len = 128;
    }
    return true;
}

bool parsePrefix(const std::string& text, IPPrefix& out) {
    size_t slash = text.find('/');
    if (slash == std::string::npos) return false;
    std::string len = text.substr(slash + 1);
    // At most three digits reach std::stoi, so it can neither throw nor overflow; signs and blanks
    // fail here as well.
    if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos)
        return false;
    if (!parseAddr(text.substr(0, slash), out)) return false;
    int n = std::stoi(len);
    if (n > (out.v4 ? 32 : 128)) return false;
    out.len = n;
    return true;
}

IPPrefix IPPrefix::network() const {
    IPPrefix n = *this;
    int bits = len;
    size_t count = v4 ? 4 : 16;
    for (size_t i = 0; i < count; i++) {
        int keep = std::clamp(bits, 0, 8);
        n.bytes[i] &= static_cast<uint8_t>(0xFF00 >> keep);
        bits -= 8;
    }
    return n;
}

std::string IPPrefix::addrText() const {
    if (v4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy(bytes.begin(), bytes.begin() + 4, b.begin());
        return boost::asio::ip::address_v4(b).to_string();
    }
    return boost::asio::ip::address_v6(bytes).to_string();
}

bool IPPrefix::contains(const IPPrefix& ip) const {
    if (ip.v4 != v4) return false;
    // The probe takes this prefix's length, since a parsed address has 32 or 128 and would keep
    // its host bits.
    IPPrefix probe = ip;
    probe.len = len;
    return probe.network().bytes == network().bytes;
}

std::string networkOf(const std::string& addressWithLen) {
    IPPrefix p;
    if (!parsePrefix(addressWithLen, p)) return "";
    return p.network().addrText();
}

void Router::rebuildRoutes() {
    // A call made while a rebuild is running returns at once, so the item changes below cannot
    // start another.
    if (inRebuild) return;
    RebuildGuard guard(inRebuild);

    const Menu* routes = menuAt("/ip/route");
    const Menu* addrs = menuAt("/ip/address");
    if (!routes || !addrs) return;

    removeWhere("/ip/route", [](const Item& it) { return it.B("connect"); });

    for (const auto& a : itemsOf(*addrs)) {
        if (a->B("disabled")) continue;
        const std::string& address = a->get("address");
        IPPrefix p;
        if (!parsePrefix(address, p)) continue;
        std::string net = p.network().addrText();
        const std::string& given = a->get("network");
        std::string dst =
            !given.empty() && given != net ? given + "/32" : net + "/" + std::to_string(p.len);
        const std::string& iface = a->get("interface");
        std::string ip = address.substr(0, address.find('/'));
        addItem(*routes,
                {{"dst-address", dst},
                 {"gateway", iface},
                 {"immediate-gw", iface},
                 {"pref-src", ip},
                 {"local-address", ip + "%" + iface},
                 {"distance", "0"},
                 {"scope", "10"},
                 {"connect", "true"},
                 {"dynamic", "true"},
                 {"active", "true"},
                 {"static", "false"}},
                true);
    }

    struct Connected {
        IPPrefix dst;
        std::string iface;
    };
    std::vector<Connected> connected;
    std::vector<ItemP> others;
    for (const auto& rt : itemsOf(*routes)) {
        if (rt->B("connect")) {
            IPPrefix dst;
            if (parsePrefix(rt->get("dst-address"), dst))
                connected.push_back({dst, rt->get("gateway")});
        } else if (!rt->B("disabled")) {
            others.push_back(rt);
        }
    }

    for (const auto& rt : others) {
        const std::string& gateway = rt->get("gateway");
        std::string gw = gateway.substr(0, gateway.find('%'));
        bool active = false;
        IPPrefix gwIP;
        if (parseAddr(gw, gwIP)) {
            for (const auto& c : connected) {
                if (!c.dst.contains(gwIP)) continue;
                active = true;
                rt->put("immediate-gw", gw + "%" + c.iface);
            }
        } else if (!gateway.empty() && byName("/interface", gateway)) {
            active = true;
            rt->put("immediate-gw", gateway);
        }
        // Both fields are written on each pass, so a route whose gateway no longer lies in a
        // connected network turns inactive again.
        rt->put("active", active ? "true" : "false");
        rt->put("inactive", active ? "false" : "true");
    }
}

}  // namespace nelvar
