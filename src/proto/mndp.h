// Neighbour discovery (MNDP) of a router: announcements on the PC's networks, answers to
// discovery requests, the neighbours heard, and the simulator's own marker message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nelvar {

// The MAC addresses (upper case, colon-separated) of the lab's routers. The lab's tick fills
// it; discovery asks it so that a router does not list its lab neighbours twice. It lives here,
// beneath the lab, so that discovery need not know the lab.
class MACSet {
  public:
    void add(const std::string& mac) {
        std::lock_guard<std::mutex> l(mu_);
        macs_.insert(mac);
    }
    bool has(const std::string& mac) const {
        std::lock_guard<std::mutex> l(mu_);
        return macs_.count(mac) > 0;
    }

  private:
    mutable std::mutex mu_;
    std::set<std::string> macs_;
};
extern MACSet labMACs;

struct Router;

// One neighbour heard; kept in memory only.
struct Neighbor {
    std::string MAC, IP, Identity, Version, Platform, Board, SoftID, IfName;
    uint32_t Uptime = 0;
    std::chrono::steady_clock::time_point Seen;
    bool Nelvar = false;  // it sent the marker message
    int GUIPort = 0, APIPort = 0, WebPort = 0;
};

// One local IPv4 address of the PC with the broadcast address of its network (host order).
struct bcastTarget {
    uint32_t ip = 0;
    uint32_t bcast = 0;
};

struct MNDP {
    explicit MNDP(Router& r) : r(r) {}
    ~MNDP();
    MNDP(const MNDP&) = delete;
    MNDP& operator=(const MNDP&) = delete;

    Router& r;
    int conn = -1;  // the discovery socket (UDP 5678, else an ephemeral port); -1 without one
    int ext = -1;   // the marker socket (UDP 5679); -1 without one

    // Ends the tasks, waiting for them, and closes the sockets; stopping twice is harmless.
    void stop();
    // Sends discovery requests, then announces this router.
    void Discover();
    // The neighbours heard within the last 180 s; older ones are forgotten.
    std::vector<Neighbor> List();

    // One MNDP packet for the PC address ip (none: no address record). Takes the router lock
    // and then mu.
    std::string packet(std::optional<uint32_t> ip);
    // Announces the router on every target, with the marker message, while it runs.
    void announce();

  private:
    friend std::shared_ptr<MNDP> startMNDP(Router& r);
    void announceLoop();
    // Hands each datagram of the socket of port which, with its sender, to handle until
    // the stop.
    void receive(int which, size_t size,
                 const std::function<void(std::string_view, uint32_t)>& handle);
    void read();
    void readExt();
    void record(const Neighbor& n);
    // Keeps a neighbour in seen; false when the table is full of fresh entries. Under mu.
    bool keep(const Neighbor& n);
    std::vector<bcastTarget> targets();
    void sendTo(int fd, std::string_view data, uint32_t ip, int port);

    std::mutex mu;  // guards seen, seq and ourMAC
    std::map<std::string, Neighbor> seen;
    uint16_t seq = 0;
    std::string ourMAC;

    // The trigger: one pending discovery request at most.
    std::mutex tmu;
    std::condition_variable tcv;
    bool pending = false;
    std::atomic<bool> stopped{false};
    std::mutex smu;  // one stop at a time
    std::mutex fmu;  // guards conn and ext against a close while a send uses them
    int live = 0;    // tasks that have not ended yet; under tmu
    // Runs fn in a task of the router, counted in live so that stop can wait for it.
    void startTask(void (MNDP::*fn)());
};

// Neighbours held at most: any host on the LAN could otherwise grow the table without end.
constexpr size_t maxNeighbors = 1024;

// Opens the router's discovery sockets and starts its tasks: UDP 5678 shared with other
// programs, else an ephemeral port with a problem line; a service without a socket when
// neither opens.
std::shared_ptr<MNDP> startMNDP(Router& r);

// The neighbour an MNDP packet describes; none for a datagram shorter than 8 bytes.
std::optional<Neighbor> parseMNDP(std::string_view d);

// What a simulator's marker message tells: its MAC address (upper case, colon-separated) and
// the ports of its winbox, api and www services, each only when the marker names it; 0 is
// a service that does not listen.
struct Marker {
    std::string MAC;
    std::optional<int> GUIPort, APIPort, WebPort;
};
// None for a datagram that is no marker, and for one whose MAC address is not six pairs of
// hexadecimal digits or whose port is no whole number from 0 to 65535: what a marker says
// appears in the console as a router to connect to.
std::optional<Marker> parseMarker(std::string_view d);

// The PC's interfaces that are up and not loopback, one target per IPv4 address.
std::vector<bcastTarget> broadcastTargets();

// The primary router's discovery, none when it is switched off.
extern std::shared_ptr<MNDP> globalMNDP;

}  // namespace nelvar
