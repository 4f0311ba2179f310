#include "core/power.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/access.h"
#include "core/command_args.h"
#include "core/console.h"
#include "core/engine.h"
#include "core/hooks.h"
#include "core/job.h"
#include "core/loops.h"
#include "core/models.h"
#include "core/router.h"
#include "core/values.h"
#include "core/version.h"

namespace nelvar {

namespace {

using namespace std::chrono_literals;

// Kept besides /ip/service by a reset that changes the model and keeps the users.
const std::vector<std::string> keepUsersStores = {
    "/ip/hotspot/user",
    "/ip/hotspot/user/profile",
    "/ppp/secret",
    "/ppp/profile",
    "/user",
    "/user/group",
    "/system/identity",
    "/system/note",
    "/system/script",
    "/system/scheduler",
    "/radius",
    "/file",
    "/ip/hotspot/walled-garden",
    "/ip/hotspot/walled-garden/ip",
    "/ip/hotspot/ip-binding",
    "/sim/settings",
    "/certificate",
    "/snmp",
    "/snmp/community",
};

const char* requestMessage(const std::string& action) {
    if (action == "shutdown") return "system shutdown requested";
    if (action == "reset") return "configuration reset requested";
    return "system reboot requested";
}

SpecialCommand later(std::string path, std::string action) {
    return [path, action](Router& r, Ctx&, Args& args, const Emit&) -> Out {
        if (Err e = unsupportedArgs(path, args)) return *e;
        powerCycleLater(r, action);
        return Out("");
    };
}

Out powerOn(Router& r, Ctx&, Args& args, const Emit&) {
    if (Err e = unsupportedArgs("/sim/power-on", args)) return *e;
    int64_t secs;
    {
        std::lock_guard<std::mutex> l(r.mu);
        if (r.stopping) return trap("router is not running");
        if (r.state != "off") return trap("router is already powered on");
        r.state = "booting";
        secs = r.bootSeconds();
    }
    r.scheduleBoot(secs);
    return Out("");
}

// The switch happens in the reset that follows, so that the new model's factory
// configuration is built the same way as any other reset builds it.
Out changeModel(Router& r, Ctx&, Args& args, const Emit&) {
    if (Err e = unsupportedArgs("/sim/change-model", args)) return *e;
    const std::string given = firstNonEmpty({argText(args, "model"), argText(args, "key")});
    bool keep = true;
    if (auto k = args.find("keep-users"); k != args.end()) {
        std::string b;
        keep = normBool(k->second, b) && b == "true";
    }
    const Model* m = lookupModel(given);
    if (!m) return trap("unknown model %s - see /sim models print", quoteText(given).c_str());
    {
        std::lock_guard<std::mutex> l(r.mu);
        if (r.state != "running") return trap("router is not running");
        r.pendingModel = m->Key;
        r.pendingKeep = keep;
    }
    powerCycleLater(r, "reset");
    return Out(m->Key);
}

}  // namespace

void powerCycleLater(Router& r, const std::string& action, std::chrono::milliseconds delay) {
    r.spawn([&r, action, delay] {
        if (!r.quit->waitFor(delay)) r.powerCycle(action);
    });
}

namespace {

// The admin row when it holds every right: only its sessions ride a reset. Whoever else has
// the name (a read user named admin, the admin demoted) would become the factory's full admin
// without knowing its password. The caller holds the router lock.
ItemP fullAdmin(Router& r) {
    ItemP admin = r.byName("/user", "admin");
    return admin && (userRights(r, "admin") & allRights) == allRights ? admin : nullptr;
}

// A reset ends every session but the full admin's, also where it keeps the users: each other
// row is made anew, so that no session that logged in as the old one stands.
void renewUsers(Router& r) {
    auto t = r.T.find("/user");
    if (t == r.T.end()) return;
    const ItemP keep = fullAdmin(r);
    std::vector<ItemP> items;
    for (const ItemP& it : t->second.Items) {
        if (it == keep) {
            items.push_back(it);
            continue;
        }
        auto fresh = std::make_shared<Item>();
        static_cast<std::map<std::string, std::string>&>(*fresh) = *it;
        items.push_back(std::move(fresh));
    }
    t->second.assign(std::move(items));
}

// The full admin row that was takes the values of the factory's admin and its place, so that
// the browser console of admin rides through a reset as it expects: whoever logs in then logs
// in as that admin anyway, with the factory's password.
void carryAdmin(Router& r, const ItemP& was) {
    ItemP made = r.byName("/user", "admin");
    if (!was || !made || made == was) return;
    static_cast<std::map<std::string, std::string>&>(*was) = *made;
    was->shared.reset();
    Table& users = r.table("/user");
    std::vector<ItemP> items = users.Items;
    std::replace(items.begin(), items.end(), made, was);
    users.assign(std::move(items));
}

}  // namespace

void factoryKeeping(Router& r, const std::string& password, bool withDefaults,
                    const std::vector<std::string>& keep, bool dropDynamic) {
    const ItemP admin = fullAdmin(r);
    std::vector<std::pair<std::string, Table>> kept;
    for (const auto& store : keep) {
        auto t = r.T.find(store);
        if (t == r.T.end()) continue;
        Table copy;
        copy.Next = t->second.Next;
        for (const auto& it : t->second.Items)
            if (!dropDynamic || !it->B("dynamic")) copy.add(it);
        kept.emplace_back(store, std::move(copy));
    }
    r.factoryDefaultsMode(password, withDefaults);
    for (auto& [store, table] : kept) r.T[store] = std::move(table);
    carryAdmin(r, admin);
    r.syncSimPorts();
    r.usersChanged();
}

void registerPowerCommands() {
    specialCommands["/system/reboot"] = later("/system/reboot", "reboot");
    specialCommands["/system/shutdown"] = later("/system/shutdown", "shutdown");
    specialCommands["/system/reset-configuration"] = later("/system/reset-configuration", "reset");
    specialCommands["/sim/factory-defaults"] = later("/sim/factory-defaults", "reset");
    specialCommands["/sim/power-on"] = powerOn;
    specialCommands["/sim/change-model"] = changeModel;
}

int64_t Router::bootSeconds() {
    int64_t ns = 0;
    ItemP s = single("/sim/settings");
    if (!s || !parseDur(s->get("boot-time"), ns)) return 0;
    return ns / 1000000000;
}

void Router::scheduleBoot(int64_t secs) {
    spawn([this, secs] {
        auto wait = std::chrono::seconds(std::max<int64_t>(secs, 1));
        // A router that stops meanwhile stays off.
        if (quit->waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(wait))) return;
        finishBoot();
    });
}

void Router::powerCycle(const std::string& action) {
    std::vector<std::function<void()>> kicks;
    {
        std::lock_guard<std::mutex> l(mu);
        if (state != "running") return;
        log("system,info", requestMessage(action));
        state = action == "shutdown" ? "off" : "booting";
        for (auto& [id, job] : jobs) job->stop();
        T["/system/script/job"].clear();
        {
            std::lock_guard<std::mutex> g(gmu);
            globals.clear();
            globalHands.clear();
        }
        epoch++;
        markDirty();
        kicks = kickCopies();
    }
    save();
    for (auto& kick : kicks) {
        try {
            kick();
        } catch (const std::exception& e) {
            conWrite(fmt::format("  ! kick error: {}\n", e.what()));
        }
    }
    int64_t secs;
    {
        std::lock_guard<std::mutex> l(mu);
        if (action == "reset") {
            std::vector<std::string> keep = {"/ip/service"};
            if (!pendingModel.empty() && pendingKeep)
                keep.insert(keep.end(), keepUsersStores.begin(), keepUsersStores.end());
            if (!pendingModel.empty()) {
                if (const Model* m = lookupModel(pendingModel)) {
                    std::string serial = model.Serial;
                    model = *m;
                    model.Serial = serial;
                    log("system,info", "router model changed");
                }
                pendingModel.clear();
            }
            renewUsers(*this);
            factoryKeeping(*this, Opt.Password, true, keep, true);
            syncServices();
        }
        clearDynamic();
        secs = bootSeconds();
    }
    if (action != "shutdown") scheduleBoot(secs);
}

void Router::finishBoot() {
    std::lock_guard<std::mutex> l(mu);
    if (quit->closed() || stopping) return;
    state = "running";
    boot = Clock::now();
    log("system,info", "router rebooted");
    log("system,info", "%s simulating RouterOS %s on %s", kAppName, Ver, model.Board);
    log("interface,info", "all interfaces initialised");
    guardedStep(*this);
}

}  // namespace nelvar
