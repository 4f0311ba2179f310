// The PC's own Wi-Fi as the access point of a router's simulated wireless network: the
// controller of each router, what it broadcasts, and the phones that join.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/periodic.h"
#include "hostwifi/backend.h"

namespace nelvar {

struct Router;
class Done;

// What a router asks the PC to broadcast, read from its configuration alone.
struct wifiWant {
    bool on = false;
    std::string reason;  // why not; empty when on
    std::string iface;   // the simulated radio mirrored
    std::string ssid;
    std::string pass;  // the radio's own password; empty when open
    std::string band;  // "2.4" or "5"
    bool open = false;
    bool captive = false;
    std::string l3;  // where the phones' client rows go: the radio's bridge, else the radio

    bool operator==(const wifiWant&) const = default;
};

// Takes the router lock itself; the caller must not hold it.
wifiWant pcWifiWant(Router& r);
// The password the PC's access point uses for an open radio (Windows cannot run an open
// hotspot): the stored one when it has 8 bytes or more, else a new one that is stored and
// reused. Takes the router lock itself.
std::string pcPassword(Router& r);

using WifiClock = std::function<std::chrono::steady_clock::time_point()>;

struct HostWifi : std::enable_shared_from_this<HostWifi> {
    HostWifi(Router& router, std::unique_ptr<apBackend> backend, WifiClock clock = {});
    // Gives up the PC's Wi-Fi claim if it still holds it.
    ~HostWifi();
    HostWifi(const HostWifi&) = delete;
    HostWifi& operator=(const HostWifi&) = delete;

    using Time = std::chrono::steady_clock::time_point;

    Router& r;
    // One step at a time; taken before the router lock or mu, never after.
    std::mutex stepMu;
    // Guards every field below; may be taken under the router lock, never the reverse.
    std::mutex mu;
    const std::unique_ptr<apBackend> be;
    std::optional<HostWifiCaps> caps;
    Time capsAt{};

    std::string State = "off";  // "off", "starting", "on", "stopping" or "failed"
    std::string Detail;
    std::string Radio;
    std::string SSID;
    std::string Pass;
    bool Open = false;
    bool PCPass = false;  // Pass is the PC password, not the radio's own
    std::string PCIP;     // the PC's own address on its hotspot network
    std::vector<HostClient> Clients;
    bool Captive = false;

    std::string applied;  // the configuration key last tried; empty after a stop
    std::map<std::string, std::string> ipByMAC, macByIP;
    std::map<std::string, Time> seen;
    Time failAt{};

    // The router's job for its controller: a step at once and every 2 s, and the broadcast
    // given up at the router's stop.
    PeriodicJob job();
    // Off, and the router does not want it on: a step would only say so again.
    bool quiet();
    // One pass: start, restart or stop the broadcast as the router wants, then follow the
    // phones. Takes stepMu.
    void step();
    // The PC's capabilities, probed again when older than 30 s or when forced.
    HostWifiCaps Caps(bool force);
    void set(const std::string& state, const std::string& detail);
    // The controller's state for the console, keys in the console's order.
    nlohmann::ordered_json Snapshot();
    // The hook for holding back devices that have not logged in; no backend can today.
    void firewall(const std::vector<std::string>& allowed, bool captive);

    // Phones: rows of /sim/client for the devices on the PC's hotspot. Take the router
    // lock, then mu, never both.
    void follow(const wifiWant& want);
    void clearClients();
    // Whether an enabled bypassed IP binding names the MAC; the caller holds the router lock.
    bool bypassed(const std::string& mac);
    // Whether an address is another host of the PC address's /24; the caller holds mu.
    bool inSubnet(const std::string& ip);
    // Whether a request comes from a device on the PC's running hotspot. Takes mu.
    bool FromHotspot(const std::string& ip);
    // The MAC of a device on the PC's hotspot by its address there, "" when unknown. Takes mu
    // (also during the PC's ARP look-up).
    std::string MACForIP(const std::string& ip);

    // Ends the broadcast at process end when this controller holds it, giving Windows its
    // previous settings back; no later step starts it again.
    void stopAtExit();

  private:
    WifiClock clock_;
    std::atomic<bool> closing_{false};
    Time now() const;
    void stopBroadcast(const wifiWant& want, bool atExit);
};

// The controller of a router: the test interface named by NELVAR_FAKE_WIFI when that is set,
// else Windows Mobile Hotspot. Starts nothing.
std::shared_ptr<HostWifi> newHostWifi(Router& r);

// The controller that holds the PC's Wi-Fi, or null.
HostWifi* pcWifiHolder();
// At process end: the holder, if any, stops broadcasting and restores the PC's previous
// settings; waits at most limit.
void releasePCWifi(std::chrono::milliseconds limit);

}  // namespace nelvar
