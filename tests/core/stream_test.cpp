// A plain stream's read waits for data, keeps its deadline and ends when another thread shuts
// the stream down, whichever way it waits.
#include "core/stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace nelvar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = std::make_unique<SockStream>(fds[0]);
        peer = fds[1];
    }
    ~Pair() { ::close(peer); }
    std::unique_ptr<SockStream> ours;
    int peer;
};

TEST(SockStreamRead, DataThatComesWhileItWaitsIsRead) {
    Pair p;
    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(::write(p.peer, "abc", 3), 3);
    });
    char buf[8];
    std::string err;
    EXPECT_EQ(p.ours->read(buf, sizeof buf, after(10s), err), 3) << err;
    EXPECT_EQ(std::string(buf, 3), "abc");
    writer.join();
}

TEST(SockStreamRead, KeepsEachDeadlineAfterALongerOne) {
    Pair p;
    char buf[8];
    std::string err;
    // The first read waits under a far deadline; the next ones must not wait as long.
    ASSERT_EQ(::write(p.peer, "x", 1), 1);
    ASSERT_EQ(p.ours->read(buf, sizeof buf, after(30min), err), 1) << err;
    for (auto limit : {300ms, 40ms}) {
        auto t0 = Clock::now();
        EXPECT_EQ(p.ours->read(buf, sizeof buf, after(limit), err), -1);
        auto took = Clock::now() - t0;
        EXPECT_EQ(err, "i/o timeout");
        EXPECT_GE(took, limit);
        EXPECT_LT(took, limit + 5s);  // far below the first deadline, whatever the machine's load
    }
}

TEST(SockStreamRead, AShutdownEndsAWaitingRead) {
    for (Deadline dl : {noDeadline, after(30min)}) {
        Pair p;
        std::thread kicker([&] {
            std::this_thread::sleep_for(50ms);
            p.ours->shutdown();
        });
        char buf[8];
        std::string err;
        auto t0 = Clock::now();
        EXPECT_EQ(p.ours->read(buf, sizeof buf, dl, err), -1);
        EXPECT_EQ(err, "connection closed");
        EXPECT_LT(Clock::now() - t0, 5s);
        kicker.join();
    }
}

TEST(SockStreamRead, ThePeersEndIsTheEndOfTheStream) {
    Pair p;
    ::shutdown(p.peer, SHUT_WR);
    char buf[8];
    std::string err;
    EXPECT_EQ(p.ours->read(buf, sizeof buf, after(10s), err), 0) << err;
}

}  // namespace
}  // namespace nelvar
