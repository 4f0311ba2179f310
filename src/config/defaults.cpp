// The factory configuration: everything a new router of its model has, built in a fixed
// order so that item ids and MAC addresses come out the same on every reset.
#include "config/defaults.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <sstream>

#include "core/console.h"
#include "core/embedded.h"
#include "core/router.h"

namespace nelvar {

namespace {

// In the factory's order, which is the order the rows list in.
const std::vector<std::pair<std::string, std::string>> factoryServicePorts = {
    {"telnet", "23"},   {"ftp", "21"},   {"www", "80"},      {"ssh", "22"},
    {"www-ssl", "443"}, {"api", "8728"}, {"winbox", "8291"}, {"api-ssl", "8729"}};

// Control characters serve as separators so that commas, equals signs and spaces inside values
// need no escaping. markBaseline writes both and baseline splits on both, so the two methods must
// keep the same layout.
constexpr char kUnit = '\x1F';    // between a key and its value in _base
constexpr char kRecord = '\x1E';  // after each value in _base

// Both members point at string literals, so a SpeedClass owns nothing and is cheap to return by
// value. advertise is a comma-separated list, while speed is a single mode.
struct SpeedClass {
    const char* speed;
    const char* advertise;
};

// Only "100M" and "2.5G" are picked out; every other class, an empty one included, gets the
// gigabit values. The 2.5G list leaves out 1G-baseT-half, which the gigabit list has.
SpeedClass ethernetClass(const std::string& cls) {
    if (cls == "100M")
        return {"100M-baseT-full", "10M-baseT-half,10M-baseT-full,100M-baseT-half,100M-baseT-full"};
    if (cls == "2.5G")
        return {"2.5G-baseT",
                "10M-baseT-half,10M-baseT-full,100M-baseT-half,100M-baseT-full,1G-baseT-full,"
                "2.5G-baseT"};
    return {"1G-baseT-full",
            "10M-baseT-half,10M-baseT-full,100M-baseT-half,100M-baseT-full,1G-baseT-half,"
            "1G-baseT-full"};
}

// A model without a board gives "none", while a board whose architecture is not in the table gives
// an empty string, so the two cases stay distinct in the routerboard row.
std::string firmwareType(const Model& m) {
    if (!m.RouterBoard) return "none";
    static const std::map<std::string, std::string> byArch = {
        {"arm", "ipq4000L"},   {"arm64", "an7581"},   {"mmips", "mt7621L"},
        {"mipsbe", "ar9344L"}, {"smips", "qca9531L"}, {"tile", "tilegx"}};
    auto it = byArch.find(m.Arch);
    return it == byArch.end() ? "" : it->second;
}

std::string wirelessChip(const std::string& arch) {
    if (arch == "arm") return "IPQ4019";
    if (arch == "mipsbe") return "AR9300";
    if (arch == "smips") return "QCA9533";
    return "";
}

// Indexed by port number modulo 8, so ether1 is yellow, ether7 is purple and ether8 wraps to blue.
// A name without a readable number counts as 0 and is blue too. The modulus in syncSimPorts must
// match the length of this array.
const char* const kCableColours[8] = {"blue", "yellow", "green",  "red",
                                      "grey", "white",  "orange", "purple"};

// The pcq test is a prefix match, so both the upload and the download type fall under it. Names
// not listed here, such as hotspot-default and default-small, end up as pfifo.
std::string queueKind(const std::string& name) {
    if (name.rfind("pcq", 0) == 0) return "pcq";
    if (name == "only-hardware-queue") return "none";
    if (name == "multi-queue-ethernet-default") return "mq-pfifo";
    if (name == "synchronous-default" || name == "wireless-default") return "sfq";
    return "pfifo";
}

// The length is tested before the subtraction, because the unsigned difference would wrap for a
// name shorter than the ending. The match is case-sensitive, and a name with any other ending is
// reported as an .html file.
std::string fileTypeOf(const std::string& name) {
    auto ends = [&](const char* ext) {
        std::string e(ext);
        return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".js")) return ".js file";
    if (ends(".txt")) return ".txt file";
    if (ends(".css")) return ".css file";
    return ".html file";
}

// The port number inside a default name: ether7 gives 7, sfp-sfpplus2 gives 2, combo1 gives 0.
int portNumber(const std::string& defaultName) {
    // Skips the letters that ether and sfp names are made of. The "c" of combo1 is not among them,
    // so the scan stops at once on a non-digit and n stays 0. A name made only of these letters
    // gives npos, which fails the loop's size test and also yields 0.
    size_t i = defaultName.find_first_not_of("ethrfpslu-");
    int n = 0;
    for (; i < defaultName.size() && std::isdigit(static_cast<unsigned char>(defaultName[i]));
         i++) {
        n = n * 10 + (defaultName[i] - '0');
        // Stops a long run of digits before n can overflow: n is at most 1000000 when the loop
        // goes on, so the next step reaches 10000009 at most.
        if (n > 1000000) break;
    }
    return n;
}

}  // namespace

// Keeps only the text before the first white space, so "7.1 (stable)" becomes "7.1". An empty or
// blank version falls back to the first word of the default in Options.
std::string versionWord(const std::string& ver) {
    std::istringstream in(ver);
    std::string w;
    if (in >> w) return w;
    std::istringstream fallback(Options{}.Version);
    fallback >> w;
    return w;
}

// Stores the item's present fields as one string in its own _base field. Keys that begin with an
// underscore are skipped, which keeps internal marks out and also stops an earlier _base from
// being nested in the new one. The put comes after the loop, so the item is not changed while it
// is being iterated.
void markBaseline(Item& it) {
    std::string base;
    for (const auto& [k, v] : it) {
        if (k == ".id" || (!k.empty() && k[0] == '_')) continue;
        base += k;
        base += kUnit;
        base += v;
        base += kRecord;
    }
    it.put("_base", base);
}

// Reverses markBaseline. An item without a stored _base gives nullopt rather than an empty map, so
// a caller can tell "no baseline" from a set of values to compare with. The result is a copy and
// does not follow later changes to the item.
std::optional<std::map<std::string, std::string>> baseline(const Item& it) {
    const std::string& base = it.get("_base");
    if (base.empty()) return std::nullopt;
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start < base.size()) {
        size_t end = base.find(kRecord, start);
        if (end == std::string::npos) end = base.size();
        std::string piece = base.substr(start, end - start);
        size_t sep = piece.find(kUnit);
        // Splits at the first kUnit only, so a further one would stay in the value. A piece with
        // no kUnit is dropped, while a key with an empty value is kept as an empty string.
        if (sep != std::string::npos) out[piece.substr(0, sep)] = piece.substr(sep + 1);
        start = end + 1;
    }
    return out;
}

// n counts bytes, not characters: randHex(2) gives four hex digits, the high half of each byte
// first. A negative n is raised to zero and gives an empty string.
std::string randHex(int n) {
    std::vector<unsigned char> buf(static_cast<size_t>(std::max(n, 0)));
    randombytes_buf(buf.data(), buf.size());
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : buf) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// An empty alphabet must return before the loop, since there would be no character to index.
// randombytes_uniform draws below the alphabet's size without the bias that a plain remainder
// would give to the first characters.
std::string randomText(std::string_view alphabet, size_t n) {
    std::string out;
    if (alphabet.empty()) return out;
    while (out.size() < n)
        out += alphabet[randombytes_uniform(static_cast<uint32_t>(alphabet.size()))];
    return out;
}

// The static is filled on the first call and kept for the life of the process, so all radios share
// one passphrase and a reset brings back the same one. A new process draws another.
const std::string& factoryWifiPassphrase() {
    static const std::string pass = randomText("abcdefghijklmnopqrstuvwxyz0123456789", 10);
    return pass;
}

// Counts up before use, so the first address is the base plus one. The last byte carries into the
// fifth: with baseMAC[5] at 0xFE and macSeq at 3 the sum is 0x101, which gives 01 and adds one to
// b[4]. A carry out of b[4] is dropped, so the first four bytes never change.
std::string Router::nextMAC() {
    macSeq++;
    uint64_t sum = uint64_t(baseMAC[5]) + uint64_t(macSeq);
    uint8_t b[6];
    std::copy(baseMAC, baseMAC + 6, b);
    b[5] = static_cast<uint8_t>(sum & 0xFF);
    b[4] = static_cast<uint8_t>((b[4] + (sum >> 8)) & 0xFF);
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return buf;
}

// kv alternates keys and values; an odd last entry is ignored, and a repeated key keeps its last
// value. A failure is reported through problem and gives nullptr instead of stopping the build, so
// a caller that uses the item must test it first.
ItemP Router::add(const std::string& menuPath, const std::vector<std::string>& kv) {
    Args args;
    for (size_t i = 0; i + 1 < kv.size(); i += 2) args[kv[i]] = kv[i + 1];
    const Menu* m = menuAt(menuPath);
    Err err;
    ItemP item;
    if (!m) {
        err = trap("no such command");
    } else {
        auto res = addItem(*m, args, true);
        err = res.err;
        item = res.item;
    }
    if (err) {
        problem("default config: " + menuPath + " " + err->Msg);
        return nullptr;
    }
    // The baseline is taken from the finished item, not from kv. Rows added without _default, such
    // as the admin user and the files, get none.
    if (item->B("_default")) markBaseline(*item);
    return item;
}

// Looks the port up by name, so a single service row can be rebuilt without the rest. A name
// outside factoryServicePorts gives nullptr and adds nothing. The two TLS services get a
// certificate name, the others "none".
ItemP Router::addServiceRow(const std::string& name) {
    auto port = std::find_if(factoryServicePorts.begin(), factoryServicePorts.end(),
                             [&](const auto& p) { return name == p.first; });
    if (port == factoryServicePorts.end()) return nullptr;
    bool tls = name == "www-ssl" || name == "api-ssl";
    return add("/ip/service", {"name", name, "port", port->second, "disabled", "false",
                               "certificate", tls ? "nelvar-ssl" : "none", "_default", "true"});
}

// Writes straight into the menu's single item with put, so these values do not pass through
// addItem and no baseline is marked.
void Router::setS(const std::string& menuPath, const std::vector<std::string>& kv) {
    ItemP it = single(menuPath);
    for (size_t i = 0; i + 1 < kv.size(); i += 2) it->put(kv[i], kv[i + 1]);
}

// Adds a port row for each ethernet interface that has none and leaves existing rows as they are,
// so it can be called again after interfaces are added. Rows are matched by the interface's
// current name, but number and cable come from default-name, which keeps them right for a renamed
// port.
void Router::syncSimPorts() {
    const Menu* ports = menuAt("/sim/port");
    const Menu* eth = menuAt("/interface/ethernet");
    if (!ports || !eth) return;
    std::set<std::string> have;
    for (const auto& p : itemsOf(*ports)) have.insert(p->get("interface"));
    for (const auto& it : itemsOf(*eth)) {
        const std::string& name = it->get("name");
        if (have.count(name)) continue;
        const std::string& dn = it->get("default-name");
        int n = portNumber(dn);
        bool ether = dn.rfind("ether", 0) == 0;
        // Plugs in the first two ether ports and the first two after LanSplit: with a LanSplit of
        // 5 those are ether6 and ether7. The ether test keeps an SFP port with the same number
        // from being counted.
        bool cable = dn == "ether1" || dn == "ether2" ||
                     (ether && (n == model.LanSplit + 1 || n == model.LanSplit + 2));
        std::string speed = it->get("_speed");
        if (speed.empty()) speed = "1G";
        addItem(*ports,
                {{"interface", name},
                 {"cable", cable ? "true" : "false"},
                 {"speed", speed},
                 {"cable-color", kCableColours[n % 8]},
                 {"_port", dn}},
                true);
    }
}

// MAC addresses are drawn in the order ether, combo, SFP, radios. With five ether ports, one SFP
// port and two radios, the radios get the seventh and eighth address, so another port or nextMAC
// call placed earlier shifts all that follow.
void Router::factoryDefaultsMode(const std::string& password, bool withDefaults) {
    T.clear();
    // nextMAC counts from here, so without this a second reset would continue the sequence instead
    // of repeating it.
    macSeq = 0;
    const Model& m = model;
    const std::string ver = versionWord(Ver);
    const char* yes = "true";

    setS("/system/identity", {"name", Opt.Identity.empty() ? "MikroTik" : Opt.Identity});
    // The software-id is random, so unlike the MAC addresses it differs from one reset to the
    // next.
    setS("/system/license", {"software-id", randHex(2) + "-" + randHex(2), "nlevel", m.Level,
                             "level", m.Level, "features", ""});
    setS("/system/routerboard",
         {"routerboard", m.RouterBoard ? "true" : "false", "board-name", m.Board, "model", m.Name,
          "serial-number", m.Serial, "firmware-type", firmwareType(m), "factory-firmware",
          m.Firmware, "current-firmware", m.Firmware, "upgrade-firmware", m.Firmware});
    single("/system/clock");
    setS("/system/package/update", {"installed-version", ver, "latest-version", ver, "status",
                                    "System is already up to date"});

    const std::string buildTime = "2025-03-11 11:59:04";
    add("/system/package", {"name", "routeros", "version", ver, "build-time", buildTime, "size",
                            "12.4MiB", "_default", yes});
    if (m.WLAN > 0)
        add("/system/package",
            {"name", m.WifiAX ? "wifi-qcom" : "wireless", "version", ver, "build-time", buildTime,
             "size", m.WifiAX ? "5.2MiB" : "3.1MiB", "_default", yes});

    add("/user/group",
        {"name", "read", "policy",
         "local,telnet,ssh,reboot,read,test,winbox,password,web,sniff,api,romon,rest-api,!ftp,"
         "!write,!policy,!sensitive",
         "_default", yes});
    add("/user/group",
        {"name", "write", "policy",
         "local,telnet,ssh,reboot,read,write,test,winbox,password,web,sniff,api,romon,rest-api,"
         "!ftp,!policy,!sensitive",
         "_default", yes});
    add("/user/group",
        {"name", "full", "policy",
         "local,telnet,ssh,ftp,reboot,read,write,policy,test,winbox,password,web,sniff,"
         "sensitive,api,romon,rest-api",
         "_default", yes});
    add("/user",
        {"name", "admin", "group", "full", "password", password, "comment", "system default user"});

    for (int n = 1; n <= m.Ether; n++) {
        std::string name = "ether" + std::to_string(n);
        std::string cls = m.portSpeed(n);
        SpeedClass sc = ethernetClass(cls);
        std::string mac = nextMAC();
        // _speed keeps the port class for syncSimPorts, and _spd0 keeps a second copy of the
        // starting speed. Both begin with an underscore and so stay out of the baseline.
        ItemP it = add("/interface/ethernet",
                       {"name", name, "default-name", name, "mac-address", mac, "orig-mac-address",
                        mac, "speed", sc.speed, "advertise", sc.advertise, "_default", yes,
                        "_speed", cls, "_spd0", sc.speed});
        // PoE output is written after the baseline so that export always shows it.
        const auto& poe = m.Panel.PoEOut;
        if (it && std::find(poe.begin(), poe.end(), n) != poe.end()) it->put("poe-out", "auto-on");
    }
    for (int n = 1; n <= m.Combo; n++) {
        std::string name = "combo" + std::to_string(n);
        std::string mac = nextMAC();
        add("/interface/ethernet", {"name", name, "default-name", name, "mac-address", mac,
                                    "orig-mac-address", mac, "speed", "1G-baseT-full", "advertise",
                                    "", "_default", yes, "_speed", "1G", "_spd0", "1G-baseT-full"});
    }
    // Only the exact name "sfp-sfpplus" makes the ports 10G; any other SFPName gives 1G.
    const bool sfpPlus = m.SFPName == "sfp-sfpplus";
    const std::string sfpCls = sfpPlus ? "10G" : "1G";
    const std::string sfpSpeed = sfpPlus ? "10G-baseSR-LR" : "1G-baseX";
    for (int n = 1; n <= m.SFP; n++) {
        std::string name = m.SFPName + std::to_string(n);
        std::string mac = nextMAC();
        add("/interface/ethernet", {"name",
                                    name,
                                    "default-name",
                                    name,
                                    "mac-address",
                                    mac,
                                    "orig-mac-address",
                                    mac,
                                    "speed",
                                    sfpSpeed,
                                    "advertise",
                                    sfpSpeed,
                                    "_default",
                                    yes,
                                    "_sfp",
                                    yes,
                                    "_speed",
                                    sfpCls,
                                    "_spd0",
                                    sfpSpeed});
    }

    add("/interface/wireless/security-profiles",
        {"name", "default", "mode", "none", "default", yes, "_default", yes});
    const auto radios = m.portNames().wireless;
    for (size_t r = 0; r < radios.size(); r++) {
        const std::string& name = radios[r];
        std::string mac = nextMAC();
        // The band order differs between the two kinds of radio: the second one is 2 GHz under
        // wifi but 5 GHz under wireless. Any radio other than the second gets the first one's
        // band.
        if (m.WifiAX) {
            add("/interface/wifi", {"name",
                                    name,
                                    "default-name",
                                    name,
                                    "mac-address",
                                    mac,
                                    "configuration.ssid",
                                    "Nelvar-Hotspot",
                                    "configuration.mode",
                                    "ap",
                                    "channel.band",
                                    r == 1 ? "2ghz-ax" : "5ghz-ax",
                                    "security.authentication-types",
                                    "wpa2-psk,wpa3-psk",
                                    "security.passphrase",
                                    factoryWifiPassphrase(),
                                    "disabled",
                                    "false",
                                    "_default",
                                    yes});
        } else {
            // The radio name is the MAC address without its colons, so 02:00:00:00:00:07 becomes
            // 020000000007.
            std::string radioName = mac;
            radioName.erase(std::remove(radioName.begin(), radioName.end(), ':'), radioName.end());
            add("/interface/wireless", {"name",
                                        name,
                                        "default-name",
                                        name,
                                        "mac-address",
                                        mac,
                                        "ssid",
                                        "Nelvar-Hotspot",
                                        "band",
                                        r == 1 ? "5ghz-a/n/ac" : "2ghz-b/g/n",
                                        "frequency",
                                        r == 1 ? "5180" : "2437",
                                        "interface-type",
                                        wirelessChip(m.Arch),
                                        "radio-name",
                                        radioName,
                                        "security-profile",
                                        "default",
                                        "disabled",
                                        "false",
                                        "_default",
                                        yes});
        }
    }

    for (const char* name : {"all", "none", "dynamic", "static"})
        add("/interface/list", {"name", name, "builtin", yes, "_default", yes});

    // Each defconf step runs after the built-in rows of its own area, here the interfaces and
    // lists. With withDefaults false these steps are skipped, but the built-in rows are still
    // added.
    if (withDefaults) defconfNetwork(*this);

    setS("/ip/cloud", {"status", "unknown"});

    // Only the name is used; addServiceRow finds the port itself.
    for (const auto& [name, port] : factoryServicePorts) addServiceRow(name);

    for (const auto& [name, ports] : std::vector<std::pair<const char*, const char*>>{
             {"ftp", "21"}, {"tftp", "69"}, {"sip", "5060,5061"}})
        add("/ip/firewall/service-port", {"name", name, "ports", ports, "_default", yes});

    add("/ip/hotspot/profile", {"name", "default", "default", yes, "_default", yes});
    add("/ip/hotspot/user/profile", {"name", "default", "default", yes, "_default", yes});
    add("/ip/hotspot/user", {"name", "default-trial", "server", "all", "default", yes, "comment",
                             "counters and limits for trial users", "_default", yes});
    add("/ip/hotspot/service-port", {"name", "ftp", "ports", "21", "_default", yes});

    if (withDefaults) defconfHotspot(*this);

    add("/ppp/profile", {"name", "default", "default", yes, "only-one", "default", "change-tcp-mss",
                         "yes", "_default", yes});
    add("/ppp/profile",
        {"name", "default-encryption", "default", yes, "use-encryption", "yes", "_default", yes});

    if (withDefaults) defconfPPPoE(*this);

    for (const char* name :
         {"default", "ethernet-default", "wireless-default", "synchronous-default",
          "hotspot-default", "pcq-upload-default", "pcq-download-default", "only-hardware-queue",
          "multi-queue-ethernet-default", "default-small"})
        add("/queue/type",
            {"name", name, "kind", queueKind(name), "default", yes, "_default", yes});

    if (withDefaults) defconfQueue(*this);

    for (const char* target : {"memory", "disk", "echo"})
        add("/system/logging/action",
            {"name", target, "target", target, "default", yes, "_default", yes});
    add("/system/logging/action", {"name", "remote", "target", "remote", "remote", "0.0.0.0",
                                   "default", yes, "_default", yes});
    for (const char* topics : {"info", "error", "warning", "critical"})
        add("/system/logging",
            {"topics", topics, "action", "memory", "default", yes, "_default", yes});

    add("/snmp/community", {"name", "public", "default", yes, "_default", yes});

    if (withDefaults) defconfScripts(*this);

    for (const char* dir : {"skins", "pub", "hotspot"})
        add("/file", {"name", dir, "type", "directory"});
    for (const auto& [file, bytes] : defaultHotspotPages()) {
        std::string name = "hotspot/" + std::string(file);
        add("/file", {"name", name, "type", fileTypeOf(name), "contents", std::string(bytes)});
    }

    single("/sim/settings");
    // Needs the ethernet rows in place. Since T was cleared at the start, this is where their port
    // rows come from after a reset.
    syncSimPorts();
    dirty = true;
}

}  // namespace nelvar
