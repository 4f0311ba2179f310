#include "wireguard/defense.h"

#include <fmt/format.h>

#include <algorithm>

namespace nelvar {

std::array<uint64_t, 5> wgDrops::take() {
    std::array<uint64_t, 5> out{};
    for (size_t i = 0; i < out.size(); i++) out[i] = n_[i].exchange(0, std::memory_order_relaxed);
    return out;
}

std::optional<std::string> wgDrops::line(const std::string& iface,
                                         const std::array<uint64_t, 5>& c) {
    uint64_t total = 0;
    for (uint64_t v : c) total += v;
    if (total == 0) return std::nullopt;
    return fmt::format(
        "  - wireguard {}: dropped {} messages in 10s ({} malformed, {} unauthenticated, {} "
        "replayed, {} stale, {} rate-limited)\n",
        iface, total, c[0], c[1], c[2], c[3], c[4]);
}

bool wgLimiter::allow(const IPAddr& from, Instant now) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = b_.find(from.b);
    if (it == b_.end()) {
        // While the table is full of busy sources a new one waits for room rather than
        // growing it: the memory an unauthenticated sender can claim stays bounded.
        if (b_.size() >= kSources) return false;
        it = b_.emplace(from.b, bucket{kBurst, now}).first;
    }
    bucket& k = it->second;
    double secs = std::chrono::duration<double>(now - k.last).count();
    if (secs > 0) k.tokens = std::min(kBurst, k.tokens + secs * kRate);
    k.last = now;
    if (k.tokens < 1) return false;
    k.tokens -= 1;
    return true;
}

void wgLimiter::purge(Instant now) {
    std::lock_guard<std::mutex> l(mu_);
    std::erase_if(b_, [&](const auto& e) {
        double secs = std::chrono::duration<double>(now - e.second.last).count();
        return e.second.tokens + secs * kRate >= kBurst;
    });
}

}  // namespace nelvar
