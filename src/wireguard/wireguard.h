// The WireGuard endpoints of one router: the manager, each running interface with its
// peers, and the sessions the handshake makes. The manager turns the configuration into
// interfaces once a second; each interface has a receive task of its own.
//
// Locks: the manager's, then an interface's, then a peer's; a keypair's replay lock is taken
// with no other engine lock held. No router lock is ever taken while an interface or peer
// lock is held, and the stack's input is called with no engine lock held.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/periodic.h"
#include "script/ros_addr.h"
#include "wireguard/crypto.h"
#include "wireguard/defense.h"
#include "wireguard/udp.h"

namespace nelvar {

struct Router;
struct ipStack;
struct wgPeer;
struct wgIface;

using wgInstant = std::chrono::steady_clock::time_point;
using wgDuration = std::chrono::steady_clock::duration;

// Keys made by this side are renewed after this age; keys of any side serve up to the
// reject age, that age itself included.
inline constexpr std::chrono::seconds kWgRekeyInitiator{120};
inline constexpr std::chrono::seconds kWgRejectAge{180};
// A keypair carries at most this many messages each way (the protocol's limit, a window of
// counters short of the end, so that no counter ever wraps): a counter from here on is
// refused on receipt and never sent. Past the renewal count its sender starts a handshake,
// long before the limit.
inline constexpr uint64_t kWgRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);
inline constexpr uint64_t kWgRekeyAfterMessages = uint64_t{1} << 60;

// Where an interface reads the time: ages are measured on the monotonic reading, while
// handshake timestamps and the retry jitter come from the wall clock. Tests put in their own.
struct wgClock {
    std::function<wgInstant()> mono = [] { return std::chrono::steady_clock::now(); };
    std::function<int64_t()> wallNanos = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
};

// One set of transport keys.
struct wgKeypair {
    ~wgKeypair();

    WgKey sendKey{}, recvKey{};
    std::atomic<uint64_t> sendCounter{0};
    uint32_t localIndex = 0;   // peers address their transport messages to it
    uint32_t remoteIndex = 0;  // written into every message sent with this keypair
    wgInstant created{};
    bool initiator = false;  // this side sent the initiation

    // The receive window of the last 2048 counters.
    std::mutex replayMu;
    bool replayInit = false;
    uint64_t replayTop = 0;
    std::array<uint64_t, 32> replayBitmap{};

    // True when the counter is new; records it.
    bool replayOK(uint64_t counter);
    bool bit(uint64_t counter) const;
};
using wgKeypairP = std::shared_ptr<wgKeypair>;

// This side's own initiation to a peer; guarded by the peer's lock.
struct wgHandshake {
    bool sent = false;
    uint32_t localIndex = 0;
    WgKey h{}, ck{};
    WgKey ePriv{}, ePub{};
    WgMac lastMAC1{};
    WgTimestamp lastTimestamp{};  // the greatest accepted from the peer
    // Forgets the chaining state and the ephemeral key of a finished or replaced initiation.
    void wipe();
};

// An entry of an interface's index table: a pending initiation (no keypair) or a session.
struct wgIndex {
    std::shared_ptr<wgPeer> peer;
    wgKeypairP kp;
};

struct wgPeer : std::enable_shared_from_this<wgPeer> {
    wgIface* ifc = nullptr;
    std::string id;  // the peer row's .id
    WgKey pub{}, psk{}, ss{}, mac1Key{}, cookieKey{};
    std::optional<wgAddr> endpoint;
    std::string epHost;  // the configured endpoint last resolved
    int epPort = 0;
    std::vector<IPNet> allowed;
    wgDuration keepalive{};
    bool disabled = false;  // written under the interface lock and the peer lock

    std::mutex mu;
    wgHandshake hs;
    wgKeypairP cur, prev, next;
    wgInstant lastHS{}, lastSent{}, lastRecv{}, lastData{}, attemptAt{}, initAt{};
    WgMac cookie{};
    wgInstant cookieAt{};
    std::deque<std::vector<uint8_t>> queue;
    std::atomic<uint64_t> rx{0}, tx{0};
    wgInstant resolvedAt{};

    ~wgPeer();
    // A new initiation to this peer, its handshake state recorded; the caller holds the
    // interface lock and this peer's lock.
    std::array<uint8_t, 148> buildInitiation();
    // Forgets every key of the peer; the caller holds both locks.
    void dropKeys();
};
using wgPeerP = std::shared_ptr<wgPeer>;

// What the manager reads of one /interface/wireguard row and its peers each pass.
struct wgPeerCfg {
    std::string id, pub, psk, host;
    int port = 0;
    std::vector<IPNet> allowed;
    wgDuration keepalive{};
    bool disabled = false;
};
struct wgIfaceCfg {
    std::string name, priv;
    int port = 0, mtu = 0;
    bool disabled = false;
    std::vector<CIDR> addrs;
    std::vector<wgPeerCfg> peers;
};

struct WGManager;

struct wgIface : std::enable_shared_from_this<wgIface> {
    WGManager* mgr = nullptr;
    std::string name;
    WgKey priv{}, pub{}, mac1Key{};
    int port = 0;  // the port actually bound
    std::shared_ptr<wgConn> conn;
    int mtu = 1420;
    std::mutex mu;
    std::vector<wgPeerP> peers;  // configuration order
    std::unordered_map<uint32_t, wgIndex> index;
    std::vector<CIDR> addrs;
    std::shared_ptr<ipStack> stack;
    std::atomic<bool> closed{false};
    std::string err;

    wgClock clock;
    bool verbose = false;
    wgLimiter limiter;  // initiations per source address
    wgLoad load;
    wgCookies cookies;
    wgCookieQueue asks;    // the receive task's alone
    wgKnownSources known;  // its peers' endpoints, which need no cookie under load
    wgDrops drops;
    wgInstant lastReport{};  // start of the drop counts' period; the timer step's alone

    ~wgIface();
    // An interface with its keys and nothing else: no socket, stack or peers yet.
    static std::shared_ptr<wgIface> create(const std::string& name, const WgKey& priv);

    // Registers an entry under a new random non-zero index; the caller holds mu.
    uint32_t newIndex(wgIndex entry);
    void dropIndex(uint32_t idx);

    // The receive side: one datagram of the socket, dispatched on its type.
    void readLoop();
    void receive(std::vector<uint8_t> dgram, const wgAddr& from);
    void handleInitiation(const std::vector<uint8_t>& d, const wgAddr& from);
    void handleResponse(const std::vector<uint8_t>& d, const wgAddr& from);
    void handleCookie(const std::vector<uint8_t>& d);
    void handleData(const std::vector<uint8_t>& d, const wgAddr& from);

    // The sending side. sendIP takes the locks itself; the others expect the peer's lock
    // (and sendData and initiate also this interface's).
    void sendIP(std::span<const uint8_t> packet);
    bool sendData(wgPeer& p, std::span<const uint8_t> packet);
    void send(wgPeer& p, std::span<const uint8_t> dgram);
    // The same for a datagram built for the purpose, which it takes over. On the receive
    // task the datagram joins the batch that leaves once the received ones are handled.
    void send(wgPeer& p, std::vector<uint8_t>&& dgram);
    void initiate(wgPeer& p);
    // Answers the message (whose mac1 is at macAt) with a cookie reply: on the receive task
    // once it has time for it (answerCookies), at once anywhere else.
    void askCookie(const wgAddr& from, std::span<const uint8_t> msg, size_t macAt);
    // Sends the cookie replies of at most that many waiting asks.
    void answerCookies(size_t most);

    // The timer step, once a second, with no lock held.
    void tick();
    // Closes the socket and the stack; harmless more than once.
    void close();
    // Applies a configuration pass; takes the locks itself.
    void update(const wgIfaceCfg& cfg);

    void drop(wgDrop cause) { drops.count(cause); }
};
using wgIfaceP = std::shared_ptr<wgIface>;

struct WGManager {
    explicit WGManager(Router& r) : r(&r) {}

    Router* r;
    std::mutex mu;
    std::map<std::string, wgIfaceP> ifaces;
    wgClock clock;

    // One pass: configuration in, timers, statistics out.
    void sync();
    // A new interface, running, or failed with err set and closed.
    wgIfaceP start(const std::string& name, int port, const WgKey& priv);
    void writeStats(const std::vector<wgIfaceP>& list);
};

// The configuration snapshot of a pass and whether the router runs; takes the router lock.
struct wgSnapshot {
    std::vector<wgIfaceCfg> ifaces;
    bool running = false;
};
wgSnapshot wgConfig(Router& r);

// The router's WireGuard job: makes its manager now, runs a pass every second and closes
// every interface at the stop. A pass with interfaces to follow may wait on a resolver, and
// goes apart from the router's other jobs.
PeriodicJob wireguardJob(Router& r);

// Reads one allowed-address text: pieces split at commas, a host gets its full length, pieces
// that are no prefix are left out; prefixes come back masked.
std::vector<IPNet> wgAllowed(const std::string& text);
// persistent-keepalive as the router reads it: a time text, else a duration, else off.
wgDuration wgKeepalive(const std::string& text);

}  // namespace nelvar
