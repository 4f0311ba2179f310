// The IPv4 side of the tunnel stack: which datagrams it takes, ping, and the datagrams it
// sends.
#include <algorithm>
#include <cstring>

#include "wireguard/ipstack.h"
#include "wireguard/wire.h"

namespace nelvar {

namespace {

constexpr uint8_t kICMP = 1, kTCP = 6;

}  // namespace

uint32_t inetSum(std::span<const uint8_t> d, uint32_t sum) {
    // Four bytes at a time: a 32-bit word adds the same as its two halves once the sum is
    // folded, since 2^16 counts as 1 in the ones' complement sum.
    uint64_t s = sum;
    size_t i = 0;
    for (; i + 3 < d.size(); i += 4) s += getBE32(&d[i]);
    for (; i + 1 < d.size(); i += 2) s += uint32_t(d[i]) << 8 | d[i + 1];
    if (i < d.size()) s += uint32_t(d[i]) << 8;
    while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
    return static_cast<uint32_t>(s);
}

uint16_t inetFold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

userStack::userStack(stackHooks h, int mtu) : hooks(std::move(h)), mtu(mtu) {}

userStack::~userStack() = default;

void userStack::setAddrs(const std::vector<CIDR>& list, int m) {
    std::vector<uint32_t> v4;
    for (const CIDR& c : list)
        if (c.addr.v4()) v4.push_back(c.addr.v4num());
    std::lock_guard<std::mutex> l(mu);
    addrs = std::move(v4);
    mtu = m;
}

void userStack::input(std::vector<uint8_t> p) {
    if (p.empty()) return;
    const size_t hl = size_t(p[0] & 0x0f) * 4;
    if (hl < 20 || hl > p.size()) return;
    // Fragments are not reassembled: the more-fragments flag or any offset drops it.
    if ((p[6] & 0x20) || ((p[6] & 0x1f) | p[7])) return;
    const uint32_t src = getBE32(&p[12]), dst = getBE32(&p[16]);
    {
        std::lock_guard<std::mutex> l(mu);
        if (std::find(addrs.begin(), addrs.end(), dst) == addrs.end()) return;
    }
    std::span<const uint8_t> payload(p.data() + hl, p.size() - hl);
    if (p[9] == kTCP) return tcpInput(src, dst, payload);
    if (p[9] != kICMP || payload.size() < 8 || payload[0] != 8) return;
    std::vector<uint8_t> reply(20 + payload.size());
    std::memcpy(&reply[20], payload.data(), payload.size());
    reply[20] = 0;
    reply[22] = reply[23] = 0;
    putBE16(&reply[22], inetFold(inetSum({&reply[20], payload.size()})));
    output(kICMP, dst, src, reply);
}

void userStack::output(uint8_t proto, uint32_t src, uint32_t dst, std::vector<uint8_t>& d) {
    uint16_t id;
    {
        std::lock_guard<std::mutex> l(mu);
        id = ++ipID;
    }
    uint8_t* h = d.data();
    h[0] = 0x45;
    h[1] = 0;
    putBE16(h + 2, static_cast<uint16_t>(d.size()));
    putBE16(h + 4, id);
    putBE16(h + 6, 0x4000);
    h[8] = 64;
    h[9] = proto;
    h[10] = h[11] = 0;
    putBE32(h + 12, src);
    putBE32(h + 16, dst);
    putBE16(h + 10, inetFold(inetSum({h, 20})));
    if (hooks.send) hooks.send(d);
}

void userStack::close() {
    std::vector<tcpConnP> list;
    {
        std::lock_guard<std::mutex> l(mu);
        if (closed) return;
        closed = true;
        for (const auto& [k, c] : conns) list.push_back(c);
    }
    for (const tcpConnP& c : list) c->abort(tcpErr::eof);
}

}  // namespace nelvar
