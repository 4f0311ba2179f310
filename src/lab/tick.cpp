// The lab tick: once a second the lab's cables become link states, segments, leases, lab
// clients, reachability and neighbours inside the routers, and a new view for the page.
// Each router is locked once to copy what the tick needs and once to write the outcome back;
// everything between works on the copies.
#include "lab/tick.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <unordered_map>
#include <unordered_set>

#include "core/lab_view.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/services.h"
#include "core/values.h"
#include "lab/lab.h"
#include "proto/mndp.h"
#include "sim/client_name.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

// Lab::tick copies the devices and cables, takes a snapshot of each router and hands them to
// TickData::run, whose stages build on one another: link states, then network segments joined by
// union-find, then leases and end devices, then reachability, hotspot holds and neighbours. The
// lease and end device stages only note in wanted which clients a serving router should carry;
// writeBack makes the router's tables match. Addresses are read from the snapshots, so a client
// added in one tick can show its address in a later one at the earliest. A cache kept between
// ticks spares unchanged neighbour rows from being rewritten.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string addrOnly(const std::string& a) { return a.substr(0, a.find('/')); }

std::vector<ItemP> itemsOf(Router& r, const char* path) {
    const Menu* m = menuAt(path);
    return m ? r.itemsOf(*m) : std::vector<ItemP>{};
}

// Text that is empty or does not parse counts as age 0, which the neighbour code treats as fresh.
int64_t ageSecs(const std::string& text) {
    int64_t ns = 0;
    return parseDur(text, ns) ? ns / 1000000000LL : 0;
}

// The first internet device of a segment (its members are sorted, so the lowest id); "" when
// it holds none.
std::string internetOf(const std::vector<std::string>* seg) {
    if (seg)
        for (const std::string& m : *seg)
            if (m.rfind("I/", 0) == 0) return m.substr(2);
    return "";
}

bool enabled(const Item& it) { return !it.B("disabled"); }

// A segment member that is a router's interface, "R/<device>/<interface>": its device and
// interface, or false for any other member.
bool routerMember(const std::string& m, std::string& dev, std::string& iface) {
    if (m.rfind("R/", 0) != 0) return false;
    // The search starts after "R/", so "R/r2/bridge" gives r2 and bridge. All that follows the
    // second slash is the interface, so a slash in an interface name does no harm.
    size_t slash = m.find('/', 2);
    dev = m.substr(2, slash - 2);
    iface = m.substr(slash + 1);
    return true;
}

}  // namespace

// ---- union-find ----

std::string uf::find(const std::string& node) {
    // Asking for a node adds it as a set of its own. Callers that only want to know whether a node
    // was ever joined must use has first, or they would create it.
    auto it = parent.find(node);
    if (it == parent.end()) {
        parent.emplace(node, node);
        return node;
    }
    std::string cur = node;
    for (;;) {
        std::string& p = parent[cur];
        if (p == cur) return cur;
        // Path halving: each node on the way points to its grandparent.
        std::string gp = parent[p];
        // With a pointing to b and b to the root c, a search from a makes a point straight at c
        // and goes on from there. The loop ends at a root, which is its own parent.
        p = gp;
        cur = gp;
    }
}

void uf::unite(const std::string& a, const std::string& b) {
    std::string ra = find(a);
    std::string rb = find(b);
    // When both nodes already share a root this sets the root's parent to itself again and changes
    // nothing.
    parent[ra] = rb;
}

bool uf::has(const std::string& node) const { return parent.count(node) > 0; }

bool ipInPrefix(const std::string& addr, const std::string& prefix) {
    size_t slash = prefix.find('/');
    if (slash == std::string::npos) return false;
    std::string net = prefix.substr(0, slash);
    int64_t len = 0;
    if (!parseInt(prefix.substr(slash + 1), len)) return false;
    unsigned char a[16], n[16];
    bool v4 = inet_pton(AF_INET, net.c_str(), n) == 1;
    // An IPv4 address fills only the first four bytes of each array, so the limit of 32 bits keeps
    // the loop below off the unset rest.
    if (v4) {
        if (len < 0 || len > 32 || inet_pton(AF_INET, addr.c_str(), a) != 1) return false;
    } else {
        if (inet_pton(AF_INET6, net.c_str(), n) != 1 || len < 0 || len > 128 ||
            inet_pton(AF_INET6, addr.c_str(), a) != 1)
            return false;
    }
    for (int64_t bit = 0; bit < len; bit++) {
        // Bits are counted from the top of each byte: bit 10 is in byte 1 under mask 0x20.
        int byte = static_cast<int>(bit / 8), mask = 0x80 >> (bit % 8);
        if ((a[byte] & mask) != (n[byte] & mask)) return false;
    }
    return true;
}

// ---- router snapshots ----

// Everything the tick reads of one router, copied under a single hold of its lock: the rest of
// the tick works on the copy while the router serves its users.
rSnap takeSnapshot(const TickDev& d) {
    rSnap s;
    s.dev = d;
    s.r = d.r;
    Router& r = *d.r;
    std::lock_guard<std::mutex> l(r.mu);
    s.state = r.state;
    s.running = r.state == "running";
    s.identity = r.single("/system/identity")->get("name");
    s.version = r.Ver;
    s.board = r.model.Board;
    auto up = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - r.boot).count();
    s.uptime = fmtDur(std::max<int64_t>(0, up) * 1000000000LL);
    if (r.svc) {
        s.hasSvc = true;
        std::map<std::string, svcState> st = r.svc->states();
        for (const char* n : {"api", "api-ssl", "winbox", "www", "ssh", "telnet"}) {
            auto it = st.find(n);
            // A service the router does not list gets port 0.
            s.svcPorts[n] = it == st.end() ? 0 : it->second.port;
        }
    }
    s.wanOnline = r.single("/sim/settings")->B("wan-online");
    // One pass over the interfaces: a hundred routers make this the tick's biggest read.
    std::vector<ItemP> ifaces = itemsOf(r, "/interface");
    std::map<std::string, const Item*> simPort;  // the first row of each interface
    for (const ItemP& p : itemsOf(r, "/sim/port")) simPort.emplace(p->get("interface"), p.get());
    struct ifRef {
        const Item* it;
        const std::string *name, *type;
    };
    // These entries point into the rows held by ifaces, which must outlive them. They let the
    // later loops use names and types without looking them up again.
    std::vector<ifRef> refs;
    refs.reserve(ifaces.size());
    std::set<std::string> bridges;
    for (const ItemP& it : ifaces) {
        ifRef f{it.get(), &it->get("name"), &it->get("type")};
        s.ifMAC[*f.name] = it->get("mac-address");
        if (*f.type == "bridge" && enabled(*it)) bridges.insert(*f.name);
        refs.push_back(f);
    }
    // A port belongs to a bridge only if its row is enabled and the bridge exists and is enabled,
    // so the set of bridges is completed first.
    std::map<std::string, std::string> bridgeOf;
    for (const ItemP& it : itemsOf(r, "/interface/bridge/port"))
        if (enabled(*it) && bridges.count(it->get("bridge")))
            bridgeOf[it->get("interface")] = it->get("bridge");
    for (const ifRef& f : refs) {
        auto b = bridgeOf.find(*f.name);
        // l3of leads from an interface to the one that speaks for it on the network: ether2 in an
        // enabled bridge maps to that bridge, and a free ether2 maps to itself. Segments, leases
        // and routes all go by this name.
        s.l3of[*f.name] = b == bridgeOf.end() ? *f.name : b->second;
    }
    // The ports offered to cables: Ethernet, then wireless, then wifi radios, each in table
    // order, as their menus list them.
    std::vector<labPort> wlans, wifis;
    for (const ifRef& f : refs) {
        const std::string& type = *f.type;
        if (type != "ether" && type != "wlan" && type != "wifi") continue;
        const Item& it = *f.it;
        rPort p;
        p.name = *f.name;
        // The default name is the port's lasting ID, so a cable stays on its port when the user
        // renames the interface.
        p.id = it.get("default-name").empty() ? p.name : it.get("default-name");
        p.mac = it.get("mac-address");
        p.l3 = s.l3of[p.name];
        p.running = it.B("running");
        p.disabled = it.B("disabled");
        p.radio = type != "ether";
        const Item* sp = nullptr;
        if (r.sim)
            if (auto f2 = simPort.find(p.name); f2 != simPort.end()) sp = f2->second;
        // A port with no simulator row counts as plugged in.
        p.cable = !sp || sp->B("cable");
        p.labCable = sp && sp->get("_labcable") == "1";
        if (r.sim)
            if (auto rt = r.sim->rates.find(p.name); rt != r.sim->rates.end()) {
                p.rx = rt->second.RxBps;
                p.tx = rt->second.TxBps;
            }
        if (type == "ether") {
            bool sfp = p.id.rfind("sfp", 0) == 0 || p.id.rfind("qsfp", 0) == 0;
            s.labPorts.push_back({p.id, p.name, sfp ? "sfp" : "ether", sp ? sp->get("speed") : ""});
        } else {
            (type == "wlan" ? wlans : wifis).push_back({p.id, p.name, "wlan", ""});
        }
        s.byName[p.name] = p.id;
        // std::move is only a cast, so p.id is still intact when it is copied as the map's key;
        // the contents move afterwards.
        s.ports[p.id] = std::move(p);
    }
    s.labPorts.insert(s.labPorts.end(), wlans.begin(), wlans.end());
    s.labPorts.insert(s.labPorts.end(), wifis.begin(), wifis.end());
    for (const ItemP& it : itemsOf(r, "/ip/address"))
        if (enabled(*it) && !it->B("invalid"))
            s.addrs[it->get("interface")].push_back(it->get("address"));
    for (const ItemP& it : itemsOf(r, "/ip/dhcp-server"))
        if (enabled(*it) && !it->get("name").empty())
            s.dhcpSrv[it->get("interface")] = it->get("name");
    for (const ItemP& it : itemsOf(r, "/ip/dhcp-server/network")) s.dhcpNet.push_back(*it);
    for (const ItemP& it : itemsOf(r, "/ip/dhcp-client"))
        if (enabled(*it)) s.clients.push_back(it->get("interface"));
    for (const ItemP& it : itemsOf(r, "/ip/route"))
        if (enabled(*it) && it->get("dst-address") == "0.0.0.0/0")
            s.routes.push_back(it->get("gateway"));
    for (const ItemP& it : itemsOf(r, "/ip/hotspot"))
        if (enabled(*it)) s.hotspot.insert(it->get("interface"));
    // These are the addresses a hotspot lets through: logged-in clients, and below them the
    // enabled bypass bindings. They are stored in upper case because the later look-ups use upper
    // case too.
    for (const ItemP& it : itemsOf(r, "/ip/hotspot/active"))
        s.authMACs.insert(upper(it->get("mac-address")));
    for (const ItemP& it : itemsOf(r, "/ip/hotspot/ip-binding"))
        if (enabled(*it) && it->get("type") == "bypassed")
            s.authMACs.insert(upper(it->get("mac-address")));
    for (const ItemP& it : r.T["/sim/client"].Items) {
        const std::string& key = it->get("_lab");
        if (key.empty()) continue;
        // Of two rows with one key the later one stays, the same choice that writeBack makes.
        s.labCl[key] = *it;
        if (r.sim)
            if (auto rt = r.sim->rt.find(it->get(".id")); rt != r.sim->rt.end())
                s.clRate[key] = {rt->second.down, rt->second.up};
    }
    // What the view shows of the router, taken here so that it costs no further locking.
    s.tunnels = tunnelUp(r);
    return s;
}

// ---- the tick ----

void Lab::tick() {
    // Held for the whole tick, so two ticks cannot run at the same time and share the cache.
    std::lock_guard<std::mutex> tl(tmu);
    // The changes counted so far are all in the lab's model by now, so this tick's view shows them.
    const uint64_t seen = changes.load();
    TickData t;
    // The devices and cables as they are now, copied so that the lab lock is not held while
    // the routers are read: the page may edit the lab meanwhile, and the next tick sees it.
    {
        std::lock_guard<std::mutex> l(mu);
        for (const LabDeviceP& d : Devices)
            t.devs.push_back(TickDev{d, d->ID, d->Kind, d->Name, d->MAC, d->Model, d->Index,
                                     d->Ports, d->Primary, d->Off, d->X, d->Y, d->r});
        t.links = Links;
    }
    // byID points into t.devs, so that vector must not grow from here on.
    for (const TickDev& d : t.devs) t.byID[d.id] = &d;
    // A snapshot of each router device whose router is made; one still being made has none
    // and counts as switched off for this tick.
    for (const TickDev& d : t.devs)
        if (d.kind == "router" && d.r) t.snaps.emplace(d.id, takeSnapshot(d));
    if (!tickCache) tickCache = std::make_unique<TickCache>();
    // Routers that left the lab take their rows' record with them.
    std::erase_if(tickCache->nb, [&](const auto& e) { return !t.snaps.count(e.first); });
    t.nbRows = &tickCache->nb;
    t.run(*this);
    {
        // The count is published after run has stored the view, so whoever wakes on vcv and finds
        // its change counted also finds a view that shows it.
        std::lock_guard<std::mutex> l(vmu);
        viewChanges = seen;
    }
    vcv.notify_all();
}

void TickData::run(Lab& lab) {
    links4();
    segments();
    leases();
    endDevices();
    reachability();
    hotspotHold();
    neighbourLists();
    for (auto& [id, s] : snaps) writeBack(s);
    // A router whose identity was changed from inside gives its lab device that name, so
    // that the lab page and the router's own prompt agree; the lab file is saved for it.
    for (auto& [id, s] : snaps) {
        if (s.identity.empty() || s.identity == s.dev.name) continue;
        std::lock_guard<std::mutex> l(lab.mu);
        // The live name is compared again under the lock because the copy may be old. If a user
        // renames A to B after the devices were copied but before the router was read, the
        // snapshot says B against a copied A, yet the device is already B and needs no save.
        if (s.dev.p->Name != s.identity) {
            s.dev.p->Name = s.identity;
            lab.markDirty();
        }
    }
    // The text is built before vmu is taken, so readers wait only for the pointer to be exchanged.
    // A reader that holds the old view keeps it whole.
    std::string text = buildView(lab);
    std::lock_guard<std::mutex> l(lab.vmu);
    lab.view = std::make_shared<const std::string>(std::move(text));
}

const rSnap* TickData::snap(const std::string& id) const {
    auto it = snaps.find(id);
    return it == snaps.end() ? nullptr : &it->second;
}

// A router is alive only with a snapshot in the running state; other devices are alive unless
// switched off. An end naming an unknown device is dead, which keeps its link down.
bool TickData::alive(const LabEnd& e) const {
    auto d = byID.find(e.Dev);
    if (d == byID.end()) return false;
    if (d->second->kind == "router") {
        const rSnap* s = snap(e.Dev);
        return s && s->running;
    }
    return !d->second->off;
}

// Only ports of routers with a snapshot are checked: they must exist and be enabled. Other ends
// pass, and a router without a snapshot is already ruled out by alive.
bool TickData::fit(const LabEnd& e) const {
    const rSnap* s = snap(e.Dev);
    if (!s) return true;
    auto p = s->ports.find(e.Port);
    return p != s->ports.end() && !p->second.disabled;
}

// Names the network node at a cable's end. A router has one node for each interface, because it
// keeps its networks apart: port ether3 in a bridge gives "R/r2/bridge". A switch is a single
// node, so everything plugged into it falls into one segment.
std::string TickData::l3Node(const LabEnd& e) const {
    auto d = byID.find(e.Dev);
    if (d == byID.end()) return "";
    const std::string& kind = d->second->kind;
    if (kind == "router") {
        const rSnap* s = snap(e.Dev);
        if (!s) return "";
        auto p = s->ports.find(e.Port);
        if (p == s->ports.end()) return "";
        return "R/" + e.Dev + "/" + p->second.l3;
    }
    if (kind == "switch") return "S/" + e.Dev;
    if (kind == "internet") return "I/" + e.Dev;
    return "E/" + e.Dev;
}

// Unlike l3Node this keeps a router's ports apart even within one bridge, which is how portFor and
// the neighbour lists tell which port a cable enters.
std::string TickData::portNode(const LabEnd& e) const {
    auto d = byID.find(e.Dev);
    if (d == byID.end()) return "";
    if (d->second->kind == "router") {
        const rSnap* s = snap(e.Dev);
        if (!s || !s->ports.count(e.Port)) return "";
        return "P/" + e.Dev + "/" + e.Port;
    }
    std::string n = l3Node(e);
    return n;
}

void TickData::links4() {
    for (const LabLink& k : links) {
        bool up = alive(k.A) && alive(k.B) && fit(k.A) && fit(k.B);
        linkUp[k.ID] = up;
        if (k.Kind == "wifi") continue;
        // A router's port has carrier when the far end is alive and usable, whatever the state of
        // its own side. The link as a whole needs both ends, and Wi-Fi links set no carrier.
        if (snap(k.A.Dev)) carrier[k.A.Dev][k.A.Port] = alive(k.B) && fit(k.B);
        if (snap(k.B.Dev)) carrier[k.B.Dev][k.B.Port] = alive(k.A) && fit(k.A);
    }
}

void TickData::segments() {
    for (const LabLink& k : links) {
        // Every interface with a lab cable, up or not, belongs to the lab: its DHCP client and
        // its default route look no further than the lab, not to the router's own uplink.
        for (const LabEnd* e : {&k.A, &k.B})
            if (const rSnap* s = snap(e->Dev))
                if (auto p = s->ports.find(e->Port); p != s->ports.end())
                    labLinked[e->Dev].insert(p->second.l3);
        if (!linkUp[k.ID]) continue;
        std::string a = l3Node(k.A), b = l3Node(k.B);
        if (!a.empty() && !b.empty()) l3.unite(a, b);
        std::string pa = portNode(k.A), pb = portNode(k.B);
        if (!pa.empty() && !pb.empty()) ports.unite(pa, pb);
    }
    // The names are copied out first because find rewrites the parents while it searches.
    std::vector<std::string> nodes;
    for (const auto& [n, p] : l3.parent) nodes.push_back(n);
    for (const std::string& n : nodes) members[l3.find(n)].push_back(n);
    // Sorting makes every choice of a first member steady from tick to tick. It is byte order, so
    // r10 comes before r2.
    for (auto& [root, m] : members) std::sort(m.begin(), m.end());
}

// Null means that no live link ever joined this node. The has check keeps the question from adding
// it.
const std::vector<std::string>* TickData::segmentOf(const std::string& node) {
    if (!l3.has(node)) return nullptr;
    auto it = members.find(l3.find(node));
    return it == members.end() ? nullptr : &it->second;
}

// Finds the server's port on whose side the node lies and returns its current name, not its ID. If
// several ports reach it, the lowest ID wins; "" means that none does.
std::string TickData::portFor(const std::string& server, const std::string& node) {
    const rSnap* s = snap(server);
    if (!s || node.empty() || !ports.has(node)) return "";
    std::string root = ports.find(node);
    for (const auto& [pid, p] : s->ports) {  // std::map: ascending byte order
        std::string n = "P/" + server + "/" + pid;
        if (ports.has(n) && ports.find(n) == root) return p.name;
    }
    return "";
}

// Lists the routers on a segment with an enabled DHCP server on their interface there, in the
// segment's sorted order. A router passes its own ID as self, so that it is not served by itself;
// "" leaves nobody out.
std::vector<std::pair<std::string, std::string>> TickData::servers(
    const std::vector<std::string>& seg, const std::string& self) const {
    std::vector<std::pair<std::string, std::string>> out;
    std::string dev, iface;
    for (const std::string& m : seg) {
        if (!routerMember(m, dev, iface) || dev == self) continue;
        const rSnap* s = snap(dev);
        if (!s) continue;
        auto it = s->dhcpSrv.find(iface);
        if (it != s->dhcpSrv.end() && !it->second.empty()) out.emplace_back(dev, iface);
    }
    return out;
}

void TickData::leases() {
    // A DHCP client on an interface cabled in the lab gets its lease here: behind an internet
    // device, this machine's address (the primary router) or one next to it (the others),
    // with this machine's gateway; behind a router that serves DHCP on the segment, what that
    // router's server gave the client it is asked to carry; otherwise none.
    std::optional<hostAddr> host = hostNet();
    std::string hostText = host ? host->String() : hostAddr{}.String();
    // Used when this machine's own address could not be found.
    if (!host) hostText = "192.168.1.100/24";
    std::string gw = hostGateway(host);
    for (auto& [id, s] : snaps) {
        auto view = std::make_shared<LabView>();
        for (const std::string& iface : s.clients) {
            // A client on a bridged port is looked for on the bridge's segment, since that is the
            // node the cables were joined to.
            std::string l3if = s.l3of.count(iface) ? s.l3of.at(iface) : iface;
            if (l3if.empty()) l3if = iface;
            // An interface without a lab cable gets no entry in the view at all. One that is
            // cabled but has nobody to answer gets an entry with mode "none".
            if (!labLinked[id].count(l3if)) continue;
            labLease lease;
            lease.Mode = "none";
            const std::vector<std::string>* seg = segmentOf("R/" + id + "/" + l3if);
            std::string inet = internetOf(seg);
            if (!inet.empty()) {
                lease.Mode = "isp";
                lease.From = inet;
                lease.Addr = hostText;
                lease.GW = lease.DNS = gw;
                if (!s.dev.primary && host && host->hasNet) {
                    uint32_t last = host->ip & 0xFF;
                    uint32_t octet = last + static_cast<uint32_t>(s.dev.index);
                    if (octet > 253) octet = static_cast<uint32_t>(s.dev.index) + 2;
                    octet %= 256;
                    int len = std::popcount(host->mask);
                    if (host->mask != 0 && std::countl_one(host->mask) != len) len = 0;
                    lease.Addr =
                        fmt::format("{}/{}", fmtIPv4((host->ip & 0xFFFFFF00u) | octet), len);
                }
            } else if (seg) {
                auto srv = servers(*seg, id);
                if (!srv.empty()) {
                    const auto& [sid, sif] = srv.front();
                    std::string key = "router:" + id + ":" + l3if;
                    // The port where the cable enters tells portFor which of the server's ports
                    // faces this client. For a bridge the first live cable on one of its ports is
                    // used; if the client runs on a port itself, the check after the loop chooses
                    // that port.
                    std::string arrival;
                    for (const LabLink& k : links) {
                        if (!linkUp[k.ID]) continue;
                        for (const LabEnd* e : {&k.A, &k.B}) {
                            if (e->Dev != id) continue;
                            auto p = s.ports.find(e->Port);
                            if (p == s.ports.end() || p->second.l3 != l3if) continue;
                            arrival = "P/" + id + "/" + e->Port;
                            break;
                        }
                        if (!arrival.empty()) break;
                    }
                    if (auto bn = s.byName.find(iface); bn != s.byName.end())
                        if (s.ports.at(bn->second).l3 == l3if)
                            arrival = "P/" + id + "/" + bn->second;
                    wantClient wc;
                    wc.key = key;
                    wc.name = s.identity;
                    wc.kind = "router";
                    wc.mac = s.ifMAC.count(iface) ? s.ifMAC.at(iface) : "";
                    wc.iface = sif;
                    wc.port = portFor(sid, arrival);
                    wanted[sid][key] = wc;
                    lease.Mode = "router";
                    lease.From = sid;
                    servedBy[id][l3if] = {sid, key};
                    const rSnap* ss = snap(sid);
                    // The lease names its server at once, but its address stays empty until the
                    // server's snapshot holds a connected row with one.
                    auto cl = ss->labCl.find(key);
                    if (cl != ss->labCl.end() && !cl->second.get("address").empty() &&
                        cl->second.get("status") == "connected") {
                        const std::string& a = cl->second.get("address");
                        for (const Item& net : ss->dhcpNet) {
                            const std::string& na = net.get("address");
                            if (!ipInPrefix(a, na)) continue;
                            lease.Addr = a + "/" + na.substr(na.find('/') + 1);
                            lease.GW = net.get("gateway");
                            lease.DNS = net.get("dns-server").empty() ? net.get("gateway")
                                                                      : net.get("dns-server");
                        }
                    }
                }
            }
            view->dhcp[iface] = lease;
        }
        views[id] = view;
    }
}

void TickData::endDevices() {
    for (const TickDev& d : devs) {
        if (d.kind == "router" || d.kind == "switch" || d.kind == "internet") continue;
        // Creates the entry even for a device without a cable, which then keeps the default state.
        labDevState& st = devStates[d.id];
        if (d.off) {
            st.Status = "off";
            continue;
        }
        const LabLink* decide = nullptr;
        for (const LabLink& k : links)
            if (k.A.Dev == d.id || k.B.Dev == d.id) decide = &k;
        if (!decide) continue;
        if (!linkUp[decide->ID]) {
            st.Status = "no link";
            continue;
        }
        const std::vector<std::string>* seg = segmentOf("E/" + d.id);
        auto srv = seg ? servers(*seg, "") : std::vector<std::pair<std::string, std::string>>{};
        if (!srv.empty()) {
            const auto& [sid, sif] = srv.front();
            std::string key = "dev:" + d.id;
            std::string kind = d.kind;
            if (kind == "pc" || kind == "server") kind = "desktop";
            if (kind == "printer" || kind == "camera") kind = "iot";
            wanted[sid][key] = wantClient{key, d.name, kind, d.mac, sif, portFor(sid, "E/" + d.id)};
            // The status starts here and moves on with the server's row: an address makes it
            // "connected", and a blocked row has the last word while the address stays visible.
            st.Status = "getting an address";
            st.Via = sid;
            const rSnap* ss = snap(sid);
            if (auto cl = ss->labCl.find(key); cl != ss->labCl.end()) {
                if (!cl->second.get("address").empty()) {
                    st.Status = "connected";
                    st.Addr = cl->second.get("address");
                }
                st.User = cl->second.get("hotspot-user");
                if (cl->second.get("status") == "blocked") st.Status = "blocked";
            }
            continue;
        }
        // Reached only when no router on the segment serves DHCP, so a router's server takes
        // precedence over a direct internet device.
        std::string inet = internetOf(seg);
        if (!inet.empty()) {
            st.Status = "connected";
            st.Via = inet;
            st.Online = true;
            st.Addr = "public address";
        } else {
            st.Status = "no DHCP server on this network";
        }
    }
}

void TickData::reachability() {
    // Being online spreads from router to router, so the pass repeats until nothing changes. If r1
    // goes through r2 and r2 through r3, which has the internet, and they are visited in that
    // order, pass 0 finds r3, pass 1 r2, pass 2 r1, and pass 3 changes nothing. That fits the
    // limit of 3 + 2. Routers that only point at each other stay offline, because all of them
    // start so.
    size_t passes = snaps.size() + 2;
    for (size_t pass = 0; pass < passes; pass++) {
        bool changed = false;
        for (auto& [id, s] : snaps) {
            bool online = false;
            std::string via;
            if (s.running) {
                for (const std::string& gateway : s.routes) {
                    std::string gw = gateway.substr(0, gateway.find('%'));
                    std::string routeIf;
                    // A gateway may name the interface itself (gateway=ether1): it has no
                    // address of its own to find on the far side.
                    const bool ifaceGateway = s.ifMAC.count(gw) > 0;
                    if (ifaceGateway) routeIf = gw;
                    for (const auto& [iface, list] : s.addrs) {
                        if (ifaceGateway) break;
                        for (const std::string& a : list)
                            if (ipInPrefix(gw, a)) {
                                routeIf = iface;
                                break;
                            }
                        if (!routeIf.empty()) break;
                    }
                    // A gateway that lies on none of the router's networks cannot be reached, so
                    // the route does not count.
                    if (routeIf.empty()) continue;
                    std::string l3if = s.l3of.count(routeIf) ? s.l3of.at(routeIf) : routeIf;
                    if (l3if.empty()) l3if = routeIf;
                    if (labLinked[id].count(l3if)) {
                        const std::vector<std::string>* seg = segmentOf("R/" + id + "/" + l3if);
                        // A lab-cabled interface whose links are all down ends here. It must not
                        // fall through to the simulated uplink in the other branch.
                        if (!seg) continue;
                        bool inet = std::any_of(seg->begin(), seg->end(), [](const std::string& m) {
                            return m.rfind("I/", 0) == 0;
                        });
                        if (inet) {
                            if (s.wanOnline) {
                                via = "internet";
                                online = true;
                            } else {
                                via = "internet switched off in the simulator";
                            }
                            continue;
                        }
                        std::string dev, iface;
                        for (const std::string& m : *seg) {
                            if (ifaceGateway) break;
                            if (!routerMember(m, dev, iface) || dev == id) continue;
                            const rSnap* o = snap(dev);
                            if (!o) continue;
                            auto al = o->addrs.find(iface);
                            if (al == o->addrs.end()) continue;
                            for (const std::string& a : al->second) {
                                // The gateway must be an address of a router on the segment that
                                // is itself online, as far as the passes have established.
                                if (addrOnly(a) != gw || !onlineOf[dev]) continue;
                                std::string myMAC =
                                    upper(s.ifMAC.count(routeIf) ? s.ifMAC.at(routeIf) : "");
                                // A router behind another's hotspot is a client like any other: it
                                // is held until the address of its outgoing interface is logged in
                                // or bypassed.
                                if (o->hotspot.count(iface) && !o->authMACs.count(myMAC)) {
                                    via = "held by the hotspot of " + o->identity;
                                } else {
                                    via = "via " + o->identity;
                                    online = true;
                                }
                            }
                        }
                    } else if (s.wanOnline) {
                        auto bn = s.byName.find(routeIf);
                        // Outside the lab a port needs its simulated cable. An interface that is
                        // not a port, such as a bridge, has no cable to check and counts as
                        // connected.
                        if (bn == s.byName.end() || s.ports.at(bn->second).cable) {
                            via = "simulated internet";
                            online = true;
                        }
                    }
                }
            }
            if (onlineOf[id] != online) changed = true;
            onlineOf[id] = online;
            viaOf[id] = via;
        }
        if (pass > 0 && !changed) break;
    }
}

void TickData::hotspotHold() {
    for (auto& [id, st] : devStates) {
        if (st.Status != "connected") continue;
        // A device connected straight to an internet device has no router here and keeps the
        // online state that endDevices gave it.
        const rSnap* s = snap(st.Via);
        if (!s) continue;
        const TickDev* d = byID[id];
        bool held = false;
        if (auto cl = s->labCl.find("dev:" + id); cl != s->labCl.end())
            held =
                s->hotspot.count(cl->second.get("interface")) && !s->authMACs.count(upper(d->mac));
        // This needs the finished result of reachability: a device is online only if its router is
        // and no hotspot holds it.
        st.Online = onlineOf[st.Via] && !held;
        if (held) st.Status = "login page";
    }
}

void TickData::neighbourLists() {
    // The cables alone, shared by every router's view; each router adds the bridges of the
    // others, not its own, so that it sees on each port only what is cabled to that port.
    uf cabled;
    for (const LabLink& k : links) {
        if (!linkUp[k.ID]) continue;
        std::string a = portNode(k.A), b = portNode(k.B);
        if (!a.empty() && !b.empty()) cabled.unite(a, b);
    }
    struct portRef {
        const rSnap* o;
        const rPort* p;
        std::string node, bridge;
        std::string addr, mac;  // what a neighbour reached through this port shows
    };
    std::vector<portRef> all;
    for (const auto& [oid, o] : snaps)
        for (const auto& [pid, p] : o.ports) {
            // Bridge nodes have a prefix of their own, so they cannot be mistaken for ports. The
            // field stays empty for a port that is in no bridge.
            portRef pr{&o, &p, "P/" + oid + "/" + pid,
                       p.l3 != p.name ? "B/" + oid + "/" + p.l3 : std::string(), {}, {}};
            auto al = o.addrs.find(p.l3);
            if (al != o.addrs.end() && !al->second.empty()) pr.addr = addrOnly(al->second[0]);
            if (auto m = o.ifMAC.find(p.l3); m != o.ifMAC.end()) pr.mac = m->second;
            all.push_back(std::move(pr));
        }
    // Every bridge joined: right for each router whose cabled ports sit in different bridges,
    // which is nearly every router; the others get a view of their own.
    uf joined = cabled;
    for (const portRef& pr : all)
        if (!pr.bridge.empty()) joined.unite(pr.node, pr.bridge);
    // Neighbours in device order, so that an unchanged lab lists them alike every tick.
    struct byDev {
        // Ordering by ID matters because the addresses of the snapshots say nothing about the
        // order of the devices.
        bool operator()(const rSnap* a, const rSnap* b) const { return a->dev.id < b->dev.id; }
    };
    using segMap = std::map<std::string, std::map<const rSnap*, const portRef*, byDev>>;
    auto segments = [&](uf& R, const rSnap* self) {
        segMap byRoot;
        for (const portRef& pr : all) {
            if (pr.o == self || !pr.o->running || !R.has(pr.node)) continue;
            // emplace keeps the first port found, so a router cabled twice into one segment is
            // listed there once.
            byRoot[R.find(pr.node)].emplace(pr.o, &pr);
        }
        return byRoot;
    };
    auto shared = segments(joined, nullptr);
    for (auto& [sid, s] : snaps) {
        std::vector<nb>& list = neighbours[sid];
        // The list already exists, though empty, so a router that is not running loses its old lab
        // neighbours in writeNeighbours.
        if (!s.running) continue;
        std::map<std::string, int> cabledPerBridge;
        bool own = false;
        // Two cabled ports in one bridge need a separate view. With r2 on ether2 and r3 on ether3
        // of the same bridge, the shared view joins both ports and would show r3 on ether2 as
        // well; leaving out this router's own bridge keeps them apart.
        for (const auto& [pid, p] : s.ports)
            if (p.l3 != p.name && cabled.has("P/" + sid + "/" + pid) && ++cabledPerBridge[p.l3] > 1)
                own = true;
        uf mine;
        segMap byOwn;
        if (own) {
            mine = cabled;
            for (const portRef& pr : all)
                if (pr.o != &s && !pr.bridge.empty()) mine.unite(pr.node, pr.bridge);
            byOwn = segments(mine, &s);
        }
        uf& R = own ? mine : joined;
        const auto& byRoot = own ? byOwn : shared;
        for (const auto& [qid, q] : s.ports) {
            // Only ports with a cable of their own see anyone: the router's own bridge does
            // not carry its neighbours from one port to another.
            std::string qn = "P/" + sid + "/" + qid;
            if (!cabled.has(qn) || !R.has(qn)) continue;
            auto seg = byRoot.find(R.find(qn));
            if (seg == byRoot.end()) continue;
            std::string iface = q.l3 != q.name ? q.name + "," + q.l3 : q.name;
            for (const auto& [o, pr] : seg->second) {
                // The shared view includes every running router, so the router must skip itself
                // here.
                if (o == &s) continue;
                nb n;
                n.iface = iface;
                n.addr = pr->addr;
                n.mac = pr->mac;
                n.identity = o->identity;
                n.board = o->board;
                n.version = o->version;
                n.uptime = o->uptime;
                list.push_back(std::move(n));
            }
        }
    }
}

void TickData::writeBack(rSnap& s) {
    const std::string& id = s.dev.id;
    std::shared_ptr<LabView> view = views[id];
    if (!view) view = std::make_shared<LabView>();
    view->online = onlineOf[id];
    view->via = viaOf[id];
    Router& r = *s.r;
    std::lock_guard<std::mutex> l(r.mu);
    r.lab = view;
    // Carriers.
    const auto& car = carrier[id];
    for (const ItemP& row : r.T["/sim/port"].Items) {
        ItemP iface = r.byName("/interface", row->get("interface"));
        if (!iface) continue;
        // Carriers are stored under the port's ID, so the same rule is used here as in
        // takeSnapshot. The current name would miss a renamed port.
        std::string pid =
            iface->get("default-name").empty() ? iface->get("name") : iface->get("default-name");
        if (auto c = car.find(pid); c != car.end()) {
            row->put("_labcable", "1");
            row->put("cable", c->second ? "true" : "false");
        } else if (row->get("_labcable") == "1") {
            // The port had a lab cable until now. The mark goes and the port is left unplugged, so
            // it does not return to a simulated cable by itself.
            row->erase("_labcable");
            row->put("cable", "false");
        }
    }
    const Menu* clientMenu = menuAt("/sim/client");
    if (!clientMenu || !r.sim) return;
    Sim& sim = *r.sim;
    // Ports taken by the lab.
    std::vector<ItemP> rows = r.T["/sim/client"].Items;
    for (const ItemP& row : rows) {
        const std::string& a = row->get("_auto");
        if ((a == "lan" || a == "hotspot" || a == "pppoe") && sim.labCabled(row->get("port"))) {
            sim.clientDisconnect(row, "port taken by the lab");
            r.removeItem(*clientMenu, row, true);
        }
    }
    // Stale lab clients; of two rows with one key the later counts.
    std::map<std::string, ItemP> byKey;
    rows = r.T["/sim/client"].Items;
    std::vector<ItemP> stale;
    for (const ItemP& row : rows) {
        const std::string& key = row->get("_lab");
        if (key.empty()) continue;
        if (auto prev = byKey.find(key); prev != byKey.end()) stale.push_back(prev->second);
        byKey[key] = row;
    }
    const auto& want = wanted[id];
    for (auto it = byKey.begin(); it != byKey.end();) {
        const Item& row = *it->second;
        auto w = want.find(it->first);
        // A client whose port, interface or address changed is removed and added anew instead of
        // edited. Its name is not compared, so renaming a device does not drop its connection.
        if (w == want.end() || w->second.port != row.get("port") ||
            w->second.iface != row.get("interface") ||
            !equalFoldASCII(w->second.mac, row.get("mac-address"))) {
            stale.push_back(it->second);
            it = byKey.erase(it);
        } else {
            ++it;
        }
    }
    for (const ItemP& row : stale) {
        // The client is disconnected while its row still exists, and only then removed.
        sim.clientDisconnect(row, "cable unplugged");
        r.removeItem(*clientMenu, row, true);
    }
    // Wanted lab clients.
    for (const auto& [key, wc] : want) {
        ItemP row;
        if (auto have = byKey.find(key); have != byKey.end()) row = have->second;
        if (!row) {
            // A client without a hardware address is not added; a later tick tries again.
            if (wc.mac.empty()) continue;
            Args add{{"dynamic", "true"},
                     {"usage", "auto"},
                     {"_auto", "lab"},
                     {"name", uniqueClientName(r, wc.name.empty() ? "client" : wc.name)},
                     {"kind", wc.kind},
                     {"mac-address", wc.mac},
                     {"interface", wc.iface},
                     {"port", wc.port},
                     {"_lab", key}};
            Router::Added added = r.addItem(*clientMenu, add, true);
            if (added.err || !added.item) continue;
            row = added.item;
        }
        const std::string& st = row->get("status");
        // A client that did not connect is tried again on every tick, while a blocked one is left
        // alone.
        if (st != "connected" && st != "blocked") sim.clientConnect(row);
    }
    // Lab neighbour rows.
    writeNeighbours(r, id);
    // The lab MAC set.
    for (const auto& [name, mac] : s.ifMAC)
        if (!mac.empty()) labMACs.add(upper(mac));
    r.labRate = clientRates(id);
}

// The uptime is left out on purpose: it keeps moving and would make every comparison fail.
bool nb::sameBut(const nb& o) const {
    return iface == o.iface && addr == o.addr && mac == o.mac && identity == o.identity &&
           board == o.board && version == o.version;
}

void TickData::writeNeighbours(Router& r, const std::string& id) {
    const Menu* nbMenu = menuAt("/ip/neighbor");
    if (!nbMenu) return;
    std::vector<nb>& want = neighbours[id];
    labNbRows* kept = nbRows ? &(*nbRows)[id] : nullptr;
    const Sim* sim = r.sim.get();
    int64_t aged = sim ? sim->neighbourAged : 0;
    // Most ticks find the same neighbours as the last one, in rows that only the lab and the
    // simulation's ageing write: then a row is touched only when its neighbour's uptime moved
    // or its age, known from the ageing steps since it was last read, may have passed 58 s.
    // Any other difference, or a row that left the table, takes the full way.
    if (kept && kept->valid && kept->sim == sim && kept->list.size() == want.size()) {
        bool same = true;
        for (size_t i = 0; same && i < want.size(); i++) same = want[i].sameBut(kept->list[i]);
        // The cached rows are compared by pointer with those in the table. A row removed or
        // replaced inside the router is therefore noticed, and the list is rebuilt.
        if (same && !want.empty()) {
            std::unordered_set<const Item*> held;
            for (const ItemP& row : r.T["/ip/neighbor"].Items) held.insert(row.get());
            for (const ItemP& row : kept->rows) same = same && held.count(row.get());
        }
        if (same) {
            int64_t since = aged - kept->aged;
            for (size_t i = 0; i < want.size(); i++) {
                Item& row = *kept->rows[i];
                if (want[i].uptime != kept->list[i].uptime) row.put("uptime", want[i].uptime);
                int64_t& age = kept->ages[i];
                // The age is an estimate that spares a read. From 50, a step of 5 gives 55 and the
                // row is left alone; another 5 gives 60, so the real age is read and, if it too is
                // over 58, set back to 1s.
                age += since;
                if (age <= 58) continue;
                age = ageSecs(row.get("age"));
                if (age > 58) {
                    row.put("age", "1s");
                    age = 1;
                }
            }
            kept->aged = aged;
            // The swap stores the new uptimes for the next comparison; the rows and their ages
            // stay as they are.
            kept->list.swap(want);
            return;
        }
    }
    std::vector<ItemP> written;
    std::vector<int64_t> ages;
    bool complete = true;
    std::set<std::string> seen;
    // The last row of each key is the one kept up.
    std::unordered_map<std::string, ItemP> rowsByKey;
    for (const ItemP& row : r.itemsOf(*nbMenu))
        if (row->get("_lab") == "1") rowsByKey[row->get("_labk")] = row;
    for (const nb& n : want) {
        // The port is part of the key, so one neighbour seen on two ports has two rows.
        std::string key = n.mac + "|" + n.iface;
        seen.insert(key);
        Item made{};
        made["platform"] = "MikroTik";
        made["unpack"] = "none";
        made["discovered-by"] = "cdp,lldp,mndp";
        made["_lab"] = "1";
        made["interface"] = n.iface;
        made["address"] = n.addr;
        made["address4"] = n.addr;
        made["mac-address"] = n.mac;
        made["identity"] = n.identity;
        made["version"] = n.version;
        made["board"] = n.board;
        made["uptime"] = n.uptime;
        made["interface-name"] = n.iface;
        made["_labk"] = key;
        ItemP row;
        if (auto e = rowsByKey.find(key); e != rowsByKey.end()) row = e->second;
        if (row) {
            for (const auto& [k, v] : made) row->put(k, v);
            if (ageSecs(row->get("age")) > 58) row->put("age", "1s");
        } else {
            Args add(made.begin(), made.end());
            add["age"] = "1s";
            Router::Added added = r.addItem(*nbMenu, add, true);
            row = added.err ? nullptr : added.item;
            if (row) rowsByKey[key] = row;
        }
        // A row that could not be added is tried again next tick, the full way.
        if (!row) {
            complete = false;
            continue;
        }
        written.push_back(row);
        ages.push_back(ageSecs(row->get("age")));
    }
    // Only the lab's own rows are removed, so neighbours from elsewhere in the table stay.
    r.removeWhere("/ip/neighbor", [&](const Item& row) {
        return row.get("_lab") == "1" && !seen.count(row.get("_labk"));
    });
    if (kept) {
        // list, rows and ages are read by the same index. A row that could not be added leaves
        // them out of step, so valid must then be false to keep the short way from using them.
        kept->valid = complete;
        kept->sim = sim;
        kept->aged = aged;
        kept->list.swap(want);
        kept->rows = std::move(written);
        kept->ages = std::move(ages);
    }
}

// Gives a serving router the traffic of the routers it serves, taken from their side and keyed by
// the client's hardware address in upper case.
std::map<std::string, std::pair<double, double>> TickData::clientRates(
    const std::string& id) const {
    std::map<std::string, std::pair<double, double>> rates;
    for (const auto& [cid, byIf] : servedBy) {
        const rSnap* c = snap(cid);
        if (!c) continue;
        for (const auto& [l3if, served] : byIf) {
            if (served.first != id) continue;
            // A bridge has no rate of its own here, so the rates of all its ports are added up: 2
            // and 3 Mbit/s give 5.
            double rx = 0, tx = 0;
            for (const auto& [pid, p] : c->ports)
                if (p.l3 == l3if) {
                    rx += p.rx;
                    tx += p.tx;
                }
            // The address must be that of the interface the DHCP client runs on, since leases gave
            // the server that one. It may be a port inside the bridge instead of the bridge
            // itself.
            std::string clientIf = l3if;
            for (const std::string& ci : c->clients) {
                auto lo = c->l3of.find(ci);
                if (ci == l3if || (lo != c->l3of.end() && lo->second == l3if)) {
                    clientIf = ci;
                    break;
                }
            }
            rates[upper(c->ifMAC.count(clientIf) ? c->ifMAC.at(clientIf) : "")] = {rx, tx};
        }
    }
    return rates;
}

}  // namespace nelvar
