// Figures of the configuration store: bulk adds, lookups, a rename and a bulk removal over a
// large table.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/init.h"
#include "core/router.h"

using namespace nelvar;

namespace {

// The clock is steady, so a change of the system time cannot bend a figure, and the double
// duration keeps fractions: a quarter of a millisecond reads 0.25, not 0.
double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    initProcess();
    Router r;
    const Menu& ethernet = *menuAt("/interface/ethernet");
    for (int i = 1; i <= 8; i++) {
        std::string n = "ether" + std::to_string(i);
        r.addItem(ethernet, {{"name", n}, {"default-name", n}}, true);
    }

    const int rules = 10000;
    const Menu& filter = *menuAt("/ip/firewall/filter");
    std::vector<Args> lines;
    for (int i = 0; i < rules; i++)
        lines.push_back({{"chain", "forward"},
                         {"action", "drop"},
                         {"src-address", "10.0." + std::to_string(i % 250) + ".0/24"},
                         {"in-interface", "ether2"},
                         {"dst-port", std::to_string(1000 + i)},
                         {"protocol", "tcp"}});
    // The first run pays for fresh memory from the system; the second reuses freed memory.
    for (const char* run : {"fresh memory", "reused memory"}) {
        // Declared inside the loop so that each run starts from an empty table. It is destroyed at
        // the end of the run, after the figure is printed, so the teardown is not timed.
        Router scratch;
        auto t0 = std::chrono::steady_clock::now();
        for (const auto& args : lines) {
            if (auto [it, err] = scratch.addItem(filter, args, false); err) {
                std::fprintf(stderr, "add failed: %s\n", err->Msg.c_str());
                return 1;
            }
        }
        std::printf("add %d firewall rules (%s): %.1f ms\n", rules, run, msSince(t0));
    }
    // Fills the router that the later figures use; untimed, as the runs above already gave the
    // price of adding.
    for (const auto& args : lines) r.addItem(filter, args, false);
    // The last item is the worst case for a lookup that walks the table from the front.
    std::string lastID = r.T["/ip/firewall/filter"].Items.back()->get(".id");

    auto t0 = std::chrono::steady_clock::now();
    ItemP last = r.findRef(filter, lastID);
    std::printf("findRef by id at the end of %d rules: %.3f ms (%s)\n", rules, msSince(t0),
                last ? "found" : "missing");

    t0 = std::chrono::steady_clock::now();
    // Every rule names ether2 as its in-interface, so this one change touches a name that all
    // 10000 use. The byName lookup falls within the timed span.
    r.setItem(ethernet, r.byName("/interface", "ether2"), {{"name", "wan"}}, false);
    std::printf("rename an interface referenced by %d rules: %.1f ms\n", rules, msSince(t0));

    // Every rule in one remove command, by id, as a client that printed them would give it.
    std::string ids;
    // The list is built before the clock starts, and the comma goes before each id except the
    // first.
    for (const auto& it : r.T["/ip/firewall/filter"].Items)
        ids += (ids.empty() ? "" : ",") + it->get(".id");
    Ctx ctx = Ctx::program("api");
    r.state = "running";
    t0 = std::chrono::steady_clock::now();
    Out removed = r.Exec("/ip/firewall/filter/remove", {{"numbers", ids}}, {}, ctx);
    std::printf("remove %d firewall rules in one command: %.1f ms (%s, %zu left)\n", rules,
                msSince(t0), removed.ok() ? "ok" : removed.err->Msg.c_str(),
                r.T["/ip/firewall/filter"].Items.size());

    const int users = 2000;
    const Menu& secrets = *menuAt("/ppp/secret");
    // Unlike the rules, whose arguments were prepared beforehand, these are built inside the timed
    // span.
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < users; i++)
        r.addItem(secrets, {{"name", "user" + std::to_string(i)}, {"password", "x"}}, false);
    std::printf("add %d uniquely named secrets: %.1f ms\n", users, msSince(t0));
    return 0;
}
