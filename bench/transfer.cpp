// Times the configuration script on a large configuration: a factory rb4011 with 5,000 more
// items (firewall rules, address-list entries, hotspot users and simple queues), exported,
// imported into a fresh router as a merge, and imported again with a restart.
#include "config/transfer.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "app/init.h"
#include "core/models.h"
#include "core/router.h"
#include "timing.h"

using namespace nelvar;

namespace {

// The mutex belongs to the router on the heap, so the lock stays valid while the pointer is moved
// out to the caller, and it is released just after that. No simulation is attached.
std::unique_ptr<Router> freshRouter() {
    auto r = std::make_unique<Router>();
    r->model = *lookupModel("rb4011");
    r->Ver = "7.18.2 (stable)";
    std::lock_guard<std::mutex> l(r->mu);
    r->factoryDefaultsMode("", true);
    r->state = "running";
    return r;
}

}  // namespace

int main() {
    initProcess();
    auto r = freshRouter();
    Ctx ctx = Ctx::forUser("admin", "api");
    // Each round adds one item of each of four kinds, which makes 5000.
    const int each = 1250;
    int failed = 0;
    for (int i = 0; i < each; i++) {
        const std::string n = std::to_string(i);
        // Gives every round a /24 of its own: i = 1249 becomes 10.4.249, from which the rule, the
        // list entry and the queue take their addresses. The rule's interface cycles through
        // ether2 to ether10, since i % 9 runs from 0 to 8.
        const std::string net = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        failed += !r->Exec("/ip/firewall/filter/add",
                           {{"chain", "forward"},
                            {"action", "drop"},
                            {"src-address", net + ".0/24"},
                            {"protocol", "tcp"},
                            {"dst-port", std::to_string(1000 + i)},
                            {"in-interface", "ether" + std::to_string(2 + i % 9)},
                            {"comment", "rule " + n}},
                           {}, ctx)
                       .ok();
        failed += !r->Exec("/ip/firewall/address-list/add",
                           {{"list", "blocked"}, {"address", net + ".7"}}, {}, ctx)
                       .ok();
        failed += !r->Exec("/ip/hotspot/user/add",
                           {{"name", "guest" + n}, {"password", "pw" + n}, {"profile", "1-hour"}},
                           {}, ctx)
                       .ok();
        failed += !r->Exec("/queue/simple/add",
                           {{"name", "q" + n}, {"target", net + ".9/32"}, {"max-limit", "2M/2M"}},
                           {}, ctx)
                       .ok();
    }
    // Failed adds are reported but do not stop the run; the later figures then describe a smaller
    // configuration.
    if (failed) std::printf("%d adds failed\n", failed);

    std::string script;
    int lines = 0;
    // exportScript runs with the router's mutex held, so taking the lock is part of the figure.
    // The script is moved out, not copied, to keep a copy of the large text out of the time.
    double exportMs = millis([&] {
        std::lock_guard<std::mutex> l(r->mu);
        ExportResult res = exportScript(*r, {.Sensitive = true, .Wrap = true});
        script = std::move(res.Script);
        lines = res.Lines;
    });
    std::printf("export of %d command lines (%zu bytes): %.1f ms\n", lines, script.size(),
                exportMs);

    auto target = freshRouter();
    // Declared outside the timed lambda so that the counts outlive it for the printout.
    ImportReport merge;
    double mergeMs =
        millis([&] { merge = importScript(*target, script, {}, Identity{"admin"}, false); });
    std::printf("import as a merge into a fresh router: %.1f ms (%d commands, %d errors)\n",
                mergeMs, merge.Commands, merge.Err);

    ImportReport replace;
    // Goes into the same target, which already holds what the merge left there, so this import
    // does not start from a fresh router as the first one did.
    double replaceMs =
        millis([&] { replace = applyImport(*target, script, {}, Identity{"admin"}, true, ""); });
    std::printf("import with a restart: %.1f ms (%d commands, %d errors)\n", replaceMs,
                replace.Commands, replace.Err);

    ScriptInfo info;
    // Runs last, against the target as the second import left it, and holds its mutex, which the
    // two import calls above are made without.
    double analyzeMs = millis([&] {
        std::lock_guard<std::mutex> l(target->mu);
        info = analyzeScript(*target, script);
    });
    std::printf("analysis: %.1f ms (%d commands, %zu menus)\n", analyzeMs, info.Commands,
                info.Menus.size());
    return 0;
}
