#include "cli/probe.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cmath>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>  // before Asio (GCC 12, C++20)

#include "script/ros_resolve.h"

namespace nelvar {

std::string fmtRTT(double ms) {
    // Rounded to whole nanoseconds before the cut to microseconds, so that a time such as
    // 12.005 ms, which a double holds as 12.00499..., still reads 12ms5us.
    const int64_t us = std::llround(ms * 1e6) / 1000;
    if (us < 1000) return fmt::format("{}us", us);
    return fmt::format("{}ms{}us", us / 1000, us % 1000);
}

bool sleepOrDone(const Ctx& ctx, std::chrono::milliseconds d) {
    if (!ctx.done) {
        std::this_thread::sleep_for(d);
        return true;
    }
    return !ctx.done->waitFor(d);
}

double realRTT(const std::string& host) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    if (!allowRealNetwork.load()) return 0;
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(host, ec);
    if (ec) return 0;
    for (unsigned short port : {443, 80}) {
        try {
            asio::io_context io;
            tcp::socket sock(io);
            std::optional<boost::system::error_code> result;
            const auto start = std::chrono::steady_clock::now();
            sock.async_connect(tcp::endpoint(addr, port),
                               [&result](const boost::system::error_code& e) { result = e; });
            io.run_for(std::chrono::milliseconds(700));
            const auto took = std::chrono::steady_clock::now() - start;
            if (!result) {
                sock.close(ec);
                io.run();
                continue;
            }
            // A refusal is an answer too: the host is there.
            if (*result && *result != asio::error::connection_refused) continue;
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
            return static_cast<double>(us) / 1000;
        } catch (const std::exception&) {
        }
    }
    return 0;
}

}  // namespace nelvar
