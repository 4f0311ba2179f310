/*
 * Accepts loopback connections on one thread and runs a handler thread for each; teardown closes
 * the listener, joins the accept thread, kicks open sessions and joins the handlers.
 */
#include "proto/test_service.h"

#include "core/net.h"
#include "core/net_fixture.h"
#include "core/router.h"

namespace nelvar {

TestService::TestService(Router& r, Handler h) : r_(r) {
    std::string err;
    port_ = testing::freePorts(1);
    ln_ = Listener::open("127.0.0.1", port_, err);
    addr_ = "127.0.0.1:" + std::to_string(port_);
    accept_ = std::thread([this, h = std::move(h)] {
        for (;;) {
            std::string peer;
            int fd = ln_ ? ln_->accept(&peer) : -1;
            if (fd < 0) return;
            std::lock_guard<std::mutex> l(m_);
            conns_.emplace_back([h, fd, peer] { h(fd, peer); });
        }
    });
}

TestService::~TestService() {
    if (ln_) ln_->close();
    accept_.join();
    // The callbacks are copied under the router's lock but called after its release, so one that
    // takes the same lock cannot deadlock.
    std::vector<std::function<void()>> kicks;
    {
        std::lock_guard<std::mutex> l(r_.mu);
        for (auto& [id, cb] : r_.kickers) kicks.push_back(cb);
    }
    for (auto& k : kicks) k();
    for (auto& t : conns_) t.join();
}

}  // namespace nelvar
