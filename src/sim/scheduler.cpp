// The scheduler: start-up entries on the third step of a boot, periodic entries at
// multiples of their interval counted from the boot, each run queued as a script job.
#include <chrono>

#include "core/access.h"
#include "core/clock.h"
#include "core/router.h"
#include "core/values.h"
#include "sim/rows.h"
#include "sim/sim.h"

namespace nelvar {

void Sim::scheduler() {
    Router& R = *r;
    for (const ItemP& row : simrows::list(R, "/system/scheduler")) {
        Item& e = *row;
        if (e.B("disabled")) continue;
        int64_t ns = 0;
        const int64_t every = parseDur(e.get("interval"), ns) ? ns / 1000000000 : 0;

        bool run = false;
        if (e.get("start-time") == "startup" && e.get("_ran").empty() && tick == 3) {
            e["_ran"] = "1";
            run = true;
        }
        if (every > 0) {
            if (tick > 3 && tick % every == 0) run = true;
            e["next-run"] = fmtStamp(R.now() + std::chrono::seconds(every - tick % every));
        }
        if (!run) continue;

        addInt(e, "run-count", 1);
        scriptJob job{e.get("on-event"), scheduledIdentity(R, e), "", e.get("owner")};
        if (job.by.empty()) job.by = "admin";
        if (ItemP script = R.byName("/system/script", trimSpace(e.get("on-event")))) {
            addInt(*script, "run-count", 1);
            (*script)["last-started"] = fmtStamp(R.now());
            job.src = script->get("source");
            job.name = script->get("name");
        }
        pending.push_back(std::move(job));
    }
}

}  // namespace nelvar
