/*
 * Announces the emulated router to its networks over UDP broadcast and keeps a table of the
 * neighbors heard doing the same. startMNDP opens the sockets first and then starts the tasks: one
 * loop that announces and one receiver per socket. Packets heard on the main socket go through
 * parseMNDP into seen and on into the router's own neighbor table, while markers from the second
 * socket only add service ports to seen. A four-byte datagram is a request, which the receiver
 * hands to the announcing loop through pending. The socket descriptors are guarded by fmu, the
 * neighbors and our own MAC by mu, and the task count and wake-ups by tmu. stop ends the tasks
 * before it closes the sockets.
 */
#include "proto/mndp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "core/console.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/services.h"
#include "core/values.h"

namespace nelvar {

// A packet whose MAC is in this set is dropped by read before it reaches either neighbor table.
MACSet labMACs;

std::shared_ptr<MNDP> globalMNDP;

namespace {

using namespace std::chrono_literals;

// The two port numbers also serve as selectors: sendTo and receive take one of them to choose
// between the sockets conn and ext.
constexpr int mndpPort = 5678;
constexpr int markerPort = 5679;
constexpr auto firstAnnounce = 1500ms;
constexpr auto announceEvery = 15s;
// Requests arriving within this wait after a first one are gathered, so a burst of them does not
// cause a burst of answers.
constexpr auto requestDelay = 200ms;
// Twelve announcement periods of 15 s: a neighbor may lose several packets in a row and still stay
// listed.
constexpr auto forgetAfter = 180s;
// How often the receivers look at the stop flag.
constexpr int pollMs = 250;

constexpr uint32_t limitedBroadcast = 0xFFFFFFFF;
constexpr uint32_t loopbackHost = 0x7F000001;
constexpr uint32_t loopbackBroadcast = 0x7FFFFFFF;

// A UDP socket on all addresses at port (0: any free port), shared with other programs that
// listen for the same broadcasts; -1 with the error text.
int openUDP(int port, std::string& err) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::strerror(errno);
        return -1;
    }
    int one = 1;
    // These options must be set before bind, or a port that another program already shares is
    // refused. Without SO_BROADCAST the kernel rejects sends to a broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // The text is built before close, which may overwrite errno.
        err = "listen udp 0.0.0.0:" + std::to_string(port) + ": bind: " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// MAC texts are compared and used as keys in upper case. The cast to unsigned char is needed
// because toupper is undefined for negative char values.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string ipText(uint32_t hostOrder) {
    in_addr a{htonl(hostOrder)};
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// High byte first, whatever the machine's own order: 5678 is 0x162E and goes out as 16 2E.
void putU16(std::string& out, unsigned v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}

// Type, length and value, with the length counting the value only: type 5 with "ab" becomes 00 05
// 00 02 61 62.
void tlv(std::string& out, unsigned type, std::string_view value) {
    putU16(out, type);
    putU16(out, static_cast<unsigned>(value.size()));
    out.append(value);
}

// "4C:5E:0C:00:00:01" as six bytes; "" when the text is not a MAC address.
std::string macBytes(const std::string& text) {
    std::string out;
    if (text.size() != 17) return "";
    // Byte i starts at character i * 3, and the character before it must be the colon. Both hex
    // digits have to be consumed, so "4G" fails although from_chars reads the 4.
    for (size_t i = 0; i < 6; i++) {
        if (i > 0 && text[i * 3 - 1] != ':') return "";
        unsigned v = 0;
        auto [p, ec] = std::from_chars(text.data() + i * 3, text.data() + i * 3 + 2, v, 16);
        if (ec != std::errc() || p != text.data() + i * 3 + 2) return "";
        out += static_cast<char>(v);
    }
    return out;
}

// The caller must make sure that at + 1 is still inside d; nothing is checked here.
unsigned be16(std::string_view d, size_t at) {
    return (static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]);
}

// Low byte first, unlike the types and lengths: 2C 01 00 00 is 0x12C, or 300. d must hold at least
// four bytes.
uint32_t le32(std::string_view d) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(d[i]);
    return v;
}

// Waits until fd has a datagram; false when the wait ended without one.
bool readable(int fd) {
    // The wait is bounded so that a receiver on a silent network still gets back to its stop
    // check.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, pollMs) > 0 && (p.revents & POLLIN);
}

}  // namespace

std::optional<Neighbor> parseMNDP(std::string_view d) {
    // Eight bytes are the four-byte header plus the type and length of one field; anything shorter
    // cannot carry a field.
    if (d.size() < 8) return std::nullopt;
    Neighbor n;
    for (size_t off = 4; off + 4 <= d.size();) {
        unsigned type = be16(d, off), len = be16(d, off + 2);
        off += 4;
        // A field that claims more bytes than are left ends the parsing, and the fields read
        // before it are kept. So a result may lack any field, and the caller has to check for the
        // MAC itself.
        if (off + len > d.size()) break;
        std::string_view v = d.substr(off, len);
        off += len;
        switch (type) {
            case 1:
                // Fields of fixed size are taken only at their exact length, which keeps the
                // indexing in bounds; at another length the field is skipped and its default
                // stays.
                if (len == 6)
                    n.MAC = fmt::format(
                        "{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}",
                        static_cast<unsigned char>(v[0]), static_cast<unsigned char>(v[1]),
                        static_cast<unsigned char>(v[2]), static_cast<unsigned char>(v[3]),
                        static_cast<unsigned char>(v[4]), static_cast<unsigned char>(v[5]));
                break;
            case 5:
                n.Identity = v;
                break;
            case 7:
                n.Version = v;
                break;
            case 8:
                n.Platform = v;
                break;
            case 10:
                if (len == 4) n.Uptime = le32(v);
                break;
            case 11:
                n.SoftID = v;
                break;
            case 12:
                n.Board = v;
                break;
            case 16:
                n.IfName = v;
                break;
            case 17:
                if (len == 4)
                    n.IP = fmt::format("{}.{}.{}.{}", static_cast<unsigned char>(v[0]),
                                       static_cast<unsigned char>(v[1]),
                                       static_cast<unsigned char>(v[2]),
                                       static_cast<unsigned char>(v[3]));
                break;
            default:
                break;
        }
    }
    return n;
}

std::vector<bcastTarget> broadcastTargets() {
    std::vector<bcastTarget> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_netmask || a->ifa_addr->sa_family != AF_INET) continue;
        // Loopback is left out here, so an empty result tells targets that there is no network to
        // announce on.
        if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
        uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        out.push_back({ip, ip | ~mask});
    }
    freeifaddrs(list);
    return out;
}

// The tasks hold a plain pointer to this object, so they must have ended before its members go.
MNDP::~MNDP() { stop(); }

void MNDP::startTask(void (MNDP::*fn)()) {
    {
        // Counted before the task is spawned, so that a stop coming in between waits for it
        // instead of seeing zero and closing the sockets under it.
        std::lock_guard<std::mutex> l(tmu);
        ++live;
    }
    bool started = r.spawn([this, fn] {
        // An exception ends this task alone. It is caught here so that the count below still goes
        // down; otherwise stop would wait forever.
        try {
            (this->*fn)();
        } catch (const std::exception& e) {
            problem(std::string("MNDP error: ") + e.what());
        }
        // Notified under the lock: stop may free this object as soon as the lock is released.
        std::lock_guard<std::mutex> l(tmu);
        --live;
        tcv.notify_all();
    });
    if (!started) {
        std::lock_guard<std::mutex> l(tmu);
        --live;
    }
}

// May be called more than once: smu makes a second caller wait for the first, and it then finds no
// live task and both descriptors at -1. It must not be called from one of the tasks, which would
// wait for its own end.
void MNDP::stop() {
    std::lock_guard<std::mutex> l(smu);
    {
        // Set under tmu so that the announcing loop cannot check the flag, miss the change and
        // then sleep through the notification.
        std::lock_guard<std::mutex> t(tmu);
        stopped = true;
    }
    {
        std::unique_lock<std::mutex> t(tmu);
        tcv.notify_all();
        tcv.wait(t, [&] { return live == 0; });
    }
    // Only now is no receiver polling the descriptors. Closed earlier, their numbers could be
    // reused by another file while a task still reads from them.
    std::lock_guard<std::mutex> f(fmu);
    if (conn >= 0) ::close(conn);
    if (ext >= 0) ::close(ext);
    conn = ext = -1;
}

void MNDP::sendTo(int which, std::string_view data, uint32_t ip, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(ip);
    // Held across the send, so that stop cannot close the descriptor between its choice and its
    // use.
    std::lock_guard<std::mutex> l(fmu);
    int fd = which == markerPort ? ext : conn;
    if (fd < 0) return;
    // Send errors are of no use to anyone: a network that is gone is simply not announced on.
    [[maybe_unused]] ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

std::vector<bcastTarget> MNDP::targets() {
    std::vector<bcastTarget> t = broadcastTargets();
    if (t.empty()) t.push_back({loopbackHost, loopbackBroadcast});
    return t;
}

std::string MNDP::packet(std::optional<uint32_t> ip) {
    std::string mac, identity, softID, version, board, ifName = "ether1";
    uint32_t uptime = 0;
    {
        // The router's lock is released before mu is taken below; keeping the two apart leaves no
        // lock order to get wrong.
        std::lock_guard<std::mutex> l(r.mu);
        ItemP port = r.byName("/interface", "ether1");
        if (!port) {
            // When no interface is called ether1, for instance after a rename, the first Ethernet
            // one stands in.
            if (const Menu* m = menuAt("/interface/ethernet")) {
                auto items = r.itemsOf(*m);
                if (!items.empty()) port = items.front();
            }
        }
        if (port) {
            ifName = port->get("name");
            mac = port->get("mac-address");
        }
        identity = r.single("/system/identity")->get("name");
        softID = r.single("/system/license")->get("software-id");
        auto up = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - r.boot).count();
        // A boot time ahead of the clock counts as zero; cast directly, a negative span would
        // become an uptime of over a century.
        uptime = static_cast<uint32_t>(std::max<int64_t>(0, up));
        version = r.Ver;
        board = r.model.Board;
    }
    uint16_t n;
    {
        std::lock_guard<std::mutex> l(mu);
        // Kept so that the receivers can recognize our own broadcasts when they come back, and so
        // that announce can put the MAC in its marker.
        ourMAC = upper(mac);
        n = ++seq;
    }
    std::string out;
    putU16(out, 0);
    putU16(out, n);
    // A MAC that cannot be parsed goes out as an empty field, which parseMNDP ignores because its
    // length is not 6.
    tlv(out, 1, macBytes(mac));
    tlv(out, 5, identity);
    tlv(out, 7, version);
    tlv(out, 8, "MikroTik");
    std::string up;
    // Low byte first, as le32 reads it back.
    for (int i = 0; i < 4; i++) up += static_cast<char>((uptime >> (8 * i)) & 0xFF);
    tlv(out, 10, up);
    tlv(out, 11, softID);
    tlv(out, 12, board);
    tlv(out, 14, std::string(1, '\x01'));
    tlv(out, 16, ifName);
    // Without an address the field is left out, and a receiver such as read falls back on the
    // datagram's source address.
    if (ip) {
        uint32_t a = *ip;
        std::string v = {static_cast<char>(a >> 24), static_cast<char>(a >> 16),
                         static_cast<char>(a >> 8), static_cast<char>(a)};
        tlv(out, 17, v);
    }
    return out;
}

void MNDP::announce() {
    std::shared_ptr<Services> svc;
    {
        std::lock_guard<std::mutex> l(r.mu);
        if (r.state != "running") return;
        // The services are copied out as a shared pointer, so they stay alive while they are asked
        // for their ports below without the router's lock.
        svc = r.svc;
    }
    {
        std::lock_guard<std::mutex> l(fmu);
        if (conn < 0) return;
    }
    std::vector<bcastTarget> ts = targets();
    std::set<std::pair<uint32_t, uint32_t>> served;
    for (const bcastTarget& t : ts) {
        // Built anew for each network, since each packet carries the address this machine has
        // there and its own sequence number.
        std::string pkt = packet(t.ip);
        for (uint32_t dest : {t.bcast, limitedBroadcast})
            if (served.insert({t.ip, dest}).second) sendTo(mndpPort, pkt, dest, mndpPort);
    }
    int gui = 0, api = 0, web = 0;
    if (svc) {
        auto states = svc->states();
        auto portOf = [&](const char* name) {
            auto it = states.find(name);
            // A service that is not in the list is announced as port 0, which a receiver stores
            // like any other number.
            return it == states.end() ? 0 : it->second.port;
        };
        gui = portOf("winbox");
        api = portOf("api");
        web = portOf("www");
    }
    std::string mac;
    {
        // Read only after the packets above are built, because packet is what sets ourMAC.
        std::lock_guard<std::mutex> l(mu);
        mac = ourMAC;
    }
    std::string marker = fmt::format("NELVAR1 mac={} gui={} api={} web={}", mac, gui, api, web);
    for (const bcastTarget& t : ts) sendTo(markerPort, marker, t.bcast, markerPort);
    sendTo(markerPort, marker, limitedBroadcast, markerPort);
    sendTo(markerPort, marker, loopbackHost, markerPort);
}

void MNDP::Discover() {
    {
        std::lock_guard<std::mutex> l(fmu);
        if (conn < 0) return;
    }
    // Four zero bytes are the request: read recognizes it by its length alone.
    const std::string request(4, '\0');
    for (const bcastTarget& t : targets()) sendTo(mndpPort, request, t.bcast, mndpPort);
    sendTo(mndpPort, request, limitedBroadcast, mndpPort);
    announce();
}

void MNDP::announceLoop() {
    {
        std::unique_lock<std::mutex> l(tmu);
        // The predicate is checked before sleeping too, so a stop that came before this wait ends
        // the task at once.
        if (tcv.wait_for(l, firstAnnounce, [&] { return stopped.load(); })) return;
    }
    Discover();
    // Regular announcements keep to this timetable. Answering a request announces in between but
    // does not move next.
    auto next = std::chrono::steady_clock::now() + announceEvery;
    while (!stopped) {
        announce();
        std::unique_lock<std::mutex> l(tmu);
        tcv.wait_until(l, next, [&] { return pending || stopped; });
        if (stopped) return;
        if (pending) {
            // Cleared before the delay, not after it, so that a request arriving during the delay
            // is not lost.
            pending = false;
            // Requests that come meanwhile leave one more pending, answered in turn.
            if (tcv.wait_for(l, requestDelay, [&] { return stopped.load(); })) return;
        } else {
            // Slots missed while the machine slept are skipped, not made up: with next at 15 s and
            // now at 47 s, the next announcement is due at 60 s.
            auto now = std::chrono::steady_clock::now();
            while (next <= now) next += announceEvery;
        }
    }
}

// The caller must hold mu. A known MAC is always replaced. For a new one in a full table the stale
// entries are dropped first, and it is refused when that frees no place, so a flood of invented
// MACs cannot grow the table.
bool MNDP::keep(const Neighbor& n) {
    auto old = seen.find(n.MAC);
    if (old == seen.end() && seen.size() >= maxNeighbors) {
        auto cut = std::chrono::steady_clock::now() - forgetAfter;
        std::erase_if(seen, [&](const auto& e) { return e.second.Seen < cut; });
        if (seen.size() >= maxNeighbors) return false;
    }
    seen[n.MAC] = n;
    return true;
}

void MNDP::receive(int which, size_t size,
                   const std::function<void(std::string_view, uint32_t)>& handle) {
    std::string buf(size, '\0');
    while (!stopped) {
        int fd;
        {
            std::lock_guard<std::mutex> l(fmu);
            fd = which == markerPort ? ext : conn;
        }
        if (fd < 0 || !readable(fd)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // Does not block even after poll reported data, since the kernel may still discard the
        // datagram; a blocking read would then keep stop waiting. A datagram longer than the
        // buffer is cut to its size.
        ssize_t k = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (k < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return;
        }
        handle(std::string_view(buf.data(), static_cast<size_t>(k)), ntohl(from.sin_addr.s_addr));
    }
}

void MNDP::read() {
    receive(mndpPort, 2048, [this](std::string_view d, uint32_t from) {
        if (d.size() == 4) {
            {
                // pending is changed under tmu, the lock the announcing loop sleeps with, so the
                // wake-up cannot fall between its check and its sleep.
                std::lock_guard<std::mutex> l(tmu);
                pending = true;
            }
            tcv.notify_all();
            return;
        }
        auto n = parseMNDP(d);
        if (!n || n->MAC.empty() || labMACs.has(n->MAC)) return;
        if (n->IP.empty()) n->IP = ipText(from);
        n->Seen = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> l(mu);
            if (n->MAC == ourMAC) return;
            // The packet replaces the whole entry, so what an earlier marker told about this
            // router is carried over first.
            if (auto old = seen.find(n->MAC); old != seen.end()) {
                n->Nelvar = old->second.Nelvar;
                n->GUIPort = old->second.GUIPort;
                n->APIPort = old->second.APIPort;
                n->WebPort = old->second.WebPort;
            }
            if (!keep(*n)) return;
        }
        // Called after mu is released, because record takes the router's lock.
        record(*n);
    });
}

void MNDP::readExt() {
    receive(markerPort, 512, [this](std::string_view d, uint32_t from) {
        std::optional<Marker> m = parseMarker(d);
        if (!m) return;
        std::lock_guard<std::mutex> l(mu);
        if (m->MAC == ourMAC) return;
        // A marker may arrive before the router's first packet; the entry then starts with just
        // the MAC and the sender's address. For a known router Seen is left as it is, so its age
        // follows the packets.
        if (!seen.count(m->MAC)) {
            Neighbor n;
            n.MAC = m->MAC;
            n.IP = ipText(from);
            n.Seen = std::chrono::steady_clock::now();
            if (!keep(n)) return;
        }
        Neighbor& n = seen[m->MAC];
        n.Nelvar = true;
        // This tests whether the marker named the port, not its value: a port of 0 overwrites an
        // older number, while a missing one leaves it.
        if (m->GUIPort) n.GUIPort = *m->GUIPort;
        if (m->APIPort) n.APIPort = *m->APIPort;
        if (m->WebPort) n.WebPort = *m->WebPort;
    });
}

std::optional<Marker> parseMarker(std::string_view d) {
    if (d.substr(0, 8) != "NELVAR1 ") return std::nullopt;
    std::map<std::string_view, std::string_view> vals;
    for (size_t at = 8; at < d.size();) {
        size_t end = d.find(' ', at);
        if (end == std::string_view::npos) end = d.size();
        std::string_view word = d.substr(at, end - at);
        // Words without "=" are passed over, including the empty ones between double spaces. Of a
        // repeated name the last value counts, and unknown names do no harm.
        if (size_t eq = word.find('='); eq != std::string_view::npos)
            vals[word.substr(0, eq)] = word.substr(eq + 1);
        at = end + 1;
    }
    Marker m;
    const std::string_view mac = vals["mac"];
    if (mac.size() != 17) return std::nullopt;
    for (size_t i = 0; i < mac.size(); i++) {
        const char c = mac[i];
        // Positions 2, 5, 8, 11 and 14 hold the separators, which must all be the same.
        // "4c-5e-0c-00-00-01" becomes "4C:5E:0C:00:00:01", the form of the keys in seen and of
        // ourMAC.
        if (i % 3 == 2) {
            if (c != mac[2] || (c != ':' && c != '-')) return std::nullopt;
            m.MAC += ':';
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            m.MAC += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else {
            return std::nullopt;
        }
    }
    for (auto [name, port] : {std::pair{"gui", &m.GUIPort}, std::pair{"api", &m.APIPort},
                              std::pair{"web", &m.WebPort}}) {
        auto v = vals.find(name);
        // A port may be missing, but one that is present and malformed refuses the whole marker:
        // "80x" leaves a character over, and 65536 is out of range.
        if (v == vals.end()) continue;
        int p = 0;
        const char* end = v->second.data() + v->second.size();
        auto [e, ec] = std::from_chars(v->second.data(), end, p);
        if (v->second.empty() || ec != std::errc() || e != end || p < 0 || p > 65535)
            return std::nullopt;
        *port = p;
    }
    return m;
}

void MNDP::record(const Neighbor& n) {
    std::lock_guard<std::mutex> l(r.mu);
    if (r.state != "running") return;
    const Menu* m = menuAt("/ip/neighbor");
    if (!m) return;
    Args vals = {{"interface", "ether1"},
                 {"unpack", "none"},
                 {"age", "0s"},
                 {"ipv6", "false"},
                 {"discovered-by", "mndp"},
                 {"system-caps", ""},
                 {"system-caps-enabled", ""},
                 {"address", n.IP},
                 {"address4", n.IP},
                 {"mac-address", n.MAC},
                 {"identity", n.Identity},
                 {"platform", n.Platform},
                 {"version", n.Version},
                 {"uptime", fmtDur(static_cast<int64_t>(n.Uptime) * 1000000000)},
                 {"software-id", n.SoftID},
                 {"board", n.Board},
                 {"interface-name", n.IfName}};
    Table& t = r.table(m->Store());
    for (auto it = t.Items.rbegin(); it != t.Items.rend(); ++it) {
        // The table's text may be in either case, while n.MAC is upper case already. A match is
        // updated in place, so a router that keeps announcing keeps one row.
        if (upper((*it)->get("mac-address")) != n.MAC) continue;
        for (const auto& [k, v] : vals) (*it)->put(k, v);
        return;
    }
    // The limit stops new rows only; known neighbors are still updated above when the table is
    // full.
    if (t.Items.size() >= maxNeighbors) return;
    r.addItem(*m, vals, true);
}

std::vector<Neighbor> MNDP::List() {
    std::lock_guard<std::mutex> l(mu);
    auto cut = std::chrono::steady_clock::now() - forgetAfter;
    // Stale entries are removed when the list is asked for, as no task sweeps them on a timer.
    std::erase_if(seen, [&](const auto& e) { return e.second.Seen < cut; });
    std::vector<Neighbor> out;
    out.reserve(seen.size());
    for (const auto& [mac, n] : seen) out.push_back(n);
    return out;
}

std::shared_ptr<MNDP> startMNDP(Router& r) {
    auto m = std::make_shared<MNDP>(r);
    std::string err;
    m->conn = openUDP(mndpPort, err);
    if (m->conn < 0) {
        problem("MNDP (UDP " + std::to_string(mndpPort) + ") unavailable: " + err +
                " - using an ephemeral port for announcements only");
        // With the usual port taken, a free one still lets announcements out, though broadcasts
        // sent to the usual port do not arrive on it. If this fails too, the object is returned
        // without tasks, and announce and Discover return at once.
        m->conn = openUDP(0, err);
        if (m->conn < 0) return m;
    }
    m->ext = openUDP(markerPort, err);
    // Without the second socket there is no marker receiver, and sendTo silently drops outgoing
    // markers; the rest works as usual.
    if (m->ext >= 0) m->startTask(&MNDP::readExt);
    m->startTask(&MNDP::read);
    m->startTask(&MNDP::announceLoop);
    return m;
}

}  // namespace nelvar
