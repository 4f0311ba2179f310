// Ping and traceroute: answers from the simulated network's reachability, one item per probe
// or hop, on every management path.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/probe.h"
#include "config/routes.h"
#include "core/engine.h"
#include "core/hooks.h"
#include "core/platform.h"
#include "core/router.h"
#include "core/text.h"
#include "core/timing.h"
#include "core/values.h"
#include "script/ros_convert.h"
#include "script/ros_resolve.h"
#include "sim/sim.h"
#include "sim/tools.h"

namespace nelvar {

namespace {

// Until the caller stops it.
constexpr int64_t kEndless = 1073741824;
// Waited out before each hop's item in traceroute, so a stop during it ends the listing after the
// items already emitted.
constexpr auto kHopWait = std::chrono::milliseconds(300);

bool isAddress(const std::string& text) {
    IPPrefix a;
    return parseAddr(text, a);
}

// Decides in ping whether a resolved address may take the place of the name.
bool isIPv4(const std::string& text) {
    IPPrefix a;
    return parseAddr(text, a) && a.v4;
}

// The router answers names from its own static table first, as its resolver does; the
// system's resolver is asked only while the program may reach the real network.
std::string resolveName(Router& r, const std::string& name) {
    if (name.empty()) return "";
    if (std::string addr = staticDNS(r, name); !addr.empty()) return addr;
    return lookupHost(name, "");
}

// The router lock is held for this one look only, so ping measures and sleeps without it. Without
// a simulation the caller gets a default probe.
probe reachOf(Router& r, const std::string& target) {
    std::lock_guard<std::mutex> l(r.mu);
    return r.sim ? r.sim->reach(target) : probe{};
}

// A count that is no whole number is treated as 0. Anything of 0 or less runs until stopped in an
// interactive session or over the API, and gives 4 probes elsewhere: count=0 from a script sends
// 4, count=3 sends 3 everywhere.
int64_t probeCount(const Ctx& ctx, const Args& args) {
    int64_t n = 0;
    if (!wholeNumber(argText(args, "count"), n)) n = 0;
    if (n <= 0 && !ctx.Interactive) n = ctx.Via == "api" || ctx.Via == "api-ssl" ? kEndless : 4;
    return n <= 0 ? kEndless : n;
}

// An interval under 10 ms, or one that does not parse, becomes one second rather than 10 ms. The
// rest is cut to whole milliseconds, so 15.9 ms waits 15 ms.
std::chrono::milliseconds probeInterval(const Args& args) {
    int64_t ns = 0;
    if (!parseDur(argText(args, "interval"), ns) || ns < 10'000'000) return std::chrono::seconds(1);
    return std::chrono::milliseconds(ns / 1'000'000);
}

Out ping(Router& r, Ctx& ctx, Args& args, const Emit& emit) {
    std::string target = firstNonEmpty({argText(args, "address"), argText(args, "host")});
    if (target.empty()) return trap("missing value(s) of argument(s) address");
    if (!isAddress(target)) {
        std::string found = resolveName(r, target);
        if (found.empty()) return trap("invalid value for argument address");
        // A name with IPv6 answers only stays a name, which nothing answers.
        if (isIPv4(found)) target = found;
    }
    const int64_t count = probeCount(ctx, args);
    const std::string size = firstNonEmpty({argText(args, "size"), "56"});
    const auto interval = probeInterval(args);
    // Only a public address that the simulation reaches is worth a real measurement.
    const bool measurable = isAddress(target) && !privateAddress(target);

    int64_t received = 0;
    double sum = 0, lo = 0, hi = 0;
    for (int64_t k = 0; k < count; k++) {
        // Asked anew for each probe, so a host that goes down during a long ping shows it in the
        // next item.
        probe p = reachOf(r, target);
        // A measurement that yields 0 or less leaves the simulated time in place, and simulated
        // times of 1 ms or less are never replaced.
        if (p.ok && measurable && p.ms > 1)
            if (double real = realRTT(target); real > 0) p.ms = real;

        Item it;
        it["seq"] = std::to_string(k);
        it["host"] = target;
        it["sent"] = std::to_string(k + 1);
        if (p.ok) {
            it["size"] = size;
            it["ttl"] = std::to_string(p.ttl);
            it["time"] = fmtRTT(p.ms);
            // Testing received before it is raised lets the first answer set both bounds;
            // otherwise the starting 0 would stay the minimum for good.
            if (received == 0 || p.ms < lo) lo = p.ms;
            if (received == 0 || p.ms > hi) hi = p.ms;
            received++;
            sum += p.ms;
        } else {
            it["status"] = "timeout";
        }
        it["received"] = std::to_string(received);
        // Whole percent, rounded down: 2 answers to 3 probes give 1 * 100 / 3 = 33.
        it["packet-loss"] = std::to_string((k + 1 - received) * 100 / (k + 1));
        if (received > 0) {
            it["min-rtt"] = fmtRTT(lo);
            it["avg-rtt"] = fmtRTT(sum / static_cast<double>(received));
            it["max-rtt"] = fmtRTT(hi);
        }
        emit(it);
        // Leaving here spares the caller a useless wait after the last probe.
        if (k + 1 == count) break;
        if (!sleepOrDone(ctx, interval)) return interrupted();
    }
    return Out("");
}

Out traceroute(Router& r, Ctx& ctx, Args& args, const Emit& emit) {
    std::string target = argText(args, "address");
    if (!isAddress(target)) {
        // Unlike in ping, whatever address is found replaces the name, IPv6 included.
        target = resolveName(r, target);
        if (target.empty()) return trap("invalid value for argument address");
    }
    probe p;
    std::string gateway;
    {
        // Reachability is read once for the whole trace, and the lock is released before the waits
        // between hops.
        std::lock_guard<std::mutex> l(r.mu);
        if (r.sim) p = r.sim->reach(target);
        gateway = hostGateway(hostNet());
    }
    std::vector<std::string> hops{gateway};
    // A private target is listed as two hops, the gateway and itself; any other gets the four
    // fixed hops in between, six in all.
    if (!privateAddress(target))
        hops.insert(hops.end(), {"41.223.208.1", "196.49.12.9", "105.16.0.65", "72.14.215.85"});
    hops.push_back(target);

    const size_t n = hops.size();
    for (size_t i = 1; i <= n; i++) {
        // A stop ends the trace as a normal, shorter result, where ping returns interrupted().
        if (!sleepOrDone(ctx, kHopWait)) return Out("");
        Item it;
        it["sent"] = "1";
        // Only the target can time out; the hops before it are listed as answering even then.
        if (i == n && !p.ok) {
            it["address"] = "";
            it["loss"] = "100%";
            it["status"] = "timeout";
        } else {
            it["address"] = hops[i - 1];
            it["loss"] = "0%";
            it["status"] = "";
            // The round trip is spread evenly over the hops: with 60 ms and 6 hops, hop 1 shows 10
            // ms, hop 3 shows 30 ms and the target 60 ms.
            it["last"] = fmtRTT(static_cast<double>(i) * p.ms / static_cast<double>(n));
        }
        emit(it);
    }
    return Out("");
}

}  // namespace

void registerPingCommands() {
    specialCommands["/ping"] = ping;
    specialCommands["/tool/ping"] = ping;
    specialCommands["/tool/traceroute"] = traceroute;
    pingCommand = [](CLI& c, const std::string& path, Args& args) { return c.pingCmd(path, args); };
}

}  // namespace nelvar
