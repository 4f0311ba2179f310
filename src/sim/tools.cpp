// The network tools other than ping and traceroute: a bandwidth test, the ethernet and
// resource monitors and a wireless scan. None moves real traffic; they report what the
// simulation keeps, or invented but plausible values.
#include "sim/tools.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/hooks.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/text.h"
#include "core/timing.h"
#include "core/values.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

// The pause between two reports of the bandwidth test and of both monitors.
constexpr auto kCycle = std::chrono::seconds(1);

// The entries of a list separated by ",", each without surrounding blanks.
std::vector<std::string> entries(const std::string& list) {
    std::vector<std::string> out;
    for (const auto& e : splitAt(list, ',')) out.push_back(trimSpace(e));
    return out;
}

// Invents one report per whole second of the duration. It reads nothing from the router and so
// needs no lock.
Out bandwidthTest(Router&, Ctx& ctx, Args& args, const Emit& emit) {
    int64_t ns = 0;
    // The division drops the fraction, so 2.9 seconds give 2 reports. A duration that can't be
    // read or is under a second gives 0, and the loop never runs.
    const int64_t reports =
        parseDur(firstNonEmpty({argText(args, "duration"), "5s"}), ns) ? ns / 1'000'000'000 : 0;
    const std::string direction = firstNonEmpty({argText(args, "direction"), "receive"});
    for (int64_t j = 1; j <= reports; j++) {
        // Sleeping comes first, so the first report appears after a second. A cancelled wait ends
        // the test early with a normal result.
        if (!sleepOrDone(ctx, kCycle)) break;
        Item it;
        it["status"] = "running";
        it["lost-packets"] = "0";
        it["duration"] = fmtDur(j * 1'000'000'000);
        it["rx-current"] = std::to_string(80000000 + randBelow(20000000));
        it["tx-current"] = std::to_string(60000000 + randBelow(20000000));
        it["direction"] = direction;
        emit(it);
    }
    return Out("");
}

// Reads the simulation's ports, so the caller must hold the router lock, as ethernetMonitor does.
// Rate, duplex and flow control are left out when the link is down.
Item linkItem(Router& r, const Item& iface) {
    Item it;
    const std::string& name = iface.get("name");
    const bool running = iface.B("running");
    it["name"] = name;
    it["status"] = running ? "link-ok" : "no-link";
    it["auto-negotiation"] = "done";
    it["advertising"] = iface.get("advertise");
    it["link-partner-advertising"] = iface.get("advertise");
    if (running) {
        ItemP port = r.sim ? r.sim->portOf(name) : nullptr;
        const std::string speed = port ? port->get("speed") : "";
        // A port speed of "100M" reads "100Mbps"; an interface without a port or a speed shows
        // "1Gbps".
        it["rate"] = speed.empty() ? "1Gbps" : speed + "bps";
        it["full-duplex"] = "true";
        it["tx-flow-control"] = "false";
        it["rx-flow-control"] = "false";
    }
    return it;
}

Out ethernetMonitor(Router& r, Ctx& ctx, Args& args, const Emit& emit) {
    const auto targets = entries(firstNonEmpty(
        {argText(args, "numbers"), argText(args, ".id"), argText(args, "interface")}));
    // The presence of the argument decides, not its value.
    const bool once = args.count("once") > 0;
    for (;;) {
        // Built afresh each cycle under the lock and emitted after its release, so a slow receiver
        // doesn't hold up the router.
        std::vector<Item> items;
        {
            std::lock_guard<std::mutex> l(r.mu);
            const Menu& ethernet = *menuAt("/interface/ethernet");
            for (const auto& t : targets) {
                // Looked up again each cycle, so an interface removed while the monitor runs ends
                // it with an error before that cycle emits anything.
                ItemP it = r.findRef(ethernet, t);
                if (!it) return trap("no such item");
                items.push_back(linkItem(r, *it));
            }
        }
        for (const Item& it : items) emit(it);
        if (once || !sleepOrDone(ctx, kCycle)) return Out("");
    }
}

// Works in the same cycle as ethernetMonitor: collect under the lock, emit without it, then wait
// unless "once" was given.
Out resourceMonitor(Router& r, Ctx& ctx, Args& args, const Emit& emit) {
    const bool once = args.count("once") > 0;
    for (;;) {
        Item it;
        {
            std::lock_guard<std::mutex> l(r.mu);
            // Each cycle is a read of the resources, so free memory moves as it does there.
            ItemP res = r.single("/system/resource");
            // Writes the live values into the stored row, so it must run before free-memory is
            // read from that row below.
            resourceGet(r, *res);
            // Joined with commas in row order; loads of 3 and 5 give "3%,5%".
            std::string perCPU;
            for (const ItemP& cpu : r.itemsOf(*menuAt("/system/resource/cpu")))
                perCPU += (perCPU.empty() ? "" : ",") + cpu->get("load") + "%";
            // The cast drops the fraction, so 12.9 shows as 12.
            it["cpu-used"] = std::to_string(static_cast<int64_t>(r.sim ? r.sim->cpu : 0));
            it["free-memory"] = res->get("free-memory");
            it["cpu-used-per-cpu"] = perCPU;
        }
        emit(it);
        if (once || !sleepOrDone(ctx, kCycle)) return Out("");
    }
}

// Names as home routers nearby broadcast them by default.
const char* const kNeighbours[] = {"Neighbour-WiFi", "MTN-4G",         "Airtel_Home",
                                   "TP-Link_7A3C",   "Safaricom-FTTH", "Huawei-B535"};

// Lists the fixed names once and returns, with no lock and no waiting. Addresses and signal values
// are drawn anew on each scan.
Out wirelessScan(Router&, Ctx&, Args&, const Emit& emit) {
    int n = 0;
    for (const char* ssid : kNeighbours) {
        Item it;
        it[".id"] = fmt::format("*{}", n);
        it["address"] =
            fmt::format("C4:AD:34:{:02X}:{:02X}:{:02X}", n, randBelow(255), randBelow(255));
        it["ssid"] = ssid;
        // Steps of 5 MHz from 2412 to 2462, the centres of 2.4 GHz channels 1 to 11.
        it["channel"] = fmt::format("{}/20/gn", 2412 + 5 * randBelow(11));
        // Gives -50 down to -89.
        it["sig"] = std::to_string(-(50 + randBelow(40)));
        it["snr"] = std::to_string(40 + randBelow(20));
        it["nf"] = "-108";
        it["radio-name"] = "";
        emit(it);
        n++;
    }
    return Out("");
}

}  // namespace

// n must be at least 1: with 0 the upper bound would lie below the lower one, which the
// distribution doesn't allow. Each thread has its own generator, so no lock is needed.
int randBelow(int n) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, n - 1)(gen);
}

// Both monitors lock r.mu themselves, so they must be called without it: a std::mutex can't be
// locked twice by one thread.
void registerNetworkTools() {
    specialCommands["/tool/bandwidth-test"] = bandwidthTest;
    specialCommands["/interface/ethernet/monitor"] = ethernetMonitor;
    specialCommands["/system/resource/monitor"] = resourceMonitor;
    specialCommands["/interface/wireless/scan"] = wirelessScan;
}

}  // namespace nelvar
