// The working data of one lab tick: copies of the lab and snapshots of its routers, and the
// tables each step leaves for the next. Nothing here outlives the tick.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/lab_view.h"
#include "core/types.h"
#include "lab/lab.h"

namespace nelvar {

struct Sim;

// A device as the tick copied it under the lab lock.
struct TickDev {
    LabDeviceP p;
    std::string id, kind, name, mac, model;
    int index = 0, ports = 0;
    bool primary = false, off = false;
    double x = 0, y = 0;
    std::shared_ptr<Router> r;
};

// One physical port of a router snapshot.
struct rPort {
    std::string id, name, mac, l3;
    bool running = false, disabled = false, cable = true, labCable = false, radio = false;
    double rx = 0, tx = 0;
};

// A WireGuard peer of a router that completed a handshake within the last three minutes.
struct liveTunnel {
    std::string iface, endpoint, comment;
};
// The router's live tunnels, in table order; the caller holds its lock.
std::vector<liveTunnel> tunnelUp(Router& r);

// What the tick needs of one router, copied under its lock.
struct rSnap {
    TickDev dev;
    std::shared_ptr<Router> r;
    bool running = false;
    std::string state, identity, version, board, uptime;
    bool hasSvc = false;
    std::map<std::string, int> svcPorts;
    bool wanOnline = false;
    std::map<std::string, rPort> ports;              // by port id, in byte order
    std::map<std::string, std::string> byName;       // interface name to port id
    std::map<std::string, std::string> ifMAC, l3of;  // by interface name
    std::map<std::string, std::vector<std::string>> addrs;
    std::map<std::string, std::string> dhcpSrv;
    std::vector<Item> dhcpNet;
    std::vector<std::string> clients;  // interfaces of the enabled DHCP clients
    std::vector<std::string> routes;   // gateways of the enabled default routes
    std::set<std::string> hotspot, authMACs;
    std::map<std::string, Item> labCl;
    std::map<std::string, std::pair<double, double>> clRate;
    // For the view: the ports the router offers to cables, and its live tunnels.
    std::vector<labPort> labPorts;
    std::vector<liveTunnel> tunnels;
};

// Union-find over node texts.
struct uf {
    std::unordered_map<std::string, std::string> parent;
    std::string find(const std::string& node);
    void unite(const std::string& a, const std::string& b);
    bool has(const std::string& node) const;
};

// A lab client that a serving router must carry.
struct wantClient {
    std::string key, name, kind, mac, iface, port;
};

// A lab neighbour as one port of a router sees it.
struct nb {
    std::string iface, addr, mac, identity, board, version, uptime;
    // Equal in all but the uptime, which moves every second.
    bool sameBut(const nb& o) const;
};

// The lab neighbour rows one router got in the last tick, with what was written into them.
struct labNbRows {
    bool valid = false;  // rows and list match the router's table after a full pass
    std::vector<nb> list;
    std::vector<ItemP> rows;
    std::vector<int64_t> ages;  // each row's age in seconds when last read or set
    const Sim* sim = nullptr;   // the simulation that ages the rows
    int64_t aged = 0;           // its ageing steps then
};

// What one tick keeps for the next, held by the lab.
struct TickCache {
    std::map<std::string, labNbRows> nb;  // by router device id
};

struct TickData {
    std::vector<TickDev> devs;
    std::vector<LabLink> links;
    std::map<std::string, const TickDev*> byID;
    std::map<std::string, rSnap> snaps;
    std::map<std::string, bool> linkUp;
    std::map<std::string, std::map<std::string, bool>> carrier;
    uf l3, ports;
    std::map<std::string, std::vector<std::string>> members;
    std::map<std::string, std::set<std::string>> labLinked;
    std::map<std::string, std::shared_ptr<LabView>> views;
    std::map<std::string, std::map<std::string, wantClient>> wanted;
    std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> servedBy;
    std::map<std::string, bool> onlineOf;
    std::map<std::string, std::string> viaOf;
    std::map<std::string, labDevState> devStates;
    std::map<std::string, std::vector<nb>> neighbours;
    // The rows written by earlier ticks, kept by the lab between ticks; none in tests.
    std::map<std::string, labNbRows>* nbRows = nullptr;

    void run(Lab& lab);
    const rSnap* snap(const std::string& id) const;
    bool alive(const LabEnd& e) const;
    bool fit(const LabEnd& e) const;
    std::string l3Node(const LabEnd& e) const;
    std::string portNode(const LabEnd& e) const;
    const std::vector<std::string>* segmentOf(const std::string& node);
    std::string portFor(const std::string& server, const std::string& node);
    // The routers of a segment whose DHCP server serves their interface there, in member
    // order, leaving out self.
    std::vector<std::pair<std::string, std::string>> servers(const std::vector<std::string>& seg,
                                                             const std::string& self) const;
    void links4();
    void segments();
    void leases();
    void endDevices();
    void reachability();
    void hotspotHold();
    void neighbourLists();
    void writeBack(rSnap& s);
    // The router's lab neighbour rows; the caller holds its lock.
    void writeNeighbours(Router& r, const std::string& id);
    // What the client routers served by the router send and receive, by the MAC of their
    // client interface.
    std::map<std::string, std::pair<double, double>> clientRates(const std::string& id) const;
    // The encoded view of this tick.
    std::string buildView(Lab& lab);
};

rSnap takeSnapshot(const TickDev& d);

}  // namespace nelvar
