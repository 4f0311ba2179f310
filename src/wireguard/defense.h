// What an interface does against datagrams it must not act on: a limit on handshake work per
// source address, and counts of what it dropped, which it reports with -verbose only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "script/ros_addr.h"

namespace nelvar {

enum class wgDrop { malformed, unauthenticated, replayed, stale, rateLimited };

class wgDrops {
  public:
    void count(wgDrop cause) {
        n_[static_cast<size_t>(cause)].fetch_add(1, std::memory_order_relaxed);
    }
    // The counts since the last call, which starts a new period; indexed by wgDrop.
    std::array<uint64_t, 5> take();
    // The console line for a period's counts, or nothing when nothing was dropped.
    static std::optional<std::string> line(const std::string& iface,
                                           const std::array<uint64_t, 5>& counts);

  private:
    std::array<std::atomic<uint64_t>, 5> n_{};
};

// A token bucket per source address. Anyone who knows an interface's public key passes mac1,
// and each initiation past it costs X25519 work; real peers initiate every 5 s at most.
class wgLimiter {
  public:
    using Instant = std::chrono::steady_clock::time_point;
    static constexpr double kRate = 20;       // initiations a second
    static constexpr double kBurst = 5;       // at once
    static constexpr size_t kSources = 4096;  // remembered at a time

    // True when one more initiation from the address may go on to the key work.
    bool allow(const IPAddr& from, Instant now);
    // Forgets the sources whose bucket has filled up again.
    void purge(Instant now);

  private:
    struct bucket {
        double tokens = kBurst;
        Instant last{};
    };
    std::mutex mu_;
    std::map<std::array<uint8_t, 16>, bucket> b_;
};

}  // namespace nelvar
