// :resolve with a given name server, answered by a small server on loopback.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "interp_fixture.h"
#include "script/ros_resolve.h"

namespace nelvar {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Answers A queries for known.test with 192.0.2.7 and everything else with no address,
// until it has answered `count` queries.
void serve(udp::socket& sock, int count) {
    for (int i = 0; i < count; i++) {
        std::vector<uint8_t> q(512);
        udp::endpoint from;
        boost::system::error_code ec;
        size_t n = sock.receive_from(asio::buffer(q), from, 0, ec);
        if (ec || n < 12) return;
        q.resize(n);
        size_t end = 12;
        std::string name;
        while (end < q.size() && q[end]) {
            if (!name.empty()) name += '.';
            name.append(q.begin() + long(end) + 1, q.begin() + long(end) + 1 + q[end]);
            end += 1 + q[end];
        }
        end += 5;  // the final zero, type and class
        const uint16_t type = uint16_t(q[end - 4] << 8 | q[end - 3]);
        const bool hit = name == "known.test" && type == 1;
        std::vector<uint8_t> a(q.begin(), q.begin() + long(end));
        a[2] = 0x81;
        a[3] = hit ? 0x80 : 0x83;
        a[6] = 0;
        a[7] = hit ? 1 : 0;
        if (hit) a.insert(a.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7});
        sock.send_to(asio::buffer(a), from, 0, ec);
    }
}

TEST_F(InterpTest, ResolveAsksTheGivenServer) {
    asio::io_context io;
    udp::socket sock(io);
    boost::system::error_code ec;
    sock.open(udp::v4(), ec);
    if (!ec) sock.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 53), ec);
    if (ec) GTEST_SKIP() << "no loopback port 53: " << ec.message();
    std::thread server([&] { serve(sock, 3); });
    allowRealNetwork = true;
    EXPECT_EQ(run(":put [:resolve known.test server=127.0.0.1]"), "192.0.2.7\n");
    EXPECT_EQ(run(":put [:resolve other.test server=127.0.0.1]"),
              "ERR failure: dns name does not exist (line 1 column 7)");
    allowRealNetwork = false;
    server.join();
}

}  // namespace
}  // namespace nelvar
