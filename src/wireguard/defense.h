// What an interface does against datagrams it must not act on: a limit on handshake work per
// source address, the protocol's cookies while it is under load, and counts of what it
// dropped, which it reports with -verbose only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "script/ros_addr.h"
#include "wireguard/crypto.h"
#include "wireguard/udp.h"

namespace nelvar {

enum class wgDrop { malformed, unauthenticated, replayed, stale, rateLimited, underLoad };
inline constexpr size_t kWgDropCauses = 6;

class wgDrops {
  public:
    void count(wgDrop cause) {
        n_[static_cast<size_t>(cause)].fetch_add(1, std::memory_order_relaxed);
    }
    // The counts since the last call, which starts a new period; indexed by wgDrop.
    std::array<uint64_t, kWgDropCauses> take();
    // The console line for a period's counts, or nothing when nothing was dropped.
    static std::optional<std::string> line(const std::string& iface,
                                           const std::array<uint64_t, kWgDropCauses>& counts);

  private:
    std::array<std::atomic<uint64_t>, kWgDropCauses> n_{};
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

// Whether an interface is under load. Real peers initiate every few seconds at most, so a
// rate that empties this bucket is a flood; the limit per address cannot stop one sent from
// many addresses. The interface stays under load for a second after the bucket last ran
// dry, so that a flood that pauses does not come back to the key work at once.
class wgLoad {
  public:
    using Instant = std::chrono::steady_clock::time_point;
    static constexpr double kRate = 64;   // initiations a second
    static constexpr double kBurst = 64;  // at once
    static constexpr std::chrono::seconds kHold{1};

    // Counts one initiation that passed mac1; whether the interface is under load now.
    bool note(Instant now);

  private:
    std::mutex mu_;
    double tokens_ = kBurst;
    Instant last_{}, until_{};
};

// The responder's side of the protocol's cookies. Under load an initiation goes on to the
// key work only with a mac2 made with the cookie of its source address; without one it gets
// a cookie reply, smaller than the initiation that asked. The cookie is a MAC of the address
// under a secret that changes every two minutes, so a valid mac2 shows that the sender
// receives at that address, and the limit per address holds for it.
class wgCookies {
  public:
    using Instant = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kSecretLife{120};
    static constexpr size_t kReplySize = 64;

    // The key replies are sealed under: the hash of "cookie--" and the interface's public key.
    void setKey(const WgKey& key);
    // The cookie of an address under the current secret, which is renewed when it is due: a
    // mac2 made under the one before no longer matches.
    WgMac cookie(const wgAddr& from, Instant now);
    // Whether the 16 bytes after the message's mac1 (at macAt) are the mac2 of the cookie of
    // from, made over everything before them.
    bool mac2OK(std::span<const uint8_t> msg, size_t macAt, const wgAddr& from, Instant now);
    // The cookie reply to a message with this sender index and mac1: the cookie sealed to
    // the mac1.
    std::vector<uint8_t> reply(uint32_t sender, const WgMac& mac1, const WgMac& cookie);

  private:
    std::mutex mu_;
    WgKey secret_{}, key_{};
    Instant born_{};
    bool have_ = false;
    // Reply nonces: a random prefix drawn with each secret and a count, unique under the key
    // without a call to the random source per reply.
    std::array<uint8_t, 16> noncePrefix_{};
    uint64_t nonceCount_ = 0;
};

// Initiations that wait for a cookie reply until the receive task has time for it. Under a
// flood the replies cost more than reading (each is a datagram to send), and reading comes
// first, so that peers with keys, with a cookie or at a known endpoint never lose datagrams
// behind that work. Addresses that did not ask within the last second go first, so that a
// peer that has just come is not queued behind the flood's addresses; past a bound the
// newest asks are dropped. Used by the receive task alone.
class wgCookieQueue {
  public:
    using Instant = std::chrono::steady_clock::time_point;
    struct ask {
        wgAddr from;
        uint32_t sender = 0;
        WgMac mac1{};
    };
    static constexpr size_t kBound = 512;     // asks of each kind
    static constexpr size_t kRecent = 65536;  // slots of the table of recent asks
    static constexpr std::chrono::milliseconds kRepeat{1000};

    // False when the ask was dropped.
    bool push(const ask& a, Instant now);
    // The next ask to answer, fresh ones first.
    std::optional<ask> pop();
    bool empty() const { return fresh_.empty() && repeat_.empty(); }

  private:
    std::deque<ask> fresh_, repeat_;
    // When an address of each slot last asked, in milliseconds from start_ (0: never); the
    // slot is chosen by a keyed hash, made with the first ask. Addresses that share a slot
    // count as asking again, so a flood's addresses never pass as new, and a sender cannot
    // choose to share a slot with a peer.
    std::vector<uint32_t> recent_;
    std::array<uint8_t, 16> hashKey_{};
    Instant start_{};
};

// The endpoints of an interface's own peers, as its timer step last saw them. Under load a
// peer that initiates from its known address is answered without the cookie round trip,
// which would cost it its retry time (5 s), within a budget per address of its own: a
// sender who copies a peer's address costs a little key work and never uses up the share
// that the peer's cookie-carrying initiations draw on.
class wgKnownSources {
  public:
    using Instant = std::chrono::steady_clock::time_point;

    void set(std::vector<wgAddr> endpoints);
    // True when from is a known endpoint whose budget allows one more initiation.
    bool allow(const wgAddr& from, Instant now);
    void purge(Instant now) { budget_.purge(now); }

  private:
    std::mutex mu_;
    std::vector<wgAddr> sorted_;
    wgLimiter budget_;
};

}  // namespace nelvar
