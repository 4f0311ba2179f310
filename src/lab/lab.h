// The network lab: the primary router and the further devices wired to it, kept in lab.json,
// stepped once a second by the lab tick.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/options.h"
#include "core/tasks.h"
#include "core/types.h"

namespace nelvar {

struct Router;
struct Web;
struct MNDP;
struct Item;
struct TickCache;

// One device on the canvas. The saved fields are guarded by the lab lock; r, web and mndp
// are set once the router is complete and cleared when it stops, also under the lab lock.
struct LabDevice {
    std::string ID;
    std::string Kind;  // "router", "switch", "internet" or an end-device kind
    std::string Name;
    double X = 0, Y = 0;
    std::string Model;  // catalogue key of a router
    int Index = 0;      // a lab router's instance number; 0 for the primary
    int Ports = 0;      // a switch's port count; 0 means 8
    std::string MAC;    // an end device's MAC
    bool Primary = false;
    bool Off = false;  // switches, uplinks and end devices only

    std::shared_ptr<Router> r;
    std::shared_ptr<Web> web;
    std::shared_ptr<MNDP> mndp;
};
using LabDeviceP = std::shared_ptr<LabDevice>;

struct LabEnd {
    std::string Dev;
    std::string Port;
};

struct LabLink {
    std::string ID;
    LabEnd A, B;
    std::string Kind;  // "cable" or "wifi"
    std::string Color;
};

// A port a lab device offers to cables.
struct labPort {
    std::string ID, Name, Kind, Speed;
};

// The status of one end device, as the tick finds it.
struct labDevState {
    std::string Status = "unplugged";
    std::string Addr, Via, User;
    bool Online = false;
};

// The ports a router offers to lab cables, from its interfaces; the caller holds its lock.
std::vector<labPort> routerPorts(Router& r);
// The ports of any other kind of lab device; ports is a switch's port count.
std::vector<labPort> devicePorts(const std::string& kind, int ports);

// The end-device kinds with their labels, in canvas order.
extern const std::vector<std::pair<std::string, std::string>> labKinds;
const std::string* labKindLabel(const std::string& kind);

// Most devices a lab holds, and most routers among them: every router takes eight ports and
// a dozen tasks.
constexpr size_t kLabMaxDevices = 1000;
constexpr size_t kLabMaxRouters = 250;

struct Lab {
    Lab(Router& primary, const Options& opt);
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    Router& primary;
    Options opts;
    std::string dir;   // the primary's data folder
    std::string path;  // lab.json in it

    // Guards Devices, Links, Seq, dirty, stopping and the devices' fields; never held with a
    // router lock.
    std::mutex mu;
    std::vector<LabDeviceP> Devices;
    std::vector<LabLink> Links;
    int64_t Seq = 0;
    bool dirty = false;
    bool stopping = false;  // set by stopTakingWork

    // One tick at a time.
    std::mutex tmu;
    // What one tick leaves for the next; under tmu.
    std::unique_ptr<TickCache> tickCache;

    // The latest view, encoded; replaced whole by each tick. Each change that asks for a tick
    // is counted, and the view records how many of them it shows, so that a caller who changed
    // the lab can wait for the view that shows it.
    std::mutex vmu;
    std::condition_variable vcv;
    std::shared_ptr<const std::string> view;
    uint64_t viewChanges = 0;  // under vmu
    std::atomic<uint64_t> changes{0};
    // The latest view once it shows every change asked for before this call, or after limit.
    std::shared_ptr<const std::string> currentView(std::chrono::milliseconds limit);

    // ---- model and file (model.cpp) ----
    // The next free id with the prefix; the caller holds mu.
    std::string nextID(const std::string& prefix);
    // Loads, completes and boots the lab and starts its loop.
    void start();
    // Writes lab.json now; a failure is printed once and leaves the lab marked changed.
    void save();
    // The first step of the process's orderly stop: the lab's calls that change something are
    // refused from here on, and every router of the lab, the primary included, stops taking
    // work (Router::stopTakingWork); the saves of saveAll then hold whatever was answered.
    void stopTakingWork();
    // lab.json, then every running router's configuration.
    void saveAll();
    // Ends the loop, the extra ticks and every lab router (not the primary); for the end of
    // the process and for tests.
    void stop();
    // The text of lab.json; the caller holds mu.
    std::string encode() const;
    // Reads a lab.json text into the lists; problems found in hand-made files are appended
    // to notes, and false means the text is not a lab at all (err says why).
    bool decode(const std::string& text, std::vector<std::string>& notes, std::string& err);

    // ---- lab routers (routers.cpp) ----
    // Builds and starts a router device's router; the error text or "".
    std::string bootRouter(const LabDeviceP& d, bool fresh);
    void stopRouter(const LabDeviceP& d);
    // Stops a lab router, which gives up the PC's Wi-Fi first.
    static void stopLabRouter(Router& r);
    // Deletes the data folder the lab made for a router id ("r" and digits only).
    void removeRouterFolder(const std::string& id);
    std::vector<labPort> portsOf(const LabDeviceP& d);

    // ---- operations (ops.cpp); each answers a small JSON object ----
    nlohmann::ordered_json add(const std::string& kind, const std::string& model,
                               const std::string& name, bool ownLAN, int ports, double x, double y);
    nlohmann::ordered_json rename(const std::string& id, const std::string& name);
    // A router takes its configuration, users and files along: only a caller who may reset
    // a router (mayDeleteRouters) removes one; other devices hold nothing of the sort.
    nlohmann::ordered_json remove(const std::string& id, bool mayDeleteRouters);
    nlohmann::ordered_json link(const std::string& aDev, const std::string& aPort,
                                const std::string& bDev, const std::string& bPort,
                                const std::string& color);
    nlohmann::ordered_json power(const std::string& id, const std::string& action);
    // The caller holds mu.
    bool usedIndex(int i) const;
    LabDeviceP deviceByID(const std::string& id) const;  // caller holds mu
    void markDirty() { dirty = true; }                   // caller holds mu

    // A router device of the lab and a copy of its /sim/client row for a lab device id.
    struct Served {
        LabDeviceP dev;
        std::shared_ptr<Item> row;
    };
    Served labClient(const std::string& id);
    nlohmann::ordered_json clientCall(const std::string& op, const std::string& id,
                                      const nlohmann::json& body, bool sensitive);

    // ---- tick (tick.cpp) ----
    void tick();
    // Runs one tick as a task, inside the loop's failure guard.
    void tickSoon();
    // A tick inside the failure guard.
    void guardedTick();

  private:
    void loop();
    Tasks tasks_;
    DoneP quit_ = std::make_shared<Done>();
    std::mutex saveMu_;
    std::string lastSaveErr_;  // under saveMu_
    int64_t ticks_ = 0;
};

std::shared_ptr<Lab> newLab(Router& primary, const Options& opt);

// A random MAC for a new end device of the kind, from its vendor prefixes; "" when no random
// bytes could be drawn.
std::string randMACFor(const std::string& kind);

// Whether an address text lies in a network text "address/length" (IPv4 or IPv6).
bool ipInPrefix(const std::string& addr, const std::string& prefix);

}  // namespace nelvar
