// A router with the default configuration of a model, just booted, with its simulation;
// stepped and inspected directly, or driven through Exec as an API client drives it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/factory_router.h"
#include "core/router.h"
#include "core/schema.h"
#include "sim/sim.h"

namespace nelvar {

class SimRouter : public ::testing::Test {
  protected:
    explicit SimRouter(const std::string& model = "rb4011") : owner(factoryRouter(model, true)) {
        r.sim = newSim(r);
        r.clearDynamic();
        r.state = "running";
    }

    Sim& sim() { return *r.sim; }

    // The steps of the 1 s loop, with the lock held as the loop holds it.
    void step(int n = 1) {
        for (int i = 0; i < n; i++) {
            std::lock_guard<std::mutex> l(r.mu);
            r.sim->step();
        }
    }

    // A command as an API client gives it; takes the lock itself.
    Out call(const std::string& path, Args args = {}, bool internal = false) {
        Ctx ctx = Ctx::forUser("admin", "api");
        ctx.Internal = internal;
        rows.clear();
        return r.Exec(path, std::move(args), {}, ctx,
                      [this](const Item& it) { rows.push_back(it); });
    }

    // The message of a failure, "" for success.
    static std::string msg(const Err& e) { return e ? e->Msg : ""; }
    static std::string msg(const Out& o) { return msg(o.err); }

    // An internal add straight into the store.
    ItemP put(const std::string& menu, const Args& args) {
        auto added = r.addItem(*menuAt(menu), args, true);
        EXPECT_FALSE(added.err) << menu << ": " << (added.err ? added.err->Msg : "");
        return added.item;
    }
    std::vector<ItemP> list(const std::string& menu) { return r.itemsOf(*menuAt(menu)); }
    ItemP iface(const std::string& name) { return r.byName("/interface", name); }
    ItemP port(const std::string& name) { return sim().portOf(name); }

    // A client added as a user adds one.
    ItemP client(const std::string& name, const std::string& kind, const std::string& where) {
        return put("/sim/client", {{"name", name}, {"kind", kind}, {"interface", where}});
    }

    // Log lines ("topics message") written since mark() was last called.
    void mark() { logMark = r.T["/log"].Items.size(); }
    std::vector<std::string> newLog() {
        std::vector<std::string> out;
        auto& items = r.T["/log"].Items;
        for (size_t i = logMark; i < items.size(); i++)
            out.push_back(items[i]->get("topics") + " " + items[i]->get("message"));
        return out;
    }

    std::unique_ptr<Router> owner;
    Router& r = *owner;
    std::vector<Item> rows;
    size_t logMark = 0;
};

}  // namespace nelvar
