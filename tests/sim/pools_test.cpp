// Address pools: the range syntax, the first free address and next-pool chains.
#include <gtest/gtest.h>

#include "script/ros_addr.h"
#include "sim/sim_fixture.h"

namespace nelvar {
namespace {

// The addresses a ranges text holds, as text; "n addresses" past the first five.
std::string addresses(const std::string& text) {
    std::string out;
    uint64_t n = 0;
    for (const auto& [first, last] : poolRanges(text)) {
        for (uint64_t a = first; a <= last; a++, n++)
            if (n < 5) out += (out.empty() ? "" : " ") + fmtIPv4(static_cast<uint32_t>(a));
    }
    if (n > 5) out += " (" + std::to_string(n) + ")";
    return out;
}

TEST(PoolRanges, Syntax) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"192.168.88.10-192.168.88.254",
         "192.168.88.10 192.168.88.11 192.168.88.12 "
         "192.168.88.13 192.168.88.14 (245)"},
        {"192.168.88.0/24",
         "192.168.88.1 192.168.88.2 192.168.88.3 192.168.88.4 "
         "192.168.88.5 (254)"},
        {"192.168.88.77/24",
         "192.168.88.1 192.168.88.2 192.168.88.3 192.168.88.4 "
         "192.168.88.5 (254)"},
        {"10.0.0.5", "10.0.0.5"},
        {"10.0.0.9-10.0.0.1", ""},
        {"10.0.0.1-10.0.0.3, 10.0.1.0/30", "10.0.0.1 10.0.0.2 10.0.0.3 10.0.1.1 10.0.1.2"},
        {"10.0.0.0/31,10.0.0.0/32,0.0.0.0/32", ""},
        {"fd00::1-fd00::9, 2001:db8::/64, bad, 10.0.0.1-x, 10.0.0.300, 10.0.0.7 - 10.0.0.8",
         "10.0.0.7 10.0.0.8"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(addresses(text), want) << text;
    auto all = poolRanges("0.0.0.0/0");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(fmtIPv4(all[0].first), "0.0.0.1");
    EXPECT_EQ(fmtIPv4(all[0].second), "255.255.255.254");
}

using Pools = SimRouter;

TEST_F(Pools, AllocationSkipsWhatIsTakenAndFollowsNextPool) {
    put("/ip/pool", {{"name", "a"}, {"ranges", "192.168.88.1-192.168.88.4"}});
    put("/ip/dhcp-server/lease",
        {{"address", "192.168.88.2"}, {"mac-address", "AA:BB:CC:00:00:01"}});
    // 192.168.88.1 is the router's own, .2 a static lease.
    EXPECT_EQ(sim().allocIP("a", "defconf", "mac-a"), "192.168.88.3");
    EXPECT_EQ(sim().allocIP("a", "defconf", "mac-b"), "192.168.88.4");
    EXPECT_EQ(sim().allocIP("a", "defconf", "mac-c"), "");

    put("/ip/pool", {{"name", "b"}, {"ranges", "172.16.0.1-172.16.0.9"}});
    r.byName("/ip/pool", "a")->put("next-pool", "b");
    EXPECT_EQ(sim().allocIP("a", "ppp", "bob"), "172.16.0.1");
    auto used = list("/ip/pool/used");
    ASSERT_EQ(used.size(), 3u);
    EXPECT_EQ(used[2]->get("pool"), "b");
    EXPECT_EQ(used[2]->get("owner"), "ppp");
    EXPECT_EQ(used[2]->get("info"), "bob");
    EXPECT_EQ(used[0]->get("info"), "mac-a");

    sim().freeIP("192.168.88.3");
    EXPECT_EQ(sim().allocIP("a", "defconf", "mac-d"), "192.168.88.3");

    // A chain back to a pool already tried ends empty instead of going round.
    r.byName("/ip/pool", "b")->put("ranges", "172.16.0.1");
    r.byName("/ip/pool", "b")->put("next-pool", "a");
    EXPECT_EQ(sim().allocIP("a", "x", "y"), "");
    r.byName("/ip/pool", "b")->put("next-pool", "b");
    EXPECT_EQ(sim().allocIP("b", "x", "y"), "");

    // A text that names no pool may be a fixed address; it is handed back and not recorded.
    size_t before = list("/ip/pool/used").size();
    EXPECT_EQ(sim().allocIP("10.9.9.9", "ppp", "z"), "10.9.9.9");
    EXPECT_EQ(sim().allocIP("nopool", "ppp", "z"), "");
    EXPECT_EQ(list("/ip/pool/used").size(), before);
}

}  // namespace
}  // namespace nelvar
