#include "hostwifi/hostwifi.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/console.h"
#include "core/queue.h"
#include "core/router.h"
#include "core/values.h"

namespace nelvar {

using namespace std::chrono_literals;

namespace {

// The one controller of the process that may use the PC's Wi-Fi. Claimed and released as a
// compare-and-swap would (none to self, self to none), so that a release never clears another
// controller's claim; the weak reference lets a refused claim read the holder's SSID without
// the holder going away meanwhile. The lock is a leaf: nothing is locked under it.
struct {
    std::mutex mu;
    HostWifi* raw = nullptr;
    std::weak_ptr<HostWifi> ref;
} owner;

// True when self holds the claim now; otherwise holder is the controller that does.
bool claim(HostWifi* self, std::shared_ptr<HostWifi>& holder) {
    std::lock_guard<std::mutex> l(owner.mu);
    if (owner.raw == self) return true;
    if (owner.raw) {
        holder = owner.ref.lock();
        if (holder) return false;
    }
    // A holder that no longer exists holds nothing.
    owner.raw = self;
    owner.ref = self->weak_from_this();
    return true;
}

bool parseIPv4(const std::string& text, uint32_t& out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    out = ntohl(a.s_addr);
    return true;
}

std::string wantKey(const wifiWant& w) {
    if (!w.on) return "";
    return w.iface + '\0' + w.ssid + '\0' + w.pass + '\0' + w.band;
}

void release(HostWifi* self) {
    std::lock_guard<std::mutex> l(owner.mu);
    if (owner.raw != self) return;
    owner.raw = nullptr;
    owner.ref.reset();
}

bool holds(HostWifi* self) {
    std::lock_guard<std::mutex> l(owner.mu);
    return owner.raw == self;
}

}  // namespace

HostWifi::HostWifi(Router& router, std::unique_ptr<apBackend> backend, WifiClock clock)
    : r(router), be(std::move(backend)), clock_(std::move(clock)) {}

HostWifi::~HostWifi() { release(this); }

HostWifi::Time HostWifi::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void HostWifi::set(const std::string& state, const std::string& detail) {
    std::lock_guard<std::mutex> l(mu);
    State = state;
    Detail = detail;
}

HostWifiCaps HostWifi::Caps(bool force) {
    {
        std::lock_guard<std::mutex> l(mu);
        if (caps && !force && now() - capsAt < 30s) return *caps;
    }
    HostWifiCaps c = be->probe();
    std::lock_guard<std::mutex> l(mu);
    caps = c;
    capsAt = now();
    return c;
}

void HostWifi::firewall(const std::vector<std::string>&, bool) {
    // Neither backend can hold devices back; what a future one needs is read here so that
    // the call stays where the phones are known.
    (void)be->device();
    (void)Caps(false);
}

namespace {

// A failure inside a step is the step's alone: it is shown and the loop goes on.
void guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        conWrite(fmt::format("  ! pc wi-fi error: {}\n", e.what()));
    } catch (...) {
        conWrite("  ! pc wi-fi error: unknown failure\n");
    }
}

}  // namespace

PeriodicJob HostWifi::job() {
    std::shared_ptr<HostWifi> self = shared_from_this();
    PeriodicJob j;
    j.name = "pc-wifi";
    j.period = 2s;
    j.first = 0ms;
    j.run = [self] { guarded([&] { self->step(); }); };
    // Starting, following and stopping a broadcast run the system's programs; a router that
    // leaves the PC's Wi-Fi alone costs its timer a look at two values.
    j.apart = [self] { return !self->quiet(); };
    // The router is gone for good: what it broadcast must not outlive it.
    j.atStop = [self] { guarded([&] { self->stopAtExit(); }); };
    return j;
}

bool HostWifi::quiet() {
    {
        std::lock_guard<std::mutex> l(r.mu);
        ItemP settings = r.single("/sim/settings");
        if (settings && settings->B("pc-wifi")) return false;
    }
    std::lock_guard<std::mutex> l(mu);
    return State == "off";
}

void HostWifi::stopBroadcast(const wifiWant& want, bool atExit) {
    set("stopping", "");
    std::string err = atExit ? be->stopAtExit() : be->stop();
    release(this);
    clearClients();
    firewall({}, false);
    std::lock_guard<std::mutex> l(mu);
    applied.clear();
    State = "off";
    Detail = err.empty() ? want.reason : err;
    PCIP.clear();
}

void HostWifi::stopAtExit() {
    closing_.store(true);
    std::lock_guard<std::mutex> sl(stepMu);
    bool holding;
    {
        std::lock_guard<std::mutex> l(mu);
        holding = State == "on" || State == "starting" || State == "failed";
    }
    if (!holding && !holds(this)) return;
    wifiWant off;
    off.reason = "switched off";
    stopBroadcast(off, true);
}

void HostWifi::step() {
    std::lock_guard<std::mutex> sl(stepMu);
    if (closing_.load()) return;
    wifiWant want = pcWifiWant(r);
    std::string key = wantKey(want);
    std::string was, state;
    Time failedAt;
    {
        std::lock_guard<std::mutex> l(mu);
        was = applied;
        state = State;
        failedAt = failAt;
    }
    if (!want.on) {
        if (state == "on" || state == "starting" || state == "failed") {
            stopBroadcast(want, false);
            return;
        }
        set("off", want.reason);
        return;
    }

    if (key != was || (state == "failed" && now() - failedAt >= 60s)) {
        std::shared_ptr<HostWifi> other;
        if (!claim(this, other)) {
            std::string otherSSID;
            {
                std::lock_guard<std::mutex> l(other->mu);
                otherSSID = other->SSID;
            }
            set("off", fmt::format("this PC is already broadcasting {} for another router in the "
                                   "network lab: switch it off there first",
                                   quoteText(otherSSID)));
            return;
        }
        HostWifiCaps c = Caps(false);
        if (!c.Supported) {
            std::lock_guard<std::mutex> l(mu);
            State = "failed";
            Detail = c.Reason;
            applied = key;
            failAt = now();
            return;
        }
        apConfig cfg{want.ssid, want.pass, want.band};
        bool pcPass = false;
        if (want.open && be->needsPassword()) {
            cfg.Pass = pcPassword(r);
            pcPass = true;
        }
        set("starting", "");
        {
            std::lock_guard<std::mutex> l(mu);
            Radio = want.iface;
            SSID = cfg.SSID;
            Pass = cfg.Pass;
            Open = want.open;
            PCPass = pcPass;
        }
        std::string ip;
        std::string err = be->start(cfg, ip);
        {
            std::lock_guard<std::mutex> l(mu);
            applied = key;
            if (!err.empty()) {
                State = "failed";
                Detail = err;
                failAt = now();
            } else {
                State = "on";
                Detail.clear();
                PCIP = ip;
            }
        }
        if (!err.empty()) {
            release(this);
            std::lock_guard<std::mutex> l(r.mu);
            r.log("wireless,warning", "this PC could not broadcast %s: %s", quoteText(cfg.SSID),
                  err);
            return;
        }
        std::lock_guard<std::mutex> l(r.mu);
        r.log("wireless,info", "this PC is broadcasting %s for %s", quoteText(cfg.SSID),
              want.iface);
    }
    {
        std::lock_guard<std::mutex> l(mu);
        if (State != "on") return;
    }
    follow(want);
}

nlohmann::ordered_json HostWifi::Snapshot() {
    HostWifiCaps c = Caps(false);
    std::string dev = be->device(), hint = be->restoreHint();
    std::lock_guard<std::mutex> l(mu);
    nlohmann::ordered_json clients = nlohmann::ordered_json::array();
    for (const HostClient& h : Clients) clients.push_back(clientJSON(h));
    return nlohmann::ordered_json{
        {"caps", capsJSON(c)}, {"state", State},     {"detail", Detail},   {"radio", Radio},
        {"ssid", SSID},        {"pass", Pass},       {"open", Open},       {"pcPass", PCPass},
        {"pcIp", PCIP},        {"clients", clients}, {"captive", Captive}, {"device", dev},
        {"restore", hint},
    };
}

bool HostWifi::inSubnet(const std::string& ip) {
    uint32_t pc = 0, a = 0;
    if (PCIP.empty() || !parseIPv4(PCIP, pc) || !parseIPv4(ip, a)) return false;
    return (a >> 8) == (pc >> 8) && a != pc;
}

bool HostWifi::FromHotspot(const std::string& ip) {
    std::lock_guard<std::mutex> l(mu);
    return State == "on" && inSubnet(ip);
}

HostWifi* pcWifiHolder() {
    std::lock_guard<std::mutex> l(owner.mu);
    return owner.raw;
}

void releasePCWifi(std::chrono::milliseconds limit) {
    std::shared_ptr<HostWifi> keep;
    {
        std::lock_guard<std::mutex> l(owner.mu);
        keep = owner.ref.lock();
    }
    if (!keep) return;
    auto done = std::make_shared<Done>();
    // A stop that hangs must not keep the process: the next start gives the settings back.
    std::thread([keep, done] {
        keep->stopAtExit();
        done->close();
    }).detach();
    done->waitFor(limit);
}

std::shared_ptr<HostWifi> newHostWifi(Router& r) {
    const char* fake = std::getenv("NELVAR_FAKE_WIFI");
    std::unique_ptr<apBackend> be = fake && *fake ? newFakeAP(fake) : newWinAP(r.dataDir);
    return std::make_shared<HostWifi>(r, std::move(be));
}

}  // namespace nelvar
