/*
 * Looks up a host name and gives one address as text, or an empty text on failure. lookupHost
 * first checks the network switch, then chooses: systemLookup runs the system's resolver in a
 * detached thread and waits for it, while serverLookup builds DNS queries itself and sends them to
 * one server. For the latter, query and putName write the question and answerAddr reads the reply.
 * It asks for IPv4 first and for IPv6 only when that gave nothing, with one deadline for both.
 */
#include "script/ros_resolve.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace nelvar {

std::atomic<bool> allowRealNetwork{true};

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr auto kLimit = std::chrono::seconds(6);

// The system's resolver cannot be given a deadline, so it runs in a task of its own that
// may outlive the wait.
std::string systemLookup(const std::string& name) {
    // Caller and thread own this together through sh, so a look-up that ends after the caller gave
    // up still writes to live memory.
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::string v4, v6;
    };
    auto sh = std::make_shared<Shared>();
    try {
        std::thread([sh, name] {
            std::string v4, v6;
            try {
                asio::io_context io;
                udp::resolver res(io);
                boost::system::error_code ec;
                auto results = res.resolve(name, "", ec);
                if (!ec)
                    for (const auto& e : results) {
                        auto a = e.endpoint().address();
                        if (a.is_v4() && v4.empty()) v4 = a.to_string();
                        if (a.is_v6() && v6.empty()) v6 = a.to_string();
                    }
            } catch (const std::exception&) {
            }
            std::lock_guard<std::mutex> l(sh->m);
            sh->v4 = v4;
            sh->v6 = v6;
            sh->done = true;
            sh->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return "";
    }
    std::unique_lock<std::mutex> l(sh->m);
    // The predicate covers a thread that finished before the wait began. On a timeout the thread
    // is left running and its result is dropped.
    if (!sh->cv.wait_for(l, kLimit, [&] { return sh->done; })) return "";
    return sh->v4.empty() ? sh->v6 : sh->v4;
}

// Writes a name as labels with a length byte each, closed by a zero byte: "ab.c" becomes 2 a b 1 c
// 0. A label is held to 63 bytes because a larger length would reach into the two top bits, which
// mark compression pointers.
void putName(std::vector<uint8_t>& q, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        size_t len = std::min<size_t>(end - start, 63);
        q.push_back(uint8_t(len));
        q.insert(q.end(), name.begin() + long(start), name.begin() + long(start + len));
        start = end + 1;
    }
    q.push_back(0);
}

std::vector<uint8_t> query(uint16_t id, const std::string& name, uint16_t type) {
    // The header holds the id, the recursion-desired flag and a count of one question; the
    // question ends with the type and the Internet class.
    std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    putName(q, name);
    q.insert(q.end(), {uint8_t(type >> 8), uint8_t(type), 0, 1});
    return q;
}

// Moves past a name, compressed or not; false when it runs past the end.
bool skipName(const std::vector<uint8_t>& p, size_t& i) {
    while (i < p.size()) {
        uint8_t len = p[i];
        // A pointer takes two bytes and ends the name. It is not followed, so pointers that form a
        // loop cannot hold up the walk.
        if ((len & 0xC0) == 0xC0) {
            i += 2;
            return i <= p.size();
        }
        i += 1 + len;
        if (len == 0) return i <= p.size();
    }
    return false;
}

// The first address of the wanted type in an answer.
std::string answerAddr(const std::vector<uint8_t>& p, uint16_t id, uint16_t type) {
    if (p.size() < 12 || p[0] != uint8_t(id >> 8) || p[1] != uint8_t(id) || (p[3] & 0x0F))
        return "";
    size_t qd = size_t(p[4]) << 8 | p[5], an = size_t(p[6]) << 8 | p[7];
    size_t i = 12;
    for (size_t k = 0; k < qd; k++) {
        if (!skipName(p, i)) return "";
        // Past the type and class of the question. i may now lie beyond the end; the next skipName
        // then returns false.
        i += 4;
    }
    for (size_t k = 0; k < an; k++) {
        // Type, class, time to live and data length make up the 10 bytes after the name. Records
        // of other types, such as a CNAME ahead of the address, are stepped over by their length.
        if (!skipName(p, i) || i + 10 > p.size()) return "";
        uint16_t t = uint16_t(p[i] << 8 | p[i + 1]);
        size_t len = size_t(p[i + 8]) << 8 | p[i + 9];
        i += 10;
        if (i + len > p.size()) return "";
        if (t == type && type == 1 && len == 4) {
            asio::ip::address_v4::bytes_type b;
            std::copy(p.begin() + long(i), p.begin() + long(i + 4), b.begin());
            return asio::ip::address_v4(b).to_string();
        }
        if (t == type && type == 28 && len == 16) {
            asio::ip::address_v6::bytes_type b;
            std::copy(p.begin() + long(i), p.begin() + long(i + 16), b.begin());
            return asio::ip::address_v6(b).to_string();
        }
        i += len;
    }
    return "";
}

std::string serverLookup(const std::string& name, const std::string& server) {
    try {
        asio::io_context io;
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(server, ec);
        if (ec) return "";
        udp::endpoint to(addr, 53);
        udp::socket sock(io);
        sock.open(to.protocol());
        auto deadline = std::chrono::steady_clock::now() + kLimit;
        std::mt19937 gen{std::random_device{}()};
        std::string v6;
        for (uint16_t type : {uint16_t(1), uint16_t(28)}) {
            const uint16_t id = uint16_t(gen());
            sock.send_to(asio::buffer(query(id, name, type)), to);
            std::string got;
            bool answered = false;
            while (!answered) {
                std::vector<uint8_t> buf(1500);
                udp::endpoint from;
                sock.async_receive_from(asio::buffer(buf), from,
                                        [&](const boost::system::error_code& e, size_t n) {
                                            if (e || from != to) return;
                                            buf.resize(n);
                                            if (buf.size() >= 2 && buf[0] == uint8_t(id >> 8) &&
                                                buf[1] == uint8_t(id)) {
                                                answered = true;
                                                got = answerAddr(buf, id, type);
                                            }
                                        });
                // The context stops once its only handler has run; without restart the next
                // run_until would return at once.
                io.restart();
                io.run_until(deadline);
                if (!io.stopped()) {
                    // The pending receive refers to buf, from and got, so it is cancelled and run
                    // to completion before they go out of scope. v6 is still empty here, since
                    // only the last question sets it.
                    sock.cancel();
                    io.run();
                    return v6;
                }
            }
            if (type == 1 && !got.empty()) return got;
            if (type == 28) v6 = got;
        }
        return v6;
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

std::string lookupHost(const std::string& name, const std::string& server) {
    if (!allowRealNetwork.load() || name.empty()) return "";
    return server.empty() ? systemLookup(name) : serverLookup(name, server);
}

}  // namespace nelvar
