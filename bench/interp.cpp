// Times the script interpreter: a loop of 1,000,000 variable updates, a script that adds and
// then removes 1,000 items through command statements, a global array filled and read
// element by element, and a get of each row of a long table.
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "app/init.h"
#include "core/models.h"
#include "core/router.h"
#include "script/ros_interp.h"
#include "timing.h"

using namespace nelvar;

namespace {

double timeScript(Router& r, const std::string& text, std::string& out) {
    CLI c(r);
    c.who = Identity{"admin"};
    c.via = "script";
    c.out = [&out](std::string_view s) { out.append(s); };
    Interp in(r, c);
    Fail err;
    double ms = millis([&] { err = in.RunText(text); });
    if (err) out += "error: " + err->Where() + "\n";
    return ms;
}

}  // namespace

int main() {
    initProcess();
    // A factory configuration, whose admin the scripts run as: on an empty router no user holds
    // the right to add an item.
    Router r;
    r.model = *lookupModel("rb4011");
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.factoryDefaultsMode("", true);
    }
    r.state = "running";

    std::string out;
    double loop =
        timeScript(r, ":local i 0; :for n from=1 to=1000000 do={ :set i ($i+1) }; :put $i", out);
    std::printf("1,000,000 iterations of :set i ($i+1): %.0f ms (%s)\n", loop,
                out.substr(0, out.find('\n')).c_str());

    out.clear();
    double items =
        timeScript(r,
                   ":for n from=1 to=1000 do={ /ip dns static add name=\"h$n.lan\" "
                   "address=10.0.0.1 };"
                   ":put [:len [/ip dns static find]];"
                   ":foreach id in=[/ip dns static find] do={ /ip dns static remove $id };"
                   ":put [:len [/ip dns static find]]",
                   out);
    for (char& ch : out)
        if (ch == '\n') ch = ' ';
    std::printf("add and remove 1,000 items: %.0f ms (counts: %s)\n", items, out.c_str());

    out.clear();
    double shared = timeScript(r,
                               ":global g; :for i from=0 to=9999 do={ :set ($g->$i) $i };"
                               ":local s 0; :for i from=0 to=9999 do={ :set s ($s + ($g->$i)) };"
                               ":put $s",
                               out);
    std::printf("fill and read a global array of 10,000 elements: %.0f ms (sum %s)\n", shared,
                out.substr(0, out.find('\n')).c_str());

    // One get per row of a long table, beside one print as-value of the same rows.
    out.clear();
    timeScript(r,
               ":for n from=0 to=3999 do={ /ip firewall address-list add list=many "
               "address=(10.0.0.0 + $n) }",
               out);
    out.clear();
    double gets = timeScript(r,
                             ":local n 0; :foreach id in=[/ip firewall address-list find] do={ "
                             ":if ([/ip firewall address-list get $id list] = \"many\") do={ "
                             ":set n ($n + 1) } }; :put $n",
                             out);
    const std::string counted = out.substr(0, out.find('\n'));
    out.clear();
    double listed = timeScript(r, ":put [:len [/ip firewall address-list print as-value]]", out);
    std::printf(
        "get of each of 4,000 rows: %.0f ms (%s rows); print as-value of them: %.0f ms "
        "(%s rows)\n",
        gets, counted.c_str(), listed, out.substr(0, out.find('\n')).c_str());
    return 0;
}
