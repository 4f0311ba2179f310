// The interface's socket moving datagrams in batches: every datagram arrives whole, on its
// own and in order, however the batch was grouped on the way out.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wireguard/udp.h"

namespace nelvar {
namespace {

struct boundSocket {
    std::shared_ptr<wgConn> conn;
    int port = 0;
    boundSocket() {
        std::string err;
        conn = openUDP(0, port, err);
        EXPECT_TRUE(conn) << err;
    }
    wgAddr addr() const {
        wgAddr a;
        EXPECT_TRUE(parseIP("127.0.0.1", a.ip));
        a.port = static_cast<uint16_t>(port);
        return a;
    }
};

TEST(WgUdp, BatchedDatagramsArriveWholeAndInOrder) {
    boundSocket from, b, c;
    // Runs of one size with a shorter last one, a run cut by another address, sizes that
    // grow within a run, more datagrams than one system call takes, and a large datagram.
    std::vector<std::pair<const boundSocket*, size_t>> plan;
    for (int i = 0; i < 5; i++) plan.push_back({&b, 1456});
    plan.push_back({&b, 100});
    for (int i = 0; i < 3; i++) plan.push_back({&c, 1456});
    plan.push_back({&b, 1456});
    plan.push_back({&b, 32});
    plan.push_back({&b, 1500});
    plan.push_back({&b, 20000});
    for (int i = 0; i < 70; i++) plan.push_back({&b, 500});
    std::vector<wgDatagram> list;
    for (size_t i = 0; i < plan.size(); i++) {
        std::vector<uint8_t> data(plan[i].second);
        for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<uint8_t>(i * 7 + k);
        list.push_back({plan[i].first->addr(), std::move(data), false});
    }
    from.conn->sendMany(list);
    for (size_t i = 0; i < list.size(); i++) EXPECT_TRUE(list[i].sent) << "datagram " << i;

    std::map<const boundSocket*, std::vector<size_t>> expect;
    for (size_t i = 0; i < plan.size(); i++) expect[plan[i].first].push_back(i);
    // A datagram that never comes ends the wait instead of the test run.
    std::promise<void> done;
    std::thread watchdog([&, f = done.get_future()] {
        if (f.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
            b.conn->close();
            c.conn->close();
        }
    });
    std::vector<uint8_t> space(65536 * 8);
    // A lambda, so that a failed assertion still lets the watchdog be joined.
    auto receiveAll = [&](const boundSocket* to) {
        std::vector<wgSlot> slots(8);
        for (size_t i = 0; i < slots.size(); i++) slots[i].buf = {&space[i * 65536], 65536};
        size_t got = 0;
        while (got < expect[to].size()) {
            const long n = to->conn->recvMany(slots);
            if (n <= 0) break;
            for (long k = 0; k < n; k++, got++) {
                ASSERT_LT(got, expect[to].size());
                const wgDatagram& want = list[expect[to][got]];
                const wgSlot& s = slots[static_cast<size_t>(k)];
                EXPECT_EQ(s.from.port, from.port);
                ASSERT_EQ(s.len, want.data.size()) << "datagram " << expect[to][got];
                EXPECT_TRUE(std::equal(want.data.begin(), want.data.end(), s.buf.begin()))
                    << "datagram " << expect[to][got];
            }
        }
        EXPECT_EQ(got, expect[to].size()) << "datagrams that arrived";
    };
    receiveAll(&b);
    receiveAll(&c);
    done.set_value();
    watchdog.join();
}

}  // namespace
}  // namespace nelvar
