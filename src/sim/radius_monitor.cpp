// /radius/monitor: the statistics of RADIUS servers, once or every second.
#include "core/engine.h"
#include "core/hooks.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/timing.h"
#include "sim/radius.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

// The references are resolved anew in every round, so a row that can no longer be found is handled
// by targets rather than through a stale pointer. Without "once" the loop ends only on an error or
// when the sleep is cut short.
Out radiusMonitor(Router& r, Ctx& ctx, Args& args, const Emit& emit) {
    const std::string refs = firstNonEmpty({argText(args, "numbers"), argText(args, ".id")});
    if (refs.empty()) return trap("missing value(s) of argument(s) numbers");
    const bool once = args.count("once") > 0;
    const Menu& menu = *menuAt("/radius");
    for (;;) {
        // The statistics are copied under the lock and emitted after it is released, so slow
        // output does not hold up the router.
        std::vector<Item> items;
        {
            std::lock_guard<std::mutex> l(r.mu);
            if (r.state != "running") return trap("router is not running");
            std::vector<ItemP> servers;
            if (Err e = r.targets(menu, refs, servers)) return e;
            for (const ItemP& s : servers)
                items.push_back(r.sim ? r.sim->rad->monitorItem(s->get(".id"))
                                      : radiusClient().monitorItem(s->get(".id")));
        }
        for (const Item& it : items) emit(it);
        if (once) return Out("");
        if (!sleepOrDone(ctx, std::chrono::seconds(1))) return interrupted();
    }
}

}  // namespace

void registerRadiusMonitor() { specialCommands["/radius/monitor"] = radiusMonitor; }

}  // namespace nelvar
