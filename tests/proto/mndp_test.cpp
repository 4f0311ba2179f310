// Neighbour discovery: the bytes of the packets, parsing hostile ones, and a live router on
// loopback answering requests and listing what it hears.
#include "proto/mndp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "config/factory_router.h"
#include "core/schema.h"
#include "lab/lab.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;

std::string hex(std::string_view b) {
    std::string out;
    for (unsigned char c : b) out += fmt::format("{:02X} ", c);
    if (!out.empty()) out.pop_back();
    return out;
}

std::string tlv(unsigned type, std::string_view v) {
    std::string out = {static_cast<char>(type >> 8), static_cast<char>(type),
                       static_cast<char>(v.size() >> 8), static_cast<char>(v.size())};
    return out + std::string(v);
}

std::string macBytes(uint8_t last) { return std::string("\x02\x00\x00\xAA\xBB", 5) + char(last); }

class Mndp : public ::testing::Test {
  protected:
    void SetUp() override {
        r = factoryRouter("rb4011", false);
        std::lock_guard<std::mutex> l(r->mu);
        r->state = "running";
        r->boot = Clock::now() - 3600s - 200ms;
        r->byName("/interface", "ether1")->put("mac-address", "4C:5E:0C:00:00:01");
    }
    std::unique_ptr<Router> r;
};

TEST_F(Mndp, PacketBytes) {
    MNDP m(*r);
    std::string p = m.packet(0xC0000201);
    EXPECT_EQ(hex(p.substr(0, 14)), "00 00 00 01 00 01 00 06 4C 5E 0C 00 00 01");
    EXPECT_NE(p.find(std::string("\x00\x0A\x00\x04\x10\x0E\x00\x00", 8)), std::string::npos);
    // The second packet counts on; the records read back in their order.
    p = m.packet(std::nullopt);
    EXPECT_EQ(hex(p.substr(0, 4)), "00 00 00 02");
    std::vector<unsigned> types;
    for (size_t at = 4; at + 4 <= p.size();
         at += 4 + ((unsigned char)p[at + 2] << 8 | (unsigned char)p[at + 3]))
        types.push_back((unsigned char)p[at] << 8 | (unsigned char)p[at + 1]);
    EXPECT_EQ(types, (std::vector<unsigned>{1, 5, 7, 8, 10, 11, 12, 14, 16}));
    auto n = parseMNDP(m.packet(0xC0000201));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->MAC, "4C:5E:0C:00:00:01");
    EXPECT_EQ(n->Identity, "MikroTik");
    EXPECT_EQ(n->Version, "7.18.2 (stable)");
    EXPECT_EQ(n->Platform, "MikroTik");
    EXPECT_EQ(n->Board, "RB4011iGS+");
    EXPECT_EQ(n->IfName, "ether1");
    EXPECT_EQ(n->IP, "192.0.2.1");
    EXPECT_EQ(n->Uptime, 3600u);
}

TEST_F(Mndp, WithoutEther1) {
    MNDP m(*r);
    {
        std::lock_guard<std::mutex> l(r->mu);
        r->byName("/interface", "ether1")->put("name", "wan");
    }
    auto n = parseMNDP(m.packet(std::nullopt));
    EXPECT_EQ(n->IfName, "wan");
    EXPECT_EQ(n->MAC, "4C:5E:0C:00:00:01");
    {
        std::lock_guard<std::mutex> l(r->mu);
        r->T["/interface"].clear();
    }
    std::string p = m.packet(std::nullopt);
    EXPECT_EQ(hex(p.substr(4, 4)), "00 01 00 00");
    EXPECT_EQ(parseMNDP(p)->IfName, "ether1");
}

TEST(MndpParse, HostilePackets) {
    std::string head("\0\0\0\1", 4);
    EXPECT_FALSE(parseMNDP(head + "abc"));
    // A value that runs past the end stops the reading; what came before stays.
    auto n = parseMNDP(head + tlv(5, "name") + tlv(12, "board").substr(0, 6));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Identity, "name");
    EXPECT_EQ(n->Board, "");
    // Records of the wrong length are passed over.
    n = parseMNDP(head + tlv(1, "\1\2\3") + tlv(10, "\1\2") + tlv(17, "\1\2\3") + tlv(99, "x") +
                  tlv(16, "e1"));
    EXPECT_EQ(n->MAC, "");
    EXPECT_EQ(n->Uptime, 0u);
    EXPECT_EQ(n->IP, "");
    EXPECT_EQ(n->IfName, "e1");
    // A header alone, and a trailing record header without room for its value.
    EXPECT_TRUE(parseMNDP(head + std::string("\0\1\0\6", 4)));
}

// A marker is taken only when its MAC address and ports could be real: what it says shows in
// the console as a router to connect to.
TEST(MndpParse, MarkersOnlyWithAMACAndPortsThatCouldBeReal) {
    const struct {
        const char* text;
        const char* mac;  // nullptr: refused
    } cases[] = {
        {"NELVAR1 mac=4C:5E:0C:00:00:01 gui=8291 api=8728 web=80", "4C:5E:0C:00:00:01"},
        {"NELVAR1 mac=02:00:00:aa:bb:01 gui=0 api=0 web=0 junk x=y", "02:00:00:AA:BB:01"},
        {"NELVAR1 mac=02-00-00-aa-bb-01", "02:00:00:AA:BB:01"},
        {"NELVAR1 mac=zz", nullptr},
        {"NELVAR1 mac=", nullptr},
        {"NELVAR1 gui=8291", nullptr},
        {"NELVAR1 mac=02:00:00:AA:BB:0G", nullptr},
        {"NELVAR1 mac=02:00:00:AA:BB-01", nullptr},
        {"NELVAR1 mac=02:00:00:AA:BB:01:02", nullptr},
        {"NELVAR1 mac=02.00.00.AA.BB.01", nullptr},
        {"NELVAR1 mac=02:00:00:AA:BB:01 gui=-1", nullptr},
        {"NELVAR1 mac=02:00:00:AA:BB:01 api=65536", nullptr},
        {"NELVAR1 mac=02:00:00:AA:BB:01 web=+80", nullptr},
        {"NELVAR1 mac=02:00:00:AA:BB:01 web=80x", nullptr},
        {"NELVAR1 mac=02:00:00:AA:BB:01 web=", nullptr},
        {"NELVAR1 mac=02:00:00:AA:BB:01 gui=99999999999", nullptr},
        {"NELVAR2 mac=02:00:00:AA:BB:01", nullptr},
    };
    for (const auto& c : cases) {
        std::optional<Marker> m = parseMarker(c.text);
        ASSERT_EQ(m.has_value(), c.mac != nullptr) << c.text;
        if (m) {
            EXPECT_EQ(m->MAC, c.mac) << c.text;
        }
    }
    const std::string long500 = "NELVAR1 mac=" + std::string(500, 'A');
    EXPECT_FALSE(parseMarker(long500));
    std::optional<Marker> m = parseMarker("NELVAR1 mac=02:00:00:AA:BB:01 gui=8291 web=0");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GUIPort, 8291);
    EXPECT_FALSE(m->APIPort) << "a port the marker does not name";
    EXPECT_EQ(m->WebPort, 0);
}

// A UDP socket on a discovery port of loopback that sees every broadcast sent there.
class Ear {
  public:
    explicit Ear(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~Ear() { ::close(fd_); }
    // The next datagram whose text holds want, or "" when none came in time.
    std::string next(const std::string& want, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        char buf[2048];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
            std::string d(buf, static_cast<size_t>(std::max<ssize_t>(k, 0)));
            if (d.find(want) != std::string::npos) return d;
        }
    }
    // Sends to the loopback broadcast address, which every socket on the port hears.
    void broadcast(const std::string& data, int port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.255.255.255", &sa.sin_addr);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }

  private:
    int fd_;
};

class MndpLive : public Mndp {
  protected:
    void SetUp() override {
        // Discovery broadcasts on every network the machine has: only where loopback is all
        // there is does nothing leave it.
        if (!broadcastTargets().empty()) GTEST_SKIP() << "not in a loopback-only network";
        Mndp::SetUp();
    }
    std::vector<Item> neighbors() {
        std::lock_guard<std::mutex> l(r->mu);
        std::vector<Item> out;
        for (const ItemP& it : r->T["/ip/neighbor"].Items) out.push_back(*it);
        return out;
    }
    template <class P>
    bool eventually(P pred) {
        for (int i = 0; i < 3000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }
};

TEST_F(MndpLive, AnnouncesAnswersAndListens) {
    Ear ear(5678), marks(5679);
    auto m = startMNDP(*r);
    ASSERT_GE(m->conn, 0);
    const std::string ours("\x4C\x5E\x0C\x00\x00\x01", 6);
    std::string first = ear.next(ours, 30s);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(parseMNDP(first)->IP, "127.0.0.1");
    EXPECT_EQ(marks.next("NELVAR1 ", 30s), "NELVAR1 mac=4C:5E:0C:00:00:01 gui=0 api=0 web=0");

    // A request is answered about 200 ms later.
    std::this_thread::sleep_for(300ms);
    while (!ear.next(ours, 50ms).empty()) {
    }
    auto t0 = std::chrono::steady_clock::now();
    ear.broadcast(std::string(4, '\0'), 5678);
    EXPECT_FALSE(ear.next(ours, 30s).empty());
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 150ms);
    EXPECT_LE(took, 1s);

    // A marker first, then the same router's MNDP packet: the row, and the flag kept.
    ear.broadcast("NELVAR1 mac=02:00:00:aa:bb:01 gui=8291 api=8728 web=80 junk", 5679);
    ear.broadcast(
        std::string("\0\0\0\1", 4) + tlv(1, macBytes(1)) + tlv(5, "other") + tlv(12, "hEX"), 5678);
    // The router's own MAC in any case, and a lab router's, are no neighbours.
    std::string self = std::string("\0\0\0\1", 4) + tlv(1, ours) + tlv(5, "me");
    ear.broadcast(self, 5678);
    labMACs.add("02:00:00:AA:BB:02");
    ear.broadcast(std::string("\0\0\0\1", 4) + tlv(1, macBytes(2)) + tlv(5, "lab"), 5678);
    ASSERT_TRUE(eventually([&] { return neighbors().size() == 1; }));
    std::this_thread::sleep_for(100ms);
    auto rows = neighbors();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get("mac-address"), "02:00:00:AA:BB:01");
    EXPECT_EQ(rows[0].get("address"), "127.0.0.1");
    EXPECT_EQ(rows[0].get("identity"), "other");
    EXPECT_EQ(rows[0].get("interface"), "ether1");
    EXPECT_EQ(rows[0].get("discovered-by"), "mndp");
    auto list = m->List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].Nelvar);
    EXPECT_EQ(list[0].GUIPort, 8291);
    EXPECT_EQ(list[0].APIPort, 8728);
    EXPECT_EQ(list[0].WebPort, 80);

    // Made-up MACs fill the table only up to its bound. Datagrams may be lost on a busy
    // machine, so more come until it is full.
    for (int i = 0; i < 3000 && m->List().size() < maxNeighbors; i++) {
        std::string mac = std::string("\x06\x00\x00", 3) + char(i >> 16) + char(i >> 8) + char(i);
        ear.broadcast(std::string("\0\0\0\1", 4) + tlv(1, mac), 5678);
        if (i % 20 == 0) std::this_thread::sleep_for(2ms);
    }
    for (int i = 3000; i < 3100; i++) {
        std::string mac = std::string("\x06\x00\x00", 3) + char(i >> 16) + char(i >> 8) + char(i);
        ear.broadcast(std::string("\0\0\0\1", 4) + tlv(1, mac), 5678);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(m->List().size(), maxNeighbors);
    EXPECT_EQ(neighbors().size(), maxNeighbors);
    m->stop();
}

}  // namespace
}  // namespace nelvar
