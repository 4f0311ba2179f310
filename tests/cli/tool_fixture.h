// A running router with its network up, whose long-running tool commands are given as a
// management path gives them and can be stopped as a key or a cancelled request stops them.
#pragma once

#include <memory>
#include <string>

#include "sim/sim_fixture.h"

namespace nelvar {

class ToolRouter : public SimRouter {
  protected:
    ToolRouter() { step(); }  // cabled ports run, the uplink is up

    // Items land in rows; stopAfter > 0 closes the done signal once that many arrived.
    Out tool(const std::string& path, Args args, const std::string& via = "api",
             bool interactive = false, size_t stopAfter = 0) {
        Ctx ctx = Ctx::forUser("admin", via);
        ctx.Interactive = interactive;
        ctx.done = std::make_shared<Done>();
        rows.clear();
        return r.Exec(path, std::move(args), {}, ctx, [&](const Item& it) {
            rows.push_back(it);
            if (stopAfter && rows.size() >= stopAfter) ctx.done->close();
        });
    }
};

}  // namespace nelvar
