// Times the console's print layouts on a large table: 10,000 firewall filter rules printed
// in every list form into a memory buffer, the way a console line runs them.
#include "cli/cli.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "app/init.h"
#include "core/router.h"
#include "timing.h"

using namespace nelvar;

int main() {
    initProcess();
    Router r;
    r.state = "running";
    const int n = 10000;
    {
        std::lock_guard<std::mutex> l(r.mu);
        const Menu& filter = *menuAt("/ip/firewall/filter");
        for (int i = 0; i < n; i++) {
            Args a = {{"chain", i % 3 ? "forward" : "input"},
                      {"action", i % 7 ? "accept" : "drop"},
                      {"src-address",
                       "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24"},
                      {"dst-port", std::to_string(1000 + i % 100)},
                      {"protocol", "tcp"}};
            if (i % 10 == 0) a["comment"] = "rule " + std::to_string(i);
            if (i % 13 == 0) a["disabled"] = "true";
            r.addItem(filter, a, true);
        }
    }

    std::string buf;
    CLI cli(r);
    cli.who = Identity{"admin"};
    cli.via = "telnet";
    cli.out = [&buf](std::string_view s) { buf.append(s); };

    // One untimed run first, so that every figure below reuses memory already taken.
    cli.runOne("/ip firewall filter print", true);
    // The filter menu lists in detail form unless brief asks for the table.
    for (const char* stmt : {"/ip firewall filter print", "/ip firewall filter print detail",
                             "/ip firewall filter print brief", "/ip firewall filter print terse",
                             "/ip firewall filter print count-only"}) {
        for (bool colour : {false, true}) {
            cli.color = colour;
            buf.clear();
            Out res;
            double ms = millis([&] { res = cli.runOne(stmt, true); });
            std::printf("%-36s colour %-3s %8.1f ms  %7zu KiB%s\n", stmt, colour ? "on" : "off", ms,
                        buf.size() / 1024, res.ok() ? "" : "  FAILED");
        }
    }
    return 0;
}
