#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform.h"
#include "core/router.h"
#include "core/services.h"

namespace nelvar {

namespace {

// Connections taken from one listener before the others get their turn.
constexpr int kAcceptBatch = 16;

}  // namespace

bool Services::startAccepting() {
    if (accepting_) {
        wakeAccept();
        return true;
    }
    accepting_ = r.spawn([self = shared_from_this()] { self->acceptAll(); });
    return accepting_;
}

void Services::wakeAccept() {
    if (wake_[1] < 0) return;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
}

void Services::acceptAll() {
    nameTask("listen");
    using Open = std::pair<std::string, std::shared_ptr<Listener>>;
    bool backOff = false;
    for (;;) {
        std::vector<Open> open;
        {
            std::lock_guard<std::mutex> l(mu);
            if (!closed_.load())
                for (const auto& [name, st] : s)
                    if (st.ln && !st.ln->closed()) open.emplace_back(name, st.ln);
            // The next start finds no task and starts one.
            if (open.empty()) {
                accepting_ = false;
                return;
            }
        }
        std::vector<pollfd> p{{wake_[0], POLLIN, 0}};
        // After the system ran out of descriptors or memory the listeners stay ready: they
        // are left alone for a while rather than spun on.
        for (const Open& o : open) p.push_back({backOff ? -1 : o.second->waitFD(), POLLIN, 0});
        const int limit = backOff ? 100 : wake_[0] < 0 ? 200 : -1;
        backOff = false;
        if (::poll(p.data(), p.size(), limit) < 0) {
            backOff = errno != EINTR;
            continue;
        }
        if (p[0].revents) {
            char buf[64];
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        for (size_t i = 0; i < open.size(); i++) {
            if (!p[i + 1].revents) continue;
            for (int n = 0; n < kAcceptBatch; n++) {
                std::string peer, local;
                bool starved = false;
                int fd = open[i].second->tryAccept(&peer, &local, &starved);
                if (fd < 0) {
                    backOff = backOff || starved;
                    break;
                }
                adopt(open[i].first, fd, peer, local, false);
            }
        }
    }
}

}  // namespace nelvar
