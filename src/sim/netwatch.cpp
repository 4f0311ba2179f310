// Netwatch: each host probed at its interval, its status kept in its row, a log line and
// the up or down script on every change.
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/router.h"
#include "core/values.h"
#include "script/ros_addr.h"
#include "script/ros_resolve.h"
#include "sim/rows.h"
#include "sim/sim.h"

namespace nelvar {

// Host names resolved in tasks of their own: a slow resolver must never hold up the step,
// which runs under the router lock. The step asks for a name and gets the last answer.
class hostLookups : public std::enable_shared_from_this<hostLookups> {
  public:
    struct answer {
        bool answered = false;  // a look-up of the name has ended at least once
        std::string addr;       // the last address found, "" when none was
    };

    // The last answer for the name; starts a new look-up unless one is on its way.
    answer ask(const std::string& name) {
        std::lock_guard<std::mutex> l(mu_);
        entry& e = names_[name];
        // However many names the entries hold, only a few look-ups wait at one time; the
        // others are asked for again at their next probe.
        if (!e.busy && busy_ < kMaxLookups) {
            e.busy = true;
            busy_++;
            try {
                std::thread([self = shared_from_this(), name] { self->resolve(name); }).detach();
            } catch (const std::system_error&) {
                e.busy = false;
                busy_--;
            }
        }
        return {e.answered, e.addr};
    }

  private:
    struct entry {
        std::string addr;
        bool answered = false;
        bool busy = false;
    };

    void resolve(const std::string& name) {
        std::string addr = lookupHost(name, "");
        std::lock_guard<std::mutex> l(mu_);
        entry& e = names_[name];
        e.busy = false;
        busy_--;
        e.answered = true;
        if (!addr.empty()) e.addr = addr;
    }

    static constexpr int kMaxLookups = 8;
    std::mutex mu_;
    std::map<std::string, entry> names_;
    int busy_ = 0;
};

void Sim::netwatch() {
    Router& R = *r;
    for (const ItemP& row : simrows::list(R, "/tool/netwatch")) {
        Item& w = *row;
        if (w.B("disabled")) {
            w["status"] = "unknown";
            continue;
        }
        int64_t ns = 0, every = 10;
        if (parseDur(w.get("interval"), ns) && ns / 1000000000 >= 1) every = ns / 1000000000;
        if (tick % every != 0 && w.get("status") != "unknown") continue;

        std::string target = w.get("host");
        IPAddr ip;
        if (!parseIP(target, ip)) {
            if (!names) names = std::make_shared<hostLookups>();
            hostLookups::answer found = names->ask(target);
            // Probing the name itself before its first answer would report a host that may
            // well be up as down; an unknown status asks again at the next step.
            if (!found.answered) continue;
            if (!found.addr.empty()) target = found.addr;
        }
        const std::string now = reach(target).ok ? "up" : "down";
        if (now == w.get("status")) continue;
        w["status"] = now;
        w["since"] = fmtStamp(R.now());
        R.log("netwatch,info", "event %s [ type: %s, host: %s ]", now, w.get("type"),
              w.get("host"));
        const std::string& script = w.get(now + "-script");
        if (!script.empty()) pending.push_back({script, Identity{"admin"}, "netwatch"});
    }
}

}  // namespace nelvar
