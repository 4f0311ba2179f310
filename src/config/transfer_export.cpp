// The configuration export: the configuration written as the console commands that would make
// it, menu by menu in a fixed order, leaving out what a freshly reset router already has, and
// optionally made for another model whose ports are named differently.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "config/defaults.h"
#include "config/transfer.h"
#include "core/access.h"
#include "core/clock.h"
#include "core/models.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/version.h"

namespace nelvar {

// Builds a script of console commands that recreates the configuration. exportScript writes the
// comment header, walks exportOrder, filters each menu by prefix and section, and hands its rows
// to exportMenu, which picks between "set" and "add" and returns bare lines that go under one menu
// header. Interface names pass through a port mapper and a table of current names, so the same
// path serves the router's own model and another one. Rows are read and copied, never changed in
// place, and problems travel back through a warning callback into the result. The section table
// below decides what may be chosen, while exportOrder alone decides the sequence, so a menu has to
// be in both to be exported when sections are named.
const std::vector<exportSection> exportSections = {
    {"interfaces",
     "Interfaces, bridges, VLANs and lists",
     {"/interface/bridge", "/interface/ethernet", "/interface/eoip", "/interface/wireguard",
      "/interface/vlan", "/interface/pppoe-client", "/interface/list", "/interface/bridge/port",
      "/interface/bridge/vlan", "/interface/list/member", "/interface/wireguard/peers",
      "/ip/neighbor/discovery-settings"}},
    {"wireless",
     "Wireless and Wi-Fi",
     {"/interface/wireless/security-profiles", "/interface/wireless",
      "/interface/wireless/access-list", "/interface/wifi"}},
    {"ip",
     "IP addresses, routes, DNS and services",
     {"/ip/settings", "/ipv6/settings", "/ip/address", "/ip/arp", "/ip/cloud", "/ip/dns",
      "/ip/dns/static", "/ip/route", "/ip/upnp", "/ip/proxy", "/ip/socks", "/ip/ssh",
      "/ip/traffic-flow", "/ipv6/address"}},
    {"dhcp",
     "DHCP and address pools",
     {"/ip/pool", "/ip/dhcp-server", "/ip/dhcp-server/option", "/ip/dhcp-client", "/ip/dhcp-relay",
      "/ip/dhcp-server/lease", "/ip/dhcp-server/network"}},
    {"firewall",
     "Firewall and NAT",
     {"/ip/firewall/address-list", "/ip/firewall/layer7-protocol", "/ip/firewall/filter",
      "/ip/firewall/mangle", "/ip/firewall/nat", "/ip/firewall/raw", "/ip/firewall/service-port"}},
    {"hotspot",
     "Hotspot servers, profiles and walled garden",
     {"/ip/hotspot/profile", "/ip/hotspot/user/profile", "/ip/hotspot", "/ip/hotspot/ip-binding",
      "/ip/hotspot/service-port", "/ip/hotspot/walled-garden", "/ip/hotspot/walled-garden/ip"}},
    {"vouchers", "Hotspot users (vouchers)", {"/ip/hotspot/user"}},
    {"ppp",
     "PPP profiles, PPPoE server and secrets",
     {"/ppp/profile", "/interface/l2tp-server/server", "/interface/ovpn-server/server",
      "/interface/pppoe-server/server", "/interface/pptp-server/server",
      "/interface/sstp-server/server", "/ppp/aaa", "/ppp/secret"}},
    {"queues", "Queues", {"/queue/type", "/queue/simple", "/queue/tree"}},
    {"system",
     "System, users and logging",
     {"/user/group", "/system/logging/action", "/system/clock", "/system/identity",
      "/system/logging", "/system/note", "/system/ntp/client", "/system/ntp/server",
      "/system/routerboard/settings", "/user", "/user/settings"}},
    {"scripts", "Scripts and scheduler", {"/system/scheduler", "/system/script"}},
    {"tools",
     "RADIUS, SNMP and tools",
     {"/radius", "/radius/incoming", "/snmp/community", "/snmp", "/tool/bandwidth-server",
      "/tool/e-mail", "/tool/graphing/interface", "/tool/mac-server", "/tool/mac-server/mac-winbox",
      "/tool/netwatch", "/tool/romon"}},
    {"services", "IP service ports (careful: affects access)", {"/ip/service"}},
};

// Menus that a script needs before the menus that refer to them: bridges, ports and profiles
// first, then what uses them.
const std::vector<std::string> exportOrder = {
    "/interface/bridge",
    "/interface/ethernet",
    "/interface/eoip",
    "/interface/wireguard",
    "/interface/vlan",
    "/interface/pppoe-client",
    "/interface/list",
    "/interface/wireless/security-profiles",
    "/interface/wireless",
    "/interface/wireless/access-list",
    "/interface/wifi",
    "/ip/hotspot/profile",
    "/ip/hotspot/user/profile",
    "/ip/pool",
    "/ip/dhcp-server",
    "/ip/dhcp-server/option",
    "/ip/hotspot",
    "/ppp/profile",
    "/queue/type",
    "/queue/simple",
    "/queue/tree",
    "/snmp/community",
    "/system/logging/action",
    "/user/group",
    "/interface/bridge/port",
    "/interface/bridge/vlan",
    "/ip/neighbor/discovery-settings",
    "/ip/settings",
    "/ipv6/settings",
    "/interface/l2tp-server/server",
    "/interface/ovpn-server/server",
    "/interface/pppoe-server/server",
    "/interface/pptp-server/server",
    "/interface/sstp-server/server",
    "/interface/list/member",
    "/interface/wireguard/peers",
    "/ip/address",
    "/ip/arp",
    "/ip/cloud",
    "/ip/dhcp-client",
    "/ip/dhcp-relay",
    "/ip/dhcp-server/lease",
    "/ip/dhcp-server/network",
    "/ip/dns",
    "/ip/dns/static",
    "/ip/firewall/address-list",
    "/ip/firewall/layer7-protocol",
    "/ip/firewall/filter",
    "/ip/firewall/mangle",
    "/ip/firewall/nat",
    "/ip/firewall/raw",
    "/ip/firewall/service-port",
    "/ip/hotspot/ip-binding",
    "/ip/hotspot/service-port",
    "/ip/hotspot/user",
    "/ip/hotspot/walled-garden",
    "/ip/hotspot/walled-garden/ip",
    "/ip/proxy",
    "/ip/route",
    "/ip/service",
    "/ip/socks",
    "/ip/ssh",
    "/ip/traffic-flow",
    "/ip/upnp",
    "/ipv6/address",
    "/ppp/aaa",
    "/ppp/secret",
    "/radius",
    "/radius/incoming",
    "/snmp",
    "/system/clock",
    "/system/identity",
    "/system/logging",
    "/system/note",
    "/system/ntp/client",
    "/system/ntp/server",
    "/system/routerboard/settings",
    "/system/scheduler",
    "/system/script",
    "/tool/bandwidth-server",
    "/tool/e-mail",
    "/tool/graphing/interface",
    "/tool/mac-server",
    "/tool/mac-server/mac-winbox",
    "/tool/netwatch",
    "/tool/romon",
    "/user",
    "/user/settings",
};

// mapReferences reads the values of these fields as comma-separated interface names, each with an
// optional leading "!". A field that is not listed here is exported with its text unchanged, even
// if it holds a port name.
const std::vector<std::string> ifaceRefFields = {
    "interface", "bridge", "in-interface", "out-interface", "parent", "port", "actual-interface",
};

// The lookup is built from exportSections on the first call and kept, so the returned reference
// stays valid. A path in no section gives an empty string: an export with no chosen sections still
// includes such a menu, while one that lists section keys leaves it out.
const std::string& sectionOf(const std::string& path) {
    static const std::unordered_map<std::string, std::string> byPath = [] {
        std::unordered_map<std::string, std::string> m;
        for (const auto& s : exportSections)
            for (const auto& p : s.Paths) m[p] = s.Key;
        return m;
    }();
    static const std::string none;
    auto it = byPath.find(path);
    return it == byPath.end() ? none : it->second;
}

namespace {

// A whole value that is a factory port name.
const RE2& portNamePattern() {
    // "ether1" and "qsfp28-1-1" match, while "ether" and "ether1-wan" do not, because a number is
    // required and nothing may follow it. The pattern is static so that it is compiled once rather
    // than for every reference checked.
    static const RE2 re(
        "^(ether\\d+|combo\\d+|sfp\\d+|sfp-sfpplus\\d+|sfp28-\\d+|qsfp28-\\d+-\\d+|wlan\\d+|"
        "wifi\\d+)$");
    return re;
}

// Rows of these menus stand for ports that the router already has, so exportMenu finds them by
// default-name and writes "set", never "add".
bool isPortMenu(const Menu& m) {
    return m.Path == "/interface/ethernet" || m.Path == "/interface/wireless" ||
           m.Path == "/interface/wifi";
}

// The separator goes between parts only, so one part comes back unchanged and an empty list gives
// an empty string.
std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// "name=value" pairs of the fields worth writing, in alphabetical order.
class Properties {
  public:
    // The menu is held by reference and must outlive this object.
    Properties(const Menu& m, bool sensitive) : m_(m), sensitive_(sensitive) {}

    // A field goes out only if it passes each test in turn. Omit is checked before keep, so a name
    // in both sets is left out. Keep lifts just the first comparison with the menu default; it
    // overrides neither the sensitive filter nor the baseline comparison. An empty result means
    // the row has nothing worth writing.
    std::vector<std::string> of(const Item& it, const std::set<std::string>& omit = {},
                                const std::set<std::string>& keep = {}) const {
        const auto base = baseline(it);
        std::vector<std::pair<std::string, std::string>> picked;
        for (const Field& f : m_.Fields) {
            if (f.RO || f.Hide || omit.count(f.Name)) continue;
            auto v = it.find(f.Name);
            if (v == it.end()) continue;
            // Dropped here rather than masked, so an export without sensitive data shows no sign
            // that the field had a value.
            if (!sensitive_ && sensitiveFields().count(f.Name)) continue;
            const std::string& val = v->second;
            if (!keep.count(f.Name) && val == f.Def) continue;
            // Where the row has a baseline, a value equal to it is already on a freshly reset
            // router and is left out. A field that the baseline does not mention is measured
            // against the menu default instead.
            if (base) {
                auto b = base->find(f.Name);
                if (b != base->end() ? val == b->second : val == f.Def) continue;
            }
            // Booleans are stored as "true" but written as yes or no, and any stored value other
            // than "true" becomes no. Other values are quoted as the console needs.
            std::string shown = f.Kind == "bool" ? (val == "true" ? "yes" : "no") : rosQuote(val);
            picked.emplace_back(f.Name, std::move(shown));
        }
        // Sorting by name makes the text independent of the order of fields in the schema, so two
        // exports of the same settings compare equal.
        std::sort(picked.begin(), picked.end());
        std::vector<std::string> out;
        out.reserve(picked.size());
        for (auto& [name, val] : picked) out.push_back(name + "=" + val);
        return out;
    }

  private:
    const Menu& m_;
    bool sensitive_;
};

// The first non-empty of the usual naming fields as field=value, else the bare .id.
std::string identify(const Item& it) {
    // Used to name a skipped row in a warning. Different rows can give the same text: two firewall
    // rules without a name may both come out as "chain=forward".
    for (const char* key : {"name", "interface", "address", "chain", "comment"})
        if (const std::string& v = it.get(key); !v.empty()) return std::string(key) + "=" + v;
    return it.get(".id");
}

// Maps the interface references of a list item onto the target; false when one of them names
// a port the target lacks.
bool mapReferences(Item& it, const PortMapper& mapPort,
                   const std::map<std::string, std::string>& currentDefault) {
    // The item is rewritten field by field, so a false result can leave it partly mapped; the
    // caller passes a copy and drops it in that case.
    for (const auto& field : ifaceRefFields) {
        auto v = it.find(field);
        if (v == it.end() || v->second.empty()) continue;
        std::vector<std::string> parts;
        size_t start = 0;
        const std::string& val = v->second;
        while (true) {
            // On the last part comma is npos, and the huge length that results is clamped by
            // substr to the end of the text. "ether1,!ether2" therefore gives "ether1" and then
            // "!ether2".
            size_t comma = val.find(',', start);
            std::string part = val.substr(start, comma - start);
            std::string bang;
            // The negation is set aside so that the bare name can be looked up, and is put back
            // when the part is stored.
            if (!part.empty() && part[0] == '!') {
                bang = "!";
                part.erase(0, 1);
            }
            // def becomes the factory name behind the part: by the current name first, then by the
            // look of the name itself. It stays empty for a bridge or a list, which is passed on
            // without a check because the target's hardware does not decide whether it exists.
            std::string def;
            if (auto d = currentDefault.find(part); d != currentDefault.end())
                def = d->second;
            else if (RE2::FullMatch(part, portNamePattern()))
                def = part;
            if (!def.empty()) {
                // The port must exist on the target even when it was renamed, but only a part
                // still using its factory name is replaced. If "wan" is the renamed ether1, "wan"
                // stays, since the port's own "set" line carries the new name over; an unrenamed
                // "wlan1" becomes "wifi1" on a target that has that instead.
                auto [target, has] = mapPort(def);
                if (!has) return false;
                if (part == def) part = target;
            }
            parts.push_back(bang + part);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        v->second = join(parts, ",");
    }
    return true;
}

// "/ip/firewall/filter" as a script writes it: "/ip firewall filter".
std::string menuHeader(const std::string& path) {
    // The replacement starts at the second character to keep the leading slash, so the path must
    // not be empty.
    std::string h = path;
    std::replace(h.begin() + 1, h.end(), '/', ' ');
    return h;
}

// An exported scheduler entry carries no owner: whoever imports it owns what it adds. So an
// entry goes out with no right in its policy that its owner (empty: admin) lacks, and a row
// kept without a policy, which grants nothing, says so rather than take the default on
// import, whoever owns it: an import makes an entry the admin's, and the admin's next export
// would otherwise hand the default to text that a user of fewer rights wrote. Scripts go out
// with their owner, held the same way, so that no round trip widens what a script may do.
std::vector<ItemP> narrowedToOwners(Router& r, const Menu& m, std::vector<ItemP> entries) {
    // A menu without a policy field counts as having a default that grants nothing, so a row
    // without a policy can then be left as it is.
    const Field* policy = m.field("policy");
    const Rights byDefault = policy ? policyRights(policy->Def) : 0;
    for (ItemP& entry : entries) {
        const std::string& owner = entry->get("owner");
        // A user disabled for a while is still the same user: its entries keep their rights
        // through an export and import made meanwhile.
        const Rights held = groupRights(r, owner.empty() ? "admin" : owner);
        const std::string& was = entry->get("policy");
        std::string cut = cutPolicy(was, held);
        // The row is left alone only if the cut changed nothing and there is no default to fall
        // into. A row with no policy in a menu whose default grants rights goes on, so that its
        // cut policy is stored explicitly and can be written out, for example as policy="".
        if (cut == was && (entry->has("policy") || byDefault == 0)) continue;
        // The pointer is shared with the router's own row, so the narrowed policy goes into a
        // copy; writing through it would take rights from the live entry.
        auto copy = std::make_shared<Item>(*entry);
        (*copy)["policy"] = std::move(cut);
        entry = std::move(copy);
    }
    return entries;
}

}  // namespace

// True for rows that a freshly reset router already has. exportMenu writes these as "set", because
// an "add" would collide with the existing row. The flags on the row are checked first, then the
// names known for a few menus.
bool isDefaultItem(const Menu& m, const Item& it) {
    if (it.B("_default") || it.B("default") || it.B("builtin")) return true;
    const std::string& name = it.get("name");
    const std::string& p = m.Path;
    if (p == "/user/group") return name == "read" || name == "write" || name == "full";
    if (p == "/ip/hotspot/user") return name == "default-trial";
    if (p == "/ppp/profile") return name == "default" || name == "default-encryption";
    if (p == "/ip/hotspot/profile" || p == "/ip/hotspot/user/profile" ||
        p == "/interface/wireless/security-profiles")
        return name == "default";
    return false;
}

// Returns the commands of one menu without its header, in the order of the rows. An empty result
// tells the caller to leave out the header too. "set" lines appear only when some field differs,
// whereas an "add" is written even for a row at its defaults, since its existence is the
// information.
std::vector<std::string> exportMenu(const Menu& m, const std::vector<ItemP>& items,
                                    const PortMapper& mapPort,
                                    const std::map<std::string, std::string>& currentDefault,
                                    const std::function<void(const std::string&)>& warn,
                                    const ExportOpts& opts) {
    std::vector<std::string> lines;
    const Properties props(m, opts.Sensitive);
    if (m.Single) {
        if (items.empty()) return lines;
        auto p = props.of(*items.front());
        if (!p.empty()) lines.push_back("set " + join(p, " "));
        return lines;
    }

    // Fields a new item must carry even at their defaults, so that the add names what it makes.
    std::set<std::string> keep;
    if (!m.Unique.empty()) keep.insert(m.Unique);
    for (const Field& f : m.Fields)
        if (f.Req) keep.insert(f.Name);

    // The total is needed before the first row is written: "find default=yes" points at one row
    // only if the menu has a single default row. With two or more, unnamed default rows are left
    // out.
    int defaults = 0;
    for (const auto& it : items)
        if (isDefaultItem(m, *it)) defaults++;

    for (const auto& itp : items) {
        const Item& it = *itp;
        // The router creates dynamic rows itself from other settings, so adding them from a script
        // would make static duplicates.
        if (it.B("dynamic")) continue;
        const std::string& name = it.get("name");
        if (isPortMenu(m)) {
            // The factory name is what both models agree on; a row without one is mapped by its
            // current name.
            const std::string& ref = it.get("default-name").empty() ? name : it.get("default-name");
            auto [target, has] = mapPort(ref);
            // Hardware addresses belong to this device and must not be copied to another. The name
            // is left out when it is still the factory one, so a wlan1 that maps to wifi1 keeps
            // the target's name, as mapReferences expects.
            std::set<std::string> omit = {"mac-address", "orig-mac-address"};
            if (name == ref) omit.insert("name");
            if (!has) {
                // A port missing on the target is worth a warning only if settings are lost with
                // it; an untouched port is passed over silently.
                if (!props.of(it, omit).empty())
                    warn(fmt::format("{} settings skipped: {} does not exist on the target router",
                                     ref, ref));
                continue;
            }
            // Unless negotiation is turned off, a speed equal to _spd0, or any speed when _spd0 is
            // empty, is not a setting of its own, and advertise goes with it. With
            // auto-negotiation=false both fields stay and are judged like the others.
            const std::string& spd0 = it.get("_spd0");
            if (it.get("auto-negotiation") != "false" &&
                (spd0.empty() || it.get("speed") == spd0)) {
                omit.insert("speed");
                omit.insert("advertise");
            }
            auto p = props.of(it, omit);
            if (!p.empty())
                lines.push_back(
                    fmt::format("set [ find default-name={} ] {}", target, join(p, " ")));
        } else if (m.NoAdd) {
            // Rows of such a menu cannot be added, so they are addressed by name. The name is left
            // out of the pairs because it already selects the row, and a row without one cannot be
            // addressed and is skipped.
            auto p = props.of(it, {"name"});
            if (!p.empty() && !name.empty())
                lines.push_back("set " + rosQuote(name) + " " + join(p, " "));
        } else if (isDefaultItem(m, it)) {
            auto p = props.of(it, {"name"});
            if (p.empty()) continue;
            if (!name.empty())
                lines.push_back("set [ find name=" + rosQuote(name) + " ] " + join(p, " "));
            else if (defaults == 1)
                lines.push_back("set [ find default=yes ] " + join(p, " "));
        } else if (m.Path == "/user") {
            // A script never carries the router's own administrator, and never a login
            // password, whatever the export asks for.
            if (name == "admin") continue;
            // Omit is tested before keep and before the sensitive setting, so the password stays
            // out even if the field is required or the export includes sensitive data.
            std::set<std::string> omit = {"password"};
            lines.push_back("add " + join(props.of(it, omit, keep), " "));
            warn(
                fmt::format("user {} exported without a password: set it on the router with "
                            "/user set {} password=...",
                            name, name));
        } else {
            // mapReferences writes into what it is given, so it works on a copy and the router's
            // row keeps its own port names.
            Item copy = it;
            if (!mapReferences(copy, mapPort, currentDefault)) {
                warn(fmt::format(
                    "{}: skipped an entry that uses an interface missing on the target ({})",
                    m.Path, identify(it)));
                continue;
            }
            lines.push_back("add " + join(props.of(copy, {}, keep), " "));
        }
    }
    return lines;
}

ExportResult exportScript(Router& r, const ExportOpts& opts) {
    ExportResult res;
    const Model* found = opts.Target.empty() ? nullptr : lookupModel(opts.Target);
    const Model& target = found ? *found : r.model;
    // For the router's own model the mapper accepts each name as it stands, so no reference is
    // rewritten and no row is skipped for a missing port.
    const bool own = target.Key == r.model.Key;
    res.Target = target.Key;

    std::string& s = res.Script;
    s += fmt::format("# {} by RouterOS {}\n", fmtStamp(r.now()), versionWord(r.Ver));
    s += fmt::format("# software id = {}\n#\n", r.single("/system/license")->get("software-id"));
    if (target.RouterBoard) s += fmt::format("# model = {}\n", target.Name);
    s += fmt::format("# exported from Nelvar {} (simulated {})\n", kVersion, r.model.Board);
    if (!own)
        s += fmt::format("# interfaces mapped for target {} ({})\n", target.Board, target.Name);
    if (!opts.Sensitive)
        s += "# passwords and keys are NOT included (export without sensitive data)\n";
    const std::string file = opts.FileName.empty() ? kDefaultScriptName : opts.FileName;
    // Full changes only the text around the commands: the instructions, the delay at the start and
    // the log line at the end. Which menus are written depends on Sections and Prefix alone. The
    // instructions begin with "#", so an import passes over them.
    if (opts.Full) {
        s += "#\n"
             "# HOW TO APPLY ON A REAL ROUTER (replaces its whole configuration):\n"
             "#   1. Upload this file to the router: drag it into WinBox > Files, or copy it with "
             "FTP.\n"
             "#   2. Open a terminal on the router and run:\n";
        s += fmt::format(
            "#        /system reset-configuration no-defaults=yes skip-backup=yes "
            "run-after-reset={}\n",
            file);
        s += "#   3. The router reboots and applies this file. Wait about a minute, then "
             "reconnect\n"
             "#      with WinBox using the MAC address or the new IP address.\n"
             "#   After a no-defaults reset the admin password is empty. Set one:  /user set "
             "admin password=...\n"
             "#\n"
             "# To ADD this configuration to a router that is already set up, run instead:\n";
        s += fmt::format("#   /import file-name={} verbose=yes\n", file);
        s += "#\n"
             "# wait for interfaces to come up after the reset\n"
             ":delay 15s\n";
    } else {
        s += fmt::format(
            "#\n# To apply: upload to the router, then run  /import file-name={} "
            "verbose=yes\n",
            file);
    }

    // Left empty for the router's own model, where mapPort answers before looking here.
    std::set<std::string> targetPorts;
    if (!own) {
        PortNames pn = target.portNames();
        for (const auto* list : {&pn.wired, &pn.sfp, &pn.wireless})
            targetPorts.insert(list->begin(), list->end());
    }
    // Gives the target's name for a factory port name and whether it exists. The two wireless
    // families stand in for each other by number: "wlan1" on a target with wifi1 but no wlan1
    // gives "wifi1". "ether9" on a target with five ethernet ports gives an empty name and false.
    PortMapper mapPort = [&](const std::string& name) -> std::pair<std::string, bool> {
        if (own || targetPorts.count(name)) return {name, true};
        for (const auto& [from, to] : {std::pair{"wlan", "wifi"}, std::pair{"wifi", "wlan"}}) {
            if (!name.starts_with(from)) continue;
            // Both prefixes are four characters long, which is what the fixed 4 relies on; a pair
            // of another length would need its own.
            std::string other = to + name.substr(4);
            if (targetPorts.count(other)) return {other, true};
        }
        return {"", false};
    };

    // Maps the current name of each port to its factory name, so that references to renamed ports
    // can be checked against the target. Interfaces without a default-name stay out, which is how
    // mapReferences tells them from ports.
    std::map<std::string, std::string> currentDefault;
    if (const Menu* ifaces = menuAt("/interface"))
        for (const auto& it : r.itemsOf(*ifaces))
            if (const std::string& dn = it->get("default-name"); !dn.empty())
                currentDefault[it->get("name")] = dn;

    // Many rows can fail for the same reason with the same text. Each text is reported once, in
    // the order in which it first came up.
    std::set<std::string> seen;
    auto warn = [&](const std::string& w) {
        if (seen.insert(w).second) res.Warnings.push_back(w);
    };

    const bool anyPrefix = opts.Prefix.empty() || opts.Prefix == "/";
    for (const auto& path : exportOrder) {
        const Menu* m = menuAt(path);
        if (!m) continue;
        if (!anyPrefix && !path.starts_with(opts.Prefix)) continue;
        // With no sections chosen everything goes out except the IP services, because applying
        // those can cut off access to the router; they have to be asked for by key. Otherwise only
        // the listed sections pass.
        const std::string& section = sectionOf(path);
        if (opts.Sections.empty() ? section == "services"
                                  : std::find(opts.Sections.begin(), opts.Sections.end(),
                                              section) == opts.Sections.end())
            continue;
        // A single-row menu is wrapped in a list so that both kinds take the same path through
        // exportMenu.
        std::vector<ItemP> items = m->Single ? std::vector<ItemP>{r.single(path)} : r.itemsOf(*m);
        if (path == "/system/scheduler" || path == "/system/script")
            items = narrowedToOwners(r, *m, std::move(items));
        auto lines = exportMenu(*m, items, mapPort, currentDefault, warn, opts);
        if (lines.empty()) continue;
        s += menuHeader(path);
        s += '\n';
        // Lines counts commands: menu headers are not included, and a command wrapped over several
        // lines counts once.
        for (const auto& line : lines) {
            s += opts.Wrap ? wrapLine(line) : line;
            s += '\n';
            res.Lines++;
        }
    }
    // Placed last, so the log entry appears after the commands above it have run.
    if (opts.Full) s += ":log info \"Nelvar configuration applied\"\n";
    return res;
}

// The sections are listed by name because an empty list would always drop the services. They are
// included only for the exact prefix "/ip/service"; a wider prefix such as "/ip" leaves them out.
std::string exportConfig(Router& r, const std::string& prefix, bool sensitive) {
    ExportOpts o;
    for (const auto& s : exportSections)
        if (s.Key != "services" || prefix == "/ip/service") o.Sections.push_back(s.Key);
    o.Sensitive = sensitive;
    o.Wrap = true;
    o.Prefix = prefix;
    return exportScript(r, o).Script;
}

// Returns the value bare when the console would read it as one word, otherwise in double quotes
// with escapes. An empty value becomes "" so that the assignment still has a value. The text a b$1
// comes out as "a b\$1", the dollar escaped so that it is not taken for a variable.
std::string rosQuote(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    bool quote = value.empty();
    // The bytes are read as unsigned because a negative char would give a wrong index into the hex
    // digits below.
    for (unsigned char c : value) {
        // Each continue moves on to the next byte of the value, so what has been written here does
        // not reach the general case after the switch.
        switch (c) {
            case '\t':
                out += "\\t";
                quote = true;
                continue;
            case '\n':
                out += "\\n";
                quote = true;
                continue;
            case '\r':
                out += "\\r";
                quote = true;
                continue;
            case '"':
            case '$':
            case '\\':
                out += '\\';
                out += static_cast<char>(c);
                quote = true;
                continue;
            // These have a meaning to the console outside quotes but stand for themselves inside,
            // so they need the quotes and no backslash.
            case ' ':
            case '#':
            case ';':
            case '=':
            case '?':
            case '[':
            case ']':
            case '{':
            case '}':
                out += static_cast<char>(c);
                quote = true;
                continue;
            default:
                break;
        }
        // Other control bytes and those above ASCII are written one by one as two hex digits: the
        // UTF-8 letter é, bytes C3 and A9, becomes \C3\A9.
        if (c < 0x20 || c >= 0x80) {
            out += '\\';
            out += hex[c >> 4];
            out += hex[c & 15];
            quote = true;
        } else {
            out += static_cast<char>(c);
        }
    }
    return quote ? "\"" + out + "\"" : out;
}

// Lines up to 90 bytes stay whole. Longer ones are broken at spaces outside quotes, with a
// backslash at the end and four spaces before the rest. splitScript drops that indent and joins
// the pieces, so the command reads back unchanged. A word longer than the width is never split.
std::string wrapLine(const std::string& line) {
    constexpr size_t kMax = 90, kWidth = 84, kIndent = 4;
    if (line.size() <= kMax) return line;
    std::string out;
    size_t cur = 0, start = 0;
    // The word carries its trailing space, but len leaves it out, so a space at the edge does not
    // force a break. At column 80, "in-interface=ether1 " has length 19; 99 exceeds 84, so it
    // moves to a new line and cur becomes 4 + 20 = 24.
    auto put = [&](std::string_view word, size_t len) {
        if (cur > 0 && cur + len > kWidth) {
            out += "\\\n    ";
            cur = kIndent;
        }
        out += word;
        cur += word.size();
    };
    bool inQuote = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        // The character after a backslash is skipped, so an escaped quote inside a value does not
        // end the quoted part and open it to a break.
        if (c == '\\') {
            i++;
        } else if (c == '"') {
            inQuote = !inQuote;
        } else if (c == ' ' && !inQuote && i > start) {
            put(std::string_view(line).substr(start, i + 1 - start), i - start);
            start = i + 1;
        }
    }
    // The last word has no space after it and is still waiting when the loop ends.
    if (start < line.size()) put(std::string_view(line).substr(start), line.size() - start);
    return out;
}

// An empty list is sent as null rather than [], so readers of the JSON must accept both null and
// an array.
nlohmann::ordered_json listOrNull(nlohmann::ordered_json list) {
    return list.empty() ? nlohmann::ordered_json(nullptr) : list;
}

// Found by the JSON library through the argument's namespace. The ordered type keeps keys as
// inserted, so the order of these assignments is the order in the output.
void to_json(nlohmann::ordered_json& j, const ExportResult& r) {
    j = nlohmann::ordered_json::object();
    j["script"] = r.Script;
    j["warnings"] = listOrNull(r.Warnings);
    j["lines"] = r.Lines;
    j["skipped"] = r.Skipped;
    j["target"] = r.Target;
}

// The paths appear in the section's own order, which can differ from the order in which the export
// writes them.
void to_json(nlohmann::ordered_json& j, const exportSection& s) {
    j = nlohmann::ordered_json::object();
    j["key"] = s.Key;
    j["title"] = s.Title;
    j["paths"] = s.Paths;
}

// Reads the options leniently: a missing key or a value of the wrong type keeps the default of
// ExportOpts, and anything but an object gives all defaults. Prefix is not read, so a request in
// JSON cannot set it.
ExportOpts exportOptsFromJSON(const nlohmann::ordered_json& j) {
    ExportOpts o;
    if (!j.is_object()) return o;
    auto text = [&](const char* key, std::string& out) {
        if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
    };
    auto flag = [&](const char* key, bool& out) {
        if (auto it = j.find(key); it != j.end() && it->is_boolean()) out = it->get<bool>();
    };
    // Entries that are not strings are dropped. If none remain, the list is empty and means every
    // section except the services.
    if (auto it = j.find("sections"); it != j.end() && it->is_array())
        for (const auto& s : *it)
            if (s.is_string()) o.Sections.push_back(s.get<std::string>());
    flag("sensitive", o.Sensitive);
    text("target", o.Target);
    flag("full", o.Full);
    flag("wrap", o.Wrap);
    text("fileName", o.FileName);
    return o;
}

}  // namespace nelvar
