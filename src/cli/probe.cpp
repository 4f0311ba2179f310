/*
 * Times a TCP connect to a literal address, giving each port its own io_context and blocking the
 * caller until one answers or both deadlines pass.
 */
#include "cli/probe.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>  // before Asio (GCC 12, C++20)

#include "script/ros_resolve.h"

namespace nelvar {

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
            // Empty until the handler runs, which tells a timeout from a success.
            std::optional<boost::system::error_code> result;
            const auto start = std::chrono::steady_clock::now();
            sock.async_connect(tcp::endpoint(addr, port),
                               [&result](const boost::system::error_code& e) { result = e; });
            io.run_for(std::chrono::milliseconds(700));
            const auto took = std::chrono::steady_clock::now() - start;
            if (!result) {
                // Closing cancels the connect; the second run then delivers the aborted handler
                // while the result it refers to still exists.
                sock.close(ec);
                io.run();
                continue;
            }
            // A refusal is an answer too: the host is there.
            if (*result && *result != asio::error::connection_refused) continue;
            // Counted in microseconds to keep the fraction: 12345 us gives 12.345 ms.
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
            return static_cast<double>(us) / 1000;
        } catch (const std::exception&) {
        }
    }
    return 0;
}

}  // namespace nelvar
