/*
 * Finds out why a router cannot be reached and puts the answer into words, with steps to fix it.
 * diagnoseRouter gathers the facts in order: the numeric address, this PC's route to it, the state
 * of the ports, then the ARP table and the discovered neighbours. explainDiagnosis makes no
 * network calls of its own; it turns those facts and the earlier error into a headline,
 * explanations and fixes, and to_json writes them out. All of them share one Diagnosis, whose port
 * rows are read by position, so the order set in portTable must hold. A fact that cannot be found
 * leaves its field empty and the work goes on; only a host name that does not resolve ends it
 * early.
 */
#include "realrouter/diagnose.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "core/stream.h"
#include "core/values.h"
#include "proto/mndp.h"
#include "realrouter/arp.h"
#include "realrouter/bridge.h"

namespace nelvar {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first three bytes of a MAC address, in upper case with colons; a lookup must use the same
// form. A hit names the vendor, while a miss proves nothing, as the list need not be complete.
const std::set<std::string>& mikrotikOUIs() {
    static const std::set<std::string> s = {
        "00:0C:42", "4C:5E:0C", "D4:CA:6D", "E4:8D:8C", "6C:3B:6B", "CC:2D:E0", "64:D1:54",
        "2C:C8:1B", "B8:69:F4", "74:4D:28", "48:8F:5A", "C4:AD:34", "DC:2C:6E", "18:FD:74",
        "08:55:31", "78:9A:18", "F4:1E:57", "48:A9:8A", "D4:01:C3", "04:F4:1C"};
    return s;
}

// From "220 gw FTP server (MikroTik 7.14.2) ready" it captures "7.14.2". The pattern is compiled
// once, on first use.
const RE2& ftpGreeting() {
    static const RE2 re("MikroTik ([0-9][0-9.a-z]*)");
    return re;
}

// n counts bytes, and the ellipsis comes on top of them.
std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) + "…" : s; }

bool has(const std::string& s, const char* w) { return s.find(w) != std::string::npos; }

// An address of either family, for comparing and masking.
struct IP {
    // 0 means no address. The bytes in b are in network order, and an IPv4 address uses only the
    // first four.
    int family = 0;
    unsigned char b[16]{};
    size_t len() const { return family == AF_INET ? 4 : 16; }
    bool operator==(const IP& o) const {
        return family == o.family && std::memcmp(b, o.b, len()) == 0;
    }
    std::string text() const {
        char buf[INET6_ADDRSTRLEN];
        // The family must be AF_INET or AF_INET6 here; with any other, inet_ntop fails and does
        // not fill buf.
        inet_ntop(family, b, buf, sizeof buf);
        return buf;
    }
};

// Accepts only literal addresses. A name such as "router.lan" gives false, and the caller then
// resolves it.
bool parseIP(const std::string& s, IP& out) {
    if (inet_pton(AF_INET, s.c_str(), out.b) == 1) {
        out.family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, s.c_str(), out.b) == 1) {
        out.family = AF_INET6;
        return true;
    }
    return false;
}

// Any other family gives an IP with family 0, which equals no real address.
IP fromSockaddr(const sockaddr* sa) {
    IP ip;
    if (sa->sa_family == AF_INET) {
        ip.family = AF_INET;
        std::memcpy(ip.b, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        ip.family = AF_INET6;
        std::memcpy(ip.b, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    }
    return ip;
}

// local counts only when have is set, net and prefix only when haveNet is. haveNet is never set
// without have.
struct Route {
    bool have = false;
    IP local;
    bool haveNet = false;
    IP net;
    int prefix = 0;
};

// This PC's address toward target and the network of the interface that holds it. A
// connected UDP socket makes the system choose the route without sending anything.
Route localRoute(const IP& target) {
    Route r;
    int fd = ::socket(target.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return r;
    sockaddr_storage ss{};
    socklen_t sl;
    if (target.family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        // No packet goes out, so the port only fills the field.
        a->sin_port = htons(9);
        std::memcpy(&a->sin_addr, target.b, 4);
        sl = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(9);
        std::memcpy(&a->sin6_addr, target.b, 16);
        sl = sizeof(sockaddr_in6);
    }
    // The system refuses here when it has no route to the target, and have stays false.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
        ::close(fd);
        return r;
    }
    sockaddr_storage local{};
    socklen_t ll = sizeof local;
    bool ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0;
    ::close(fd);
    if (!ok) return r;
    r.have = true;
    r.local = fromSockaddr(reinterpret_cast<sockaddr*>(&local));
    ifaddrs* ifs = nullptr;
    // The local address is already known, so it is still returned, just without its network.
    if (getifaddrs(&ifs) != 0) return r;
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != target.family) continue;
        // The interface is found by the address the system chose, so a PC with several networks
        // gets the one that leads to the target.
        if (!(fromSockaddr(i->ifa_addr) == r.local)) continue;
        IP mask = fromSockaddr(i->ifa_netmask);
        r.haveNet = true;
        r.net = r.local;
        r.prefix = 0;
        for (size_t k = 0; k < r.net.len(); k++) {
            r.net.b[k] &= mask.b[k];
            r.prefix += __builtin_popcount(mask.b[k]);
        }
        break;
    }
    freeifaddrs(ifs);
    return r;
}

bool inNet(const IP& ip, const IP& net, int prefix) {
    if (ip.family != net.family) return false;
    for (size_t k = 0; k < ip.len(); k++) {
        // The clamp is needed because the difference goes above 8 for early bytes and below 0 for
        // late ones.
        int bits = std::clamp(prefix - static_cast<int>(k * 8), 0, 8);
        unsigned char m = bits == 0 ? 0 : static_cast<unsigned char>(0xff << (8 - bits));
        if ((ip.b[k] & m) != (net.b[k] & m)) return false;
    }
    return true;
}

// place-before picks the first input rule that is not dynamic, so the new rule stands ahead of any
// drop rule the user wrote. The undo command finds the rule by its comment, so the text must be
// the same in both commands.
FixStep firewallStep(const std::string& pc) {
    return FixStep{
        "Let this PC through the router's firewall",
        "In WinBox, open New Terminal and paste this. It accepts the API, FTP and SSH "
        "ports from " +
            pc + " only, placed above your drop rules.",
        "/ip firewall filter add chain=input action=accept protocol=tcp src-address=" + pc +
            " dst-port=8728,8729,21,22 comment=\"Nelvar access\" place-before=[:pick "
            "[find chain=input dynamic=no] 0]",
        "/ip firewall filter remove [find comment=\"Nelvar access\"]"};
}

// The empty command and undo are left out of the JSON by to_json.
FixStep lanStep() {
    return FixStep{"Connect from the LAN side",
                   "Plug this PC into one of the router's LAN ports (ether2 and up on a default "
                   "setup) or join its Wi-Fi, and use the router's LAN address, usually "
                   "192.168.88.1. The default firewall allows management from there.",
                   "", ""};
}

FixStep addressStep(const std::string& host) {
    return FixStep{"Check the router's address",
                   "In WinBox, open IP > Addresses and compare it with " + host +
                       ". From this PC, run  ping " + host + "  in a Command Prompt.",
                   "", ""};
}

FixStep sshStep(long long port) {
    return FixStep{"Connect over SSH instead",
                   "SSH (port " + std::to_string(port) +
                       ") answered, so set Connect using to SSH, or leave it on Automatic. Clone, "
                       "send and /import all work over SSH. Hotspot pages still need FTP.",
                   "", ""};
}

FixStep userStep(const std::string& pc, const std::string& user) {
    return FixStep{"Check the user on the router",
                   "This shows the group and any Allowed Address. The address must include " + pc +
                       ", or be empty.",
                   "/user print detail where name=\"" + user + "\"", ""};
}

// Other routers are worth naming only while the wanted one is in doubt, so nothing is added when
// discovery saw the target itself or its API port is open.
void addOthers(Diagnosis& d) {
    if (d.Others.empty() || !d.Seen.empty() || d.API == "open") return;
    std::string list;
    for (size_t i = 0; i < d.Others.size(); i++) list += (i ? "; " : "") + d.Others[i];
    d.Explain.push_back("MikroTik discovery sees other routers on this network: " + list +
                        ". If one of them is the router you mean, use that address.");
}

}  // namespace

// Writes only to p, so several checks can run at once on different rows. limit covers the
// connection alone; reading a greeting may add another 1.5 seconds.
void checkPort(const std::string& host, PortCheck& p, std::chrono::milliseconds limit) {
    const std::string addr = joinHostPort(host, p.Port);
    const auto start = Clock::now();
    std::string err;
    int fd = dialTCP(addr, Clock::now() + limit, err);
    // Taken before the greeting is read, so a slow greeting does not count as a slow connection.
    p.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // An empty NetError stands for a connection that was made, so one call names the state in
    // either case.
    NetError e = fd < 0 ? NetError::text(err) : NetError{};
    p.State = netErrKind(e);
    if (fd < 0) {
        // The other states say enough by themselves; these two need the system's own words, which
        // explainDiagnosis quotes.
        if (p.State == "error" || p.State == "unreachable") p.Detail = err;
        return;
    }
    SockStream s(fd);
    // FTP and SSH servers speak first, so their greeting can be read without sending anything.
    if (p.Svc == "ftp" || p.Svc == "ssh") {
        char buf[200];
        std::string rerr;
        long n = s.read(buf, sizeof buf, Clock::now() + 1500ms, rerr);
        if (n > 0) {
            std::string got(buf, static_cast<size_t>(n));
            // Keeps the first line only and trims the carriage return: "220 ready\r\n" becomes
            // "220 ready". If there is no newline, the whole text is kept.
            p.Detail = trimSpace(got.substr(0, got.find('\n')));
        }
    }
}

// The order is fixed: explainDiagnosis reads row 0 as api, 1 as api-ssl, 2 as ssh and 3 as ftp.
// New rows belong at the end.
std::vector<PortCheck> portTable(const RealOpts& o) {
    const long long apiPort = o.APIPort != 0 ? o.APIPort : 8728;
    const long long sshPort = o.SSHPort > 0 ? o.SSHPort : 22;
    const long long ftpPort = o.FTPPort > 0 ? o.FTPPort : 21;
    std::vector<PortCheck> ports = {
        {"api", "API", apiPort, "", "", 0, "clone, test, run /import"},
        {"api-ssl", "API-SSL", 8729, "", "", 0, "same as API, encrypted"},
        {"ssh", "SSH", sshPort, "", "", 0, "fallback for clone, send and /import"},
        {"ftp", "FTP", ftpPort, "", "", 0, "files and hotspot pages"},
        {"winbox", "WinBox", 8291, "", "", 0, ""},
        {"www", "WebFig", 80, "", "", 0, ""},
        {"telnet", "Telnet", 23, "", "", 0, ""},
    };
    // With TLS the port the user gave is the api-ssl service's, wherever it was moved to: a
    // verdict on 8729 would speak of a port nobody asked about.
    if (o.TLS && o.APIPort != 0) {
        // With TLS and port 9000, row 1 checks 9000 and row 0 goes back to 8728. Row 0 loses its
        // need text, because this connection does not use the plain API. TLS without a port leaves
        // both rows at their defaults.
        ports[0].Port = 8728;
        ports[0].Need = "";
        ports[1].Port = apiPort;
        ports[1].Need = "clone, test, run /import (TLS)";
    }
    return ports;
}

// Blocks the caller until all checks have ended. err may be empty, in which case the verdict rests
// on these checks alone.
Diagnosis diagnoseRouter(const NetError& err, const RealOpts& o) {
    Diagnosis d;
    d.Host = o.Host;
    d.Ports = portTable(o);

    IP target;
    if (!parseIP(o.Host, target)) {
        addrinfo hints{};
        // Without a socket type getaddrinfo would list each address several times. Only the first
        // result is used.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        // Returns before any check, so the port rows keep their empty state and explainDiagnosis
        // is not run.
        if (getaddrinfo(o.Host.c_str(), nullptr, &hints, &res) != 0 || !res) {
            if (res) freeaddrinfo(res);
            d.Headline = "Nelvar could not find the address " + o.Host + ".";
            d.Explain.push_back("Type the router's IP address, for example 192.168.88.1.");
            return d;
        }
        target = fromSockaddr(res->ai_addr);
        freeaddrinfo(res);
    }
    // The port checks get the numeric address, so all of them test the same device and the name is
    // looked up only once.
    const std::string targetText = target.text();

    Route route = localRoute(target);
    if (route.have) {
        d.LocalIP = route.local.text();
        if (route.haveNet) {
            d.LocalNet = route.net.text() + "/" + std::to_string(route.prefix);
            d.SameNet = inNet(target, route.net, route.prefix);
        }
        // For one of its own addresses the system picks that same address as the source, so equal
        // addresses mean the target is this PC.
        d.Self = route.local == target;
    }

    {
        // One thread per port makes the wait as long as the slowest check: about 4 seconds for
        // silent ports where seven in a row would take 28. The threads hold references into
        // d.Ports, so it must not grow or shrink before they are joined.
        std::vector<std::thread> checks;
        for (PortCheck& p : d.Ports)
            checks.emplace_back([&targetText, &p] { checkPort(targetText, p, 4000ms); });
        for (auto& t : checks) t.join();
    }

    // ARP reaches only devices on the same network, and a PC has no entry for itself. This must
    // follow the port checks, since their connection attempts make the system ask for the MAC
    // address.
    if (d.SameNet && !d.Self) {
        ArpAnswer a = arpLookup(targetText);
        d.MAC = a.mac;
        d.ARPRead = a.readable;
        // Eight characters hold the first three bytes with their colons: "4c:5e:0c:..." is cut to
        // "4c:5e:0c" and raised to upper case for the lookup.
        if (d.MAC.size() >= 8) {
            std::string oui = d.MAC.substr(0, 8);
            for (char& c : oui) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (mikrotikOUIs().count(oui)) d.Vendor = "MikroTik";
        }
    }

    // The local copy of the pointer keeps the object alive while its list is read. Without one,
    // Seen and Others stay empty.
    if (std::shared_ptr<MNDP> m = globalMNDP) {
        for (const Neighbor& n : m->List()) {
            if (n.Nelvar) continue;
            std::string board = !n.Board.empty() ? n.Board : n.Platform;
            std::string ver = trimSpace(n.Version);
            ver = ver.substr(0, ver.find_first_of(" \t\r\n"));
            std::string desc = trimSpace(n.Identity + " (" + board + ", RouterOS " + ver + ")");
            // The MAC address also matches a router that announces itself under another of its
            // addresses. Letter case is ignored, as the two sources may write it differently.
            if (n.IP == targetText || (!d.MAC.empty() && lowerASCII(n.MAC) == lowerASCII(d.MAC))) {
                d.Seen = desc;
                d.Vendor = "MikroTik";
            } else if (!n.IP.empty()) {
                // A neighbour without an IP address is left out, since the user could not enter it
                // as a host.
                d.Others.push_back(n.IP + ": " + desc);
            }
        }
        std::sort(d.Others.begin(), d.Others.end());
    }

    explainDiagnosis(d, err, o);
    return d;
}

// Needs the rows from portTable. The first branch that fits sets the headline, so special cases
// must stand before the general ones that would also match them. An err that has not failed means
// there is no answer from the router to explain.
void explainDiagnosis(Diagnosis& d, const NetError& err, const RealOpts& o) {
    // The verdict speaks of the port the user's connection would use, which is the api-ssl row
    // with TLS.
    const PortCheck& apiRow = o.TLS ? d.Ports[1] : d.Ports[0];
    const PortCheck& sshRow = d.Ports[2];
    const PortCheck& ftpRow = d.Ports[3];
    const std::string& host = o.Host;
    std::vector<std::string> open;
    bool anyOpen = false;
    std::map<std::string, std::string> state;
    for (const PortCheck& p : d.Ports) {
        state[p.Svc] = p.State;
        if (p.State == "open") {
            open.push_back(p.Name + " (" + std::to_string(p.Port) + ")");
            anyOpen = true;
        }
        if (p.Svc == "ssh" && !p.Detail.empty()) {
            if (has(p.Detail, "ZUVUZA")) {
                // Set only if still empty, while the FTP greeting below overwrites it, because
                // that one also tells the version.
                if (d.MikroTik.empty()) d.MikroTik = "the SSH server identifies as RouterOS";
            } else if (p.Detail.rfind("SSH-", 0) == 0 && d.Other.empty()) {
                d.Other = "the SSH server identifies as \"" + cut(p.Detail, 40) + "\"";
            }
        }
        // 220 is FTP's "ready" code, so such a greeting without the MikroTik name points to
        // another product.
        if (p.Svc == "ftp" && !p.Detail.empty()) {
            std::string ver;
            if (RE2::PartialMatch(p.Detail, ftpGreeting(), &ver))
                d.MikroTik = "the FTP greeting says RouterOS " + ver;
            else if (p.Detail.rfind("220", 0) == 0)
                d.Other = "the FTP greeting is \"" + cut(p.Detail, 60) + "\"";
        }
    }
    bool anyUnreachable = false;
    for (const PortCheck& p : d.Ports)
        if (p.State == "unreachable") anyUnreachable = true;
    // One sign of RouterOS outweighs a foreign greeting on another port. This must come before
    // d.SSH is set, since a remaining Other turns that off.
    if (!d.MikroTik.empty()) d.Other.clear();
    d.API = apiRow.State;
    d.SSH = sshRow.State == "open" && d.Other.empty();
    // "(SSH)" in the message marks a login over SSH that has already failed, so SSH must not be
    // offered as the way out.
    if (err.failed() && has(err.Msg, "(SSH)")) d.SSH = false;

    const std::string pc = d.LocalIP.empty() ? "this PC's address" : d.LocalIP;
    const std::string user = o.User;
    auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (size_t i = 0; i < v.size(); i++) s += (i ? ", " : "") + v[i];
        return s;
    };

    // With an open port the run goes on, because a router may really be running on this PC; a note
    // near the end covers that case.
    if (d.Self && !anyOpen) {
        d.Headline = host + " is this PC's own address, not the router's.";
        d.Explain.push_back(
            "Enter the router's address instead. In WinBox it is under IP > Addresses; on a "
            "default setup it is 192.168.88.1.");
        addOthers(d);
        return;
    }

    const std::string apiPortText = std::to_string(apiRow.Port);
    if (d.API == "open") {
        // An open port leaves three cases: no error at all, a connection that dropped, or a
        // refusal in the router's own words, which the else branch sorts.
        if (!err.failed() || isNetErr(err)) {
            d.Headline = "The router answers on the API port (" + apiPortText + ").";
            if (err.failed())
                d.Explain.push_back("The connection dropped after it was made: " + err.Msg +
                                    ". Try again; if it keeps happening, check that the port "
                                    "really is the MikroTik API and not another service.");
        } else {
            const std::string answer = err.Msg;
            const std::string low = lowerASCII(answer);
            // The permission test comes first, so an answer that mentions both policy and password
            // counts as a missing right and not as a wrong password. "invalid user name or
            // password" holds neither phrase and goes on to the next branch.
            if (has(low, "not allowed") || has(low, "policy")) {
                d.Headline =
                    "The router accepted the password but this user is not allowed to use the API.";
                d.Explain.push_back("RouterOS answered: " + answer +
                                    ". The user's group needs the api and read policies, "
                                    "sensitive to read passwords, ftp for files and write for "
                                    "/import. The built-in full group has all of them.");
                d.Fix.push_back(FixStep{
                    "Use a user in the full group",
                    "This shows which group the user is in. Either log in as a user of the full "
                    "group, or add the missing policies to the user's group under System > Users "
                    "> Groups.",
                    "/user print where name=\"" + user + "\"", ""});
            } else if (has(low, "invalid user") || has(low, "password") ||
                       has(low, "cannot log in")) {
                d.Headline = "The router rejected the user name or password.";
                d.Explain.push_back("RouterOS answered: " + answer +
                                    ". User names and passwords are case-sensitive. A user can "
                                    "also be limited to certain addresses (System > Users > "
                                    "Allowed Address), which gives the same answer.");
                d.Fix.push_back(userStep(pc, user));
            } else {
                d.Headline = "The router answered but stopped the login.";
                d.Explain.push_back("RouterOS answered: " + answer);
            }
        }
    } else if (d.API == "refused" && state["winbox"] != "open" && state["ssh"] != "open" &&
               d.MikroTik.empty() && d.Vendor.empty() && d.Seen.empty()) {
        // Chosen only when nothing points to a MikroTik: no open WinBox or SSH, no greeting, no
        // vendor and no discovery entry. A single sign leads to the next branch, which speaks of
        // the router itself.
        d.Headline = "A device at " + host + " answered, but it refuses every MikroTik port.";
        d.Explain.push_back("WinBox (8291), the API (" + apiPortText + ") and SSH (" +
                            std::to_string(sshRow.Port) +
                            ") all refused the connection. A MikroTik normally keeps at least "
                            "WinBox open, so this is probably another device, such as a PC, a "
                            "printer or the ISP's box. If it is the router, all of its services "
                            "are turned off.");
        d.Fix.push_back(addressStep(host));
        d.Fix.push_back(lanStep());
    } else if (d.API == "refused") {
        // A refusal is a reply, so the address is in use and packets get through. That is why the
        // fix concerns the service and not the firewall.
        d.Headline = "The router answered, but refused the API port (" + apiPortText + ").";
        d.Explain.push_back(
            "The API service is turned off, set to a different port, or limited to other "
            "addresses. Some setups turn it off on purpose.");
        d.Fix.push_back(FixStep{"Turn the API service on",
                                "This shows the services and their ports. If the api row has an "
                                "address under Available From, it must include " +
                                    pc + ".",
                                "/ip service print\n/ip service enable api", ""});
        if (d.SSH) d.Fix.push_back(sshStep(sshRow.Port));
    } else if (d.API == "silent" && anyOpen && err.failed() && has(err.Msg, "(SSH)")) {
        // Must stand before the general silent case, which would match too and describe only the
        // API port, leaving out the rejected login.
        d.Headline = "The API port gets no reply, and SSH (port " + std::to_string(sshRow.Port) +
                     ") refused the login.";
        d.Explain.push_back(
            "Nelvar tried SSH because the API port did not answer. SSH answered but rejected the "
            "user name or password. They are case-sensitive, and a user can be limited to "
            "certain addresses (System > Users > Allowed Address).");
        d.Fix.push_back(firewallStep(pc));
        d.Fix.push_back(userStep(pc, user));
    } else if (d.API == "silent" && anyOpen) {
        // Another open port shows that the address is right, so the silence concerns the API port
        // alone.
        d.Headline = "The router is reachable (" + join(open) +
                     " answered), but the API port gets no reply.";
        d.Explain.push_back(
            "Something on the router drops the API traffic. Usually this is a firewall rule in "
            "the input chain that only allows some ports. It can also be the API service limited "
            "to certain addresses (IP > Services > api > Available From).");
        // SSH comes first among the fixes because it needs no change on the router.
        if (d.SSH) d.Fix.push_back(sshStep(sshRow.Port));
        d.Fix.push_back(firewallStep(pc));
        d.Fix.push_back(FixStep{"Check the service's allowed addresses",
                                "If the api row has an address under Available From, add " + pc +
                                    " to it, keeping the existing addresses (comma separated).",
                                "/ip service print", ""});
    } else if (anyOpen) {
        // What is left with an open port is an API state of "error" or "unreachable", the two for
        // which checkPort fills Detail.
        d.Headline = "The API port (" + apiPortText + ") could not be checked: " + apiRow.Detail;
    } else if (d.SameNet && d.ARPRead && d.MAC.empty() && d.Seen.empty()) {
        // No port is open from here on. An empty MAC address means "nobody replied" only if the
        // ARP table could be read, hence the test of ARPRead.
        d.Headline = "Nothing answered at " + host +
                     ". No device on this network seems to use that address.";
        d.Explain.push_back("This PC (" + pc + ") is on the same network (" + d.LocalNet +
                            ") and asked who has " + host +
                            ", but no device replied, not even at the network level. The router "
                            "is off, unplugged, or has a different address.");
        d.Fix.push_back(addressStep(host));
        d.Fix.push_back(lanStep());
    } else if (anyUnreachable && !d.SameNet) {
        // The system itself reported the failure. The API row may have ended in another state than
        // the port that was unreachable, so its detail can be empty.
        d.Headline = "This PC has no way to reach " + host + ".";
        d.Explain.push_back(
            "The PC reported: " +
            (apiRow.Detail.empty() ? std::string("network unreachable") : apiRow.Detail) +
            ". It is not on the router's network and has no route to it.");
        d.Fix.push_back(addressStep(host));
        d.Fix.push_back(lanStep());
    } else {
        // A MAC address or a discovery entry proves that a device is there even though no port
        // answered.
        d.Headline = d.MAC.empty() && d.Seen.empty()
                         ? "Nothing at " + host + " answered on any MikroTik port."
                         : "The router is there, but it ignores every management port.";
        if (!d.Seen.empty())
            d.Explain.push_back(
                "Nelvar sees " + d.Seen +
                " at this address through MikroTik discovery, so the address is right.");
        else if (!d.MAC.empty())
            d.Explain.push_back("A device with MAC address " + d.MAC +
                                (d.Vendor.empty() ? "" : ", a MikroTik network card") +
                                " answered when this PC looked for " + host +
                                ", so the address is in use.");
        // The order of the fixes follows the likely cause: on the same network the LAN port comes
        // first, across a gateway the address does.
        if (d.SameNet) {
            d.Explain.push_back("This PC (" + pc + ") is on the same network (" + d.LocalNet +
                                "), so the packets reach the router, but it silently drops them. "
                                "That is what the default MikroTik firewall does on the internet "
                                "port (ether1): it only allows management from the LAN ports.");
            d.Explain.push_back(
                "This often happens when the router's ether1 gets its address from another "
                "router or the ISP box, and this PC is plugged into that same network.");
            d.Fix.push_back(lanStep());
            d.Fix.push_back(firewallStep(pc));
            d.Fix.push_back(addressStep(host));
        } else {
            d.Explain.push_back("This PC (" + pc +
                                ") is on a different network, so the traffic goes through a "
                                "gateway. A firewall on the way, or on the router itself, is "
                                "dropping it, or the address is wrong.");
            d.Fix.push_back(addressStep(host));
            d.Fix.push_back(lanStep());
            d.Fix.push_back(firewallStep(pc));
        }
    }

    // Put in front of the rest so that nobody starts changing a password that was never tried.
    // With a failed err the text above already tells what the router or the connection said.
    if (!err.failed() && (d.API == "silent" || d.API == "unreachable") && !d.Self)
        d.Explain.insert(d.Explain.begin(),
                         "Your user name and password were not checked: the connection stopped "
                         "before the login.");
    // Reached only when some port is open, as the case without one returned above.
    if (d.Self)
        d.Explain.push_back(host +
                            " is this PC's own address. That is fine if a CHR or another Nelvar "
                            "runs on this PC; otherwise enter the router's address.");
    addOthers(d);
    // A foreign greeting is mentioned only if no sign of RouterOS was found, since Other was
    // cleared otherwise.
    if (!d.Other.empty() && d.MikroTik.empty() && anyOpen)
        d.Explain.push_back("The device at " + host + " may not be a MikroTik: " + d.Other + ".");
    else if (!d.MikroTik.empty())
        d.Explain.push_back("It is a MikroTik: " + d.MikroTik + ".");
    // Only useful once the API port is open; before that, the steps above matter more.
    if (o.Files && ftpRow.State != "open" && apiRow.State == "open")
        d.Fix.push_back(FixStep{"Turn on FTP to copy hotspot pages",
                                "Hotspot pages and other files are copied over FTP (port " +
                                    std::to_string(ftpRow.Port) + "), which did not answer.",
                                "/ip service enable ftp", ""});
}

// ordered_json keeps the keys in the order they are written here. Empty optional values are left
// out, so a reader must allow for missing keys; host, sameNet, ports, headline, explain, fix,
// arpRead, ssh and api are written each time.
void to_json(nlohmann::ordered_json& j, const Diagnosis& d) {
    j = nlohmann::ordered_json::object();
    j["host"] = d.Host;
    if (!d.LocalIP.empty()) j["localIp"] = d.LocalIP;
    if (!d.LocalNet.empty()) j["localNet"] = d.LocalNet;
    j["sameNet"] = d.SameNet;
    if (d.Self) j["self"] = true;
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    for (const PortCheck& p : d.Ports) {
        nlohmann::ordered_json o{
            {"svc", p.Svc}, {"name", p.Name}, {"port", p.Port}, {"state", p.State}};
        if (!p.Detail.empty()) o["detail"] = p.Detail;
        o["ms"] = p.Ms;
        if (!p.Need.empty()) o["need"] = p.Need;
        ports.push_back(std::move(o));
    }
    j["ports"] = std::move(ports);
    if (!d.MikroTik.empty()) j["mikrotik"] = d.MikroTik;
    if (!d.Other.empty()) j["other"] = d.Other;
    j["headline"] = d.Headline;
    j["explain"] = d.Explain;
    nlohmann::ordered_json fix = nlohmann::ordered_json::array();
    for (const FixStep& f : d.Fix) {
        nlohmann::ordered_json o{{"title", f.Title}};
        if (!f.Text.empty()) o["text"] = f.Text;
        if (!f.Cmd.empty()) o["cmd"] = f.Cmd;
        if (!f.Undo.empty()) o["undo"] = f.Undo;
        fix.push_back(std::move(o));
    }
    j["fix"] = std::move(fix);
    if (!d.MAC.empty()) j["mac"] = d.MAC;
    j["arpRead"] = d.ARPRead;
    if (!d.Vendor.empty()) j["vendor"] = d.Vendor;
    if (!d.Seen.empty()) j["seen"] = d.Seen;
    if (!d.Others.empty()) j["others"] = d.Others;
    // ssh is a yes or no on whether SSH is worth offering, while api below is the port's state as
    // text, such as "open" or "silent".
    j["ssh"] = d.SSH;
    j["api"] = d.API;
}

}  // namespace nelvar
