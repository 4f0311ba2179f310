// The once-a-second timer step of an interface: repeating and giving up handshakes, renewing
// keys, keepalives and forgetting old keys.
#include "core/console.h"
#include "wireguard/wireguard.h"

namespace nelvar {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetry = 5s;
constexpr auto kAttemptLimit = 90s;
constexpr auto kRekeyResponder = 165s;
constexpr auto kPassiveKeepalive = 10s;
constexpr auto kExpiry = 540s;
constexpr auto kDropReport = 10s;

}  // namespace

// Takes the interface lock before each peer's lock, the same order as sendIP and handleData;
// initiate and sendData run here with both held.
void wgIface::tick() {
    std::lock_guard<std::mutex> li(mu);
    const wgInstant now = clock.mono();
    std::vector<wgAddr> endpoints;
    for (const wgPeerP& pp : peers) {
        wgPeer& p = *pp;
        std::lock_guard<std::mutex> lp(p.mu);
        if (!p.disabled && p.endpoint) endpoints.push_back(*p.endpoint);
        const bool hasCur = static_cast<bool>(p.cur);
        const wgDuration curAge = hasCur ? now - p.cur->created : wgDuration{};

        if (!p.disabled && p.endpoint) {
            if (p.hs.sent) {
                // The jitter is 0 to 332 ms, so a retry falls due 5 to 5.332 s after the last
                // initiation and leaves on the first tick past that.
                auto jitter = std::chrono::milliseconds(clock.wallNanos() % 333);
                if (now - p.initAt > kRetry + jitter) {
                    // attemptAt keeps the time of the first try, as initiate sets it only when it
                    // is unset. A peer with a keepalive interval goes on past 90 s.
                    if (now - p.attemptAt <= kAttemptLimit || p.keepalive != wgDuration{}) {
                        initiate(p);
                    } else {
                        p.hs.sent = false;
                        p.hs.wipe();
                        p.attemptAt = wgInstant{};
                        // With no packet queued and no keepalive, the branch for a missing or too
                        // old key does not start over on the next tick.
                        p.queue.clear();
                    }
                }
            } else if ((!hasCur || curAge > kWgRejectAge) &&
                       (p.keepalive > wgDuration{} || !p.queue.empty())) {
                initiate(p);
            } else if (hasCur && p.cur->initiator && curAge > kWgRekeyInitiator) {
                initiate(p);
            } else if (hasCur && !p.cur->initiator && curAge > kRekeyResponder) {
                initiate(p);
            }
        }

        if (hasCur && curAge <= kWgRejectAge) {
            if (p.keepalive > wgDuration{} && now - p.lastSent >= p.keepalive) {
                // An empty packet does not update lastData at the receiver, so two idle ends do
                // not answer each other's keepalives forever.
                sendData(p, {});
            } else if (p.lastData != wgInstant{} && p.lastData > p.lastSent &&
                       now - p.lastData >= kPassiveKeepalive) {
                // Sending moves lastSent past lastData, so one silence gets one answer: data at
                // 100 s, nothing sent since, keepalive from 110 s.
                sendData(p, {});
            }
        }

        if (p.cur && now - p.cur->created > kExpiry) {
            if (p.cur->localIndex != 0) dropIndex(p.cur->localIndex);
            p.cur.reset();
        }
    }

    known.set(std::move(endpoints));
    limiter.purge(now);
    known.purge(now);
    // The first tick only starts the ten-second period.
    if (lastReport == wgInstant{}) lastReport = now;
    if (now - lastReport >= kDropReport) {
        lastReport = now;
        auto counts = drops.take();
        if (verbose)
            if (auto line = wgDrops::line(name, counts)) conWrite(*line);
    }
}

}  // namespace nelvar
