// The interface's receive path against the manager's once-a-second update, in the process
// the thread sanitizer watches (these tests also run with the core's under it).
#include <atomic>
#include <thread>

#include "wireguard/engine_fixture.h"

namespace nelvar::testing {
namespace {

TEST_F(WgEngine, InnerPacketsAreCheckedWhileThePeersAreUpdated) {
    handshake();
    const wgPeerCfg wide = entry(a, "10.99.0.0/16", true), narrow = entry(a, "10.99.0.0/24", true);
    std::atomic<bool> stop{false};
    std::thread manager([&] {
        for (int i = 0; !stop.load(); i++) peerWith(b, {i % 2 ? wide : narrow});
    });
    for (int i = 0; i < 400; i++) {
        a.ifc->sendIP(ipv4("10.99.0.1", "10.99.0.2"));
        deliver(a, b);
    }
    stop = true;
    manager.join();
    EXPECT_EQ(b.stack->got.size(), 400u) << "both lists allow the sender";
}

}  // namespace
}  // namespace nelvar::testing
