// The network simulation of one router: the record that moves its network one second at a
// time, and the operations on links, pools, clients, the WAN DHCP client, reachability,
// netwatch and the scheduler that the step and the command handlers call. Every operation
// of Sim expects the router lock to be held by its caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/platform.h"
#include "core/types.h"
#include "sim/client_name.h"
#include "sim/radius.h"

namespace nelvar {

struct Router;

// The traffic of one interface over the last simulated second, seen from the router.
struct Rate {
    double RxBps = 0;
    double TxBps = 0;
    double RxPps = 0;
    double TxPps = 0;
};

// A script that the simulation queues instead of running it inside a step; the 1 s tick
// starts it as a job once the router lock is released.
struct scriptJob {
    std::string src;
    Identity who;  // who the job acts as
    std::string name;
    std::string by = {};  // who started it, for its row; who's user when empty
};

// The runtime state of one simulated client; never saved, emptied at every boot.
struct clientRT {
    std::string phase;  // usage phase
    int phaseLeft = 0;  // seconds left in it
    double down = 0;    // this second's traffic, bit/s
    double up = 0;
    int wait = 0;            // seconds before the next automatic action
    int life = 0;            // remaining stay of an automatic guest
    bool triedAuth = false;  // the automatic voucher login was made or must not be made
    int failCount = 0;       // failed PPPoE dials
};

// A hotspot guest that left and may come back.
struct returning {
    std::string user, password, mac, name, kind;
};

// A simulated answer to one probe.
struct probe {
    bool ok = false;
    int ttl = 0;
    double ms = 0;
};

// The RADIUS side of one hotspot session that RADIUS accepted.
struct radSession {
    radNAS nas;  // of the Access-Request, reused for all its accounting
    std::string user;
    std::string profile;           // the user profile: the reply's group or "default"
    std::vector<std::string> cls;  // the reply's Class values
    bool accounting = false;
    int64_t interim = 0;      // seconds between interim updates; 0: none
    int64_t lastInterim = 0;  // session uptime at the last one
};

// The outcome of a hotspot login: the session row, or the refusal.
struct hsLogin {
    ItemP session;
    Err err;
};

// Traffic of one second through one place, seen from the router: rx what it receives
// (uploads), tx what it transmits (downloads), bit/s.
struct agg {
    double rx = 0;
    double tx = 0;
};

// What the client pass of a step sums up for the counters after it; rebuilt every step.
struct trafficSums {
    std::unordered_map<std::string, agg> byPort;
    std::unordered_map<std::string, agg> byIface;
    // A client's IPv4 address to its (upload, download).
    std::unordered_map<uint32_t, std::pair<double, double>> byAddr;
    double down = 0;  // downloads of the counted clients
    double up = 0;
    double etherMbps = 0;  // received plus transmitted by the running ethernet ports
};

class hostLookups;

struct Sim {
    Router* r = nullptr;
    std::mt19937_64 rnd;
    // Interface name to its current rate; a renamed interface takes its entry along.
    std::map<std::string, Rate> rates;
    // .id of a /sim/client row to its runtime state.
    std::map<std::string, clientRT> rt;
    double cpu = 0;
    int64_t tick = 0;
    // How often every /ip/neighbor row has aged by one second: the lab works out its own
    // rows' ages from it instead of reading each row every tick.
    int64_t neighbourAged = 0;
    std::vector<scriptJob> pending;
    std::vector<nelvar::returning> returning;
    // Device cookie of the portal to its CHAP identifier and challenge.
    std::map<std::string, std::string> chap;
    // Every user adds one before taking the value; survives reboots.
    int64_t sessSeq = 0x81000000;
    // Netwatch host names and their last answers, looked up outside the router lock.
    std::shared_ptr<hostLookups> names;
    std::unique_ptr<radiusClient> rad = std::make_unique<radiusClient>();
    // .id of an /ip/hotspot/active row to its RADIUS side.
    std::map<std::string, radSession> radSess;

    // One simulated second.
    void step();

    // The traffic factor of /sim/settings traffic-level.
    double level();
    // Whether the interface is a member of the interface list "WAN".
    bool isWAN(const std::string& name);

    // ---- traffic and counters ----
    // Chooses the client's next usage phase and how long it lasts.
    void nextPhase(clientRT& state, const std::string& usage);
    // Each client's rates within its caps, and the counters of its sessions; ends sessions
    // past their limits.
    void clientTraffic(const std::vector<ItemP>& clients, bool online, trafficSums& sums);
    void queueCounters(const trafficSums& sums);
    void interfaceCounters(trafficSums& sums);
    void registrationCounters();
    void firewallCounters(const trafficSums& sums);
    void leaseAgeing();
    void cookieAgeing();
    void neighbourAgeing();

    // ---- CPU, health and connection tracking ----
    void cpuLoad(double etherMbps);
    void updateCPU();
    void updateHealth();
    void rebuildConnections();

    // ---- automatic clients ----
    // LAN devices, hotspot guests and PPPoE boxes come and go; clients that could not
    // connect retry, and boxes dial.
    void autoClients(const Item& settings, const std::vector<ItemP>& clients);
    // An unused voucher for a new guest, or empty.
    std::string freeVoucher();

    // ---- links and ports ----
    ItemP portOf(const std::string& iface);
    bool cablePlugged(const std::string& iface);
    bool labCabled(const std::string& iface);
    // Recomputes which interfaces run, with link times, counters, log lines and the clients
    // of ports that lost their link.
    void updateLinks();
    bool physWanUp();
    // The lab's word when the router is in the lab, else physWanUp.
    bool wanUp();
    void linkLost(const std::string& iface);
    // The bridge the interface is an enabled port of, else the name itself.
    std::string logical(const std::string& iface);
    // Where a new wired client plugs in; empty when no port runs.
    std::string pickPort(const std::string& name);
    // Where a new wireless client associates; empty when no radio of the bridge runs.
    std::string pickWireless(const std::string& bridge);

    // ---- address pools ----
    std::unordered_set<std::string> usedIPs();
    // The first free address of the pool or its successors, recorded in /ip/pool/used; a
    // text that names no pool but is an address comes back as it is; empty when none is free.
    std::string allocIP(const std::string& pool, const std::string& owner, const std::string& info);
    // Gives an address back to its pool.
    void freeIP(const std::string& address);
    // How many addresses allocIP can hand out from the pool and its successors in all, free
    // or not: 1 for a text that names no pool but is an address, 0 for anything else.
    uint64_t poolCapacity(const std::string& pool);

    // ---- simulated clients ----
    // A random MAC address with a vendor prefix typical of the client kind.
    std::string randMAC(const std::string& kind);
    // A new dynamic client; null when the add fails.
    ItemP newClient(const std::string& kind, const std::string& iface, const std::string& creator);
    clientRT& crt(const Item& client);
    ItemP dhcpServerFor(const std::string& iface);
    ItemP hotspotFor(const std::string& iface);
    ItemP clientByMAC(const std::string& mac);
    // Brings a client online: port, lease, ARP, bridge host, registration, hotspot host.
    Err clientConnect(const ItemP& client);
    // Takes a client offline and removes every row its connection made.
    void clientDisconnect(const ItemP& client, const std::string& cause);
    void removeClient(const ItemP& client);

    // ---- hotspot sessions ----
    // Logs a connected client in with a local user or, for a user the router does not know
    // on a server whose profile uses RADIUS, through RADIUS. method is written to login-by;
    // trusted skips the password and RADIUS; chap is empty or the portal's 33 CHAP bytes.
    // A client that has a session gets that session back. A RADIUS login releases the
    // router lock during the exchange: rows read before the call may have changed.
    hsLogin hotspotLoginAuth(const ItemP& client, const std::string& user,
                             const std::string& password, const std::string& method, bool trusted,
                             const std::string& chap = {});
    // Ends a hotspot session (an /ip/hotspot/active row); the row is gone on return.
    void hotspotLogout(const Item& session, const std::string& cause);
    // Counts a session's time down and logs it out when a time or byte limit is reached.
    // limits is the /ip/hotspot/user row of a local session (its counters already
    // advanced), or for a RADIUS session a record of the session's counters and its
    // limits (limit-bytes-total, -in and -out from _lbt, _lbi and _lbo).
    void checkLimits(Item& session, const Item& limits);

    // ---- RADIUS ----
    // The enabled /radius rows with an address that serve the service, in table order.
    std::vector<radServer> radiusServers(const std::string& service);
    // The NAS data of a new request; advances sessSeq.
    radNAS radiusNAS(const Item& client, const Item& server, const Item& profile);
    // Asks RADIUS with the router lock released for the exchange; the refusal, logged, or
    // the accepted reply.
    Err hotspotRadiusAuth(const Item& client, const Item& server, const Item& profile,
                          const std::string& user, const std::string& password,
                          const std::string& chap, radReply& reply);
    // Queues an accounting request (1 start, 2 stop, 3 interim) without waiting.
    void radiusAccount(const Item& session, const radSession& rs, uint32_t status,
                       const std::string& cause = {});
    // Interim updates, and forgetting sessions whose row is gone; once per step.
    void radiusTick();

    // ---- PPP sessions ----
    // The first enabled PPPoE server on exactly this interface, or null.
    ItemP pppServerFor(const std::string& iface);
    // Dials a box's PPPoE session: the session row and everything it shows.
    Err pppConnect(const ItemP& client);
    // Ends a PPP session (a /ppp/active row) and what it made; the row is gone on return.
    void pppDisconnect(const Item& session, const std::string& cause);

    // ---- the WAN DHCP client ----
    // Binds, keeps or drops every /ip/dhcp-client and brings /ip/cloud up to date.
    void updateDHCPClient(bool wan);

    // ---- reachability, netwatch and scheduler ----
    probe reach(const std::string& address);
    void netwatch();
    void scheduler();

    // A whole number from 0 to n - 1, each equally likely.
    int below(int n);
    // A real number in [0, 1).
    double uniform();
};

// Whether the text is an address of a private range: RFC 1918 for IPv4, unique local
// addresses for IPv6. Loopback and every other address are not private.
bool privateAddress(const std::string& text);

// A MAC address in a RADIUS attribute's form: each pair XX (upper case) or xx (lower
// case) of the pattern takes the next byte; an address that does not read comes back as it is.
std::string radMAC(const std::string& mac, const std::string& pattern);

// A new simulation for the router; starts no task.
std::shared_ptr<Sim> newSim(Router& r);

// Two bit rates written "upload/download", or one rate for both; unreadable parts are 0.
std::pair<int64_t, int64_t> parsePair(const std::string& text);

// Adds n to the decimal count in a field of a row (a missing or unreadable count is 0).
void addInt(Item& row, const std::string& field, int64_t n);
// n added to the count v; a count stops at the largest number it can hold rather than wrap
// round to a negative one, whatever rate a peer gave.
int64_t countUp(int64_t v, int64_t n);
// The whole part of an amount of traffic, within what a count can hold.
int64_t wholeCount(double v);
// Adds to both counts of an "a/b" field.
void addPair(Item& row, const std::string& field, int64_t first, int64_t second);
// One second more on a duration field; a missing or unreadable one becomes "1s".
void addSecond(Item& row, const std::string& field);

// The share of the download cap that a client in this phase uses for one second.
double phaseFrac(const std::string& phase, std::mt19937_64& rnd);

// A rate limit's first rx/tx pair: what follows a blank is burst values.
std::string ratePair(const std::string& text);

// The address ranges of a pool's ranges text, as (first, last) numbers; parts that do not
// read are skipped.
std::vector<std::pair<uint32_t, uint32_t>> poolRanges(const std::string& text);

}  // namespace nelvar
