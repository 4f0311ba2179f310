// The IPv4 end host behind a WireGuard interface: ping of the interface's own addresses and a
// passive TCP whose connections the router's management services serve. It never forwards,
// routes or answers for another address, and it sends no ICMP errors.
//
// Locks: a connection's lock may be held while the stack lock is taken (for the datagram
// identification) and while the packet goes to the tunnel; the stack lock is a leaf.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "wireguard/netstack.h"
#include "wireguard/timer_queue.h"

namespace nelvar {

struct userStack;
struct tcpConn;
using tcpConnP = std::shared_ptr<tcpConn>;

// IPv4 addresses as host-order numbers.
struct tcpKey {
    uint32_t laddr = 0;  // the stack's address as the peer addressed it
    uint16_t lport = 0;
    uint32_t raddr = 0;
    uint16_t rport = 0;
    auto operator<=>(const tcpKey&) const = default;
};

// What the stack needs of the world around it.
struct stackHooks {
    // One finished datagram into the tunnel; failures are made good by retransmission.
    std::function<void(std::span<const uint8_t>)> send;
    // Whether a connection request to the port from the peer is taken.
    std::function<bool(uint16_t port, uint32_t peer)> accepts;
    // Hands an established connection over to whoever serves it, which starts its own task
    // for it: this runs with the connection's lock held and must not wait. False when
    // nobody can take it (the router stops); the connection is then reset.
    std::function<bool(const tcpConnP&)> serve;
};

// Internet checksum helpers: the ones' complement sum and its final form.
uint32_t inetSum(std::span<const uint8_t> data, uint32_t sum = 0);
uint16_t inetFold(uint32_t sum);
// The TCP checksum with the IPv4 pseudo-header; 0 over a received segment that is intact.
uint16_t tcpChecksum(uint32_t src, uint32_t dst, std::span<const uint8_t> seg);

enum class tcpErr { none, eof, timedOut, deadline, closed };
// The texts users see: the standard ones of the platform's own connections.
const char* tcpErrText(tcpErr e);

// Connection limits and times.
inline constexpr uint16_t kTcpDefaultMSS = 536;
inline constexpr size_t kTcpRecvRoom = 262144;
inline constexpr size_t kTcpSendLimit = 524288;
inline constexpr int kTcpRetries = 10;
inline constexpr std::chrono::seconds kTcpFirstRTO{1}, kTcpMaxRTO{30}, kTcpRemoval{2},
    kTcpForcedClose{60};
// A peer can open half-open connections faster than they time out; past this many a stack
// refuses further requests with a reset.
inline constexpr size_t kTcpMaxConns = 1024;

struct tcpConn : std::enable_shared_from_this<tcpConn> {
    using clock = std::chrono::steady_clock;
    enum State { synReceived = 0, established = 1, closedState = 3 };

    tcpConn(std::shared_ptr<userStack> s, tcpKey key) : s(std::move(s)), key(key) {}

    // The operations of an ordinary connection. Read answers the count (0 with err at the
    // end); Write answers the count queued, all of it unless err says why not.
    size_t Read(uint8_t* buf, size_t n, tcpErr& err);
    size_t Write(const uint8_t* data, size_t n, tcpErr& err);
    // An orderly close after the queued data; always succeeds. Reading goes on until the
    // peer's FIN.
    void Close();
    void SetDeadline(clock::time_point t);
    void SetReadDeadline(clock::time_point t);
    void SetWriteDeadline(clock::time_point t);
    // A reset to the peer, unless closed already, and err for readers and writers.
    void abort(tcpErr e);
    // Whether the connection ended otherwise than by an orderly close of both sides.
    bool failed();

    const std::shared_ptr<userStack> s;
    const tcpKey key;

    // Everything below is guarded by mu. Readers wait on readable and writers on writable,
    // so that an acknowledgement does not wake a reader, nor data a writer.
    std::mutex mu;
    std::condition_variable readable, writable;
    int state = synReceived;
    uint32_t iss = 0, sndUna = 0, sndNxt = 0, sndWnd = 0;
    uint16_t mss = kTcpDefaultMSS;
    std::vector<uint8_t> sndBuf;  // from sndHead on: the byte at sndUna and those after it
    size_t sndHead = 0;
    uint32_t rcvNxt = 0;
    std::vector<uint8_t> rcvBuf;  // from rcvHead on: unread
    size_t rcvHead = 0;
    bool finRcvd = false, closeReq = false, finSent = false, finAcked = false;
    uint32_t finSeq = 0;
    tcpErr err = tcpErr::none;
    clock::duration rto = kTcpFirstRTO;
    int retries = 0;
    uint64_t timer = 0;     // the retransmission timer's id in the stack's queue; 0: none
    uint64_t timerGen = 0;  // counts the timers set, so that a stale one does nothing
    clock::time_point rdDeadline{}, wrDeadline{};

    // The internal steps; the caller holds mu (onTimer takes it itself).
    void sendSegment(uint32_t seq, uint8_t flags, std::span<const uint8_t> payload, bool withMSS);
    void push();
    void segment(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t wnd,
                 std::span<const uint8_t> payload);
    void armTimer();
    void onTimer(uint64_t gen);
    void fail(tcpErr e);
    void finish();
    bool waitUntil(std::unique_lock<std::mutex>& l, std::condition_variable& cv,
                   clock::time_point deadline);
    void wakeAll();
    uint16_t window() const;
    size_t unread() const { return rcvBuf.size() - rcvHead; }
    size_t queued() const { return sndBuf.size() - sndHead; }
};

struct userStack : ipStack, std::enable_shared_from_this<userStack> {
    userStack(stackHooks hooks, int mtu);
    ~userStack() override;

    void input(std::vector<uint8_t> packet) override;
    void setAddrs(const std::vector<CIDR>& addrs, int mtu) override;
    void close() override;

    // A datagram of the protocol from src to dst around dgram's payload, which starts 20
    // bytes in: the header is written into that room and the whole goes to the tunnel.
    void output(uint8_t proto, uint32_t src, uint32_t dst, std::vector<uint8_t>& dgram);
    void tcpInput(uint32_t src, uint32_t dst, std::span<const uint8_t> seg);
    void sendRST(uint32_t src, uint32_t dst, std::span<const uint8_t> seg, size_t payloadLen);

    const stackHooks hooks;
    timerQueue timers;

    // Guarded by mu.
    std::mutex mu;
    std::vector<uint32_t> addrs;
    int mtu;
    std::map<tcpKey, tcpConnP> conns;
    uint16_t ipID = 0;
    bool closed = false;
};

}  // namespace nelvar
