// What makes the PC's Wi-Fi an access point: Windows Mobile Hotspot driven through
// PowerShell, or, for tests, an existing network interface of the PC.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace nelvar {

// What this PC can do.
struct HostWifiCaps {
    std::string OS = "windows";
    bool Supported = false;
    std::string Method;
    std::string Reason;                // why it cannot; left out of the JSON when empty
    std::vector<std::string> Devices;  // left out when empty
    bool Captive = false;
    std::string CaptiveWhy;  // left out when empty
};

// One device on the PC's hotspot. The backends fill MAC, IP and Name.
struct HostClient {
    std::string MAC;
    std::string IP;  // its address on the PC's hotspot network
    std::string Name;
    std::string SimAddr;  // its address inside the simulated router
    std::string User;     // its hotspot user
    std::string Since;
    bool LoggedIn = false;
};

struct apConfig {
    std::string SSID;
    std::string Pass;
    std::string Band;  // "2.4", "5" or empty
};

class apBackend {
  public:
    virtual ~apBackend() = default;
    // The devices on the hotspot; false with err when they cannot be listed.
    virtual bool clients(std::vector<HostClient>& out, std::string& err) = 0;
    // The PC network interface used; empty when the backend has none.
    virtual std::string device() = 0;
    virtual HostWifiCaps probe() = 0;
    // What happens at switch-off, for the console; may be empty.
    virtual std::string restoreHint() = 0;
    // Starts (or reconfigures) the access point: the error text, or "" with the PC's own
    // address on the hotspot network in ip.
    virtual std::string start(const apConfig& cfg, std::string& ip) = 0;
    // The error text, or "".
    virtual std::string stop() = 0;
    // The stop at process end, which must not keep the process long.
    virtual std::string stopAtExit() { return stop(); }
    // Whether an open radio needs a password of the PC's own (Windows cannot share an open
    // hotspot).
    virtual bool needsPassword() const { return false; }
};

nlohmann::ordered_json capsJSON(const HostWifiCaps& c);
nlohmann::ordered_json clientJSON(const HostClient& c);

// ---- the test backend ----

// An existing interface of the PC stands in for the access point; its neighbours are the
// phones.
std::unique_ptr<apBackend> newFakeAP(const std::string& dev);
// The rows of a Linux neighbour table (the text of /proc/net/arp) that are complete entries
// on the interface.
std::vector<HostClient> linuxNeighbours(std::string_view table, const std::string& dev);

// ---- Windows Mobile Hotspot ----

// A PowerShell run: the script on its command line, standard output and error together.
struct PSRun {
    bool started = false;
    int exitCode = 0;
    bool timedOut = false;
    std::string output;
    std::string failure;  // the process's own failure: could not start, non-zero exit, killed
};
using PSRunner = std::function<PSRun(const std::string& script, std::chrono::milliseconds limit)>;
// Runs the PowerShell that the platform finds with the fixed arguments.
PSRun runPowerShell(const std::string& script, std::chrono::milliseconds limit);
// The JSON object of a run's answer (its last line that begins with "{"), or false with the
// error "PowerShell failed: ...".
bool psAnswer(const PSRun& run, nlohmann::json& out, std::string& err);

// A text as a PowerShell expression that yields it: its UTF-8 bytes in Base64, so that no
// character of it can change the script.
std::string psValue(std::string_view text);

// The hotspot devices of a Windows "arp -a" listing: MAC (upper case, colons) to address,
// dynamic entries of 192.168.137.x only.
std::map<std::string, std::string> parseWindowsARP(std::string_view text);
// Runs "arp -a" and parses it; empty when it fails.
std::map<std::string, std::string> windowsARP();
// The first address of the PC that begins with "192.168.137.", down interfaces included.
std::string windowsHotspotIP();

// Windows's own suffix on the host names of devices on a shared connection.
inline constexpr std::string_view kSharingSuffix = ".mshome.net";

struct WinAPHooks {
    PSRunner run;                                             // default: runPowerShell
    std::function<std::map<std::string, std::string>()> arp;  // default: windowsARP
    std::function<std::string()> hotspotIP;                   // default: windowsHotspotIP
    std::function<void(std::chrono::milliseconds)> sleep;     // default: sleeps
    std::function<std::chrono::steady_clock::time_point()> now;
};
// Windows Mobile Hotspot for a router whose data folder is dir; hooks left empty take the
// real PC's.
std::unique_ptr<apBackend> newWinAP(const std::string& dir, WinAPHooks hooks = {});

// How long a PowerShell script may run before it is ended: a hung one would hold every later
// step of the controller.
inline constexpr std::chrono::seconds kPowerShellLimit{120};
// The stop at process end gives up sooner.
inline constexpr std::chrono::seconds kExitStopLimit{30};

}  // namespace nelvar
