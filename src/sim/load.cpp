// The router's believable load: a CPU figure that follows its ethernet traffic and
// sessions, per-core loads, health sensors, and a connection table of the clients' traffic.
// These tables are written straight into the store: they change every second, and nobody
// watches them, saves them or hooks them.
#include <algorithm>
#include <cstdio>

#include "core/platform.h"
#include "core/router.h"
#include "core/values.h"
#include "sim/rows.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

// Makes up the figures for CPU, health and connections from the simulation's current state.
// cpuLoad takes the traffic, updates the smoothed value in cpu and then calls updateCPU and
// updateHealth, which both read it, so it has to be set first. Those two keep their rows and
// rewrite the values, while rebuildConnections stands apart and fills its table anew from the
// connected clients.
const char* const kTargets[] = {"142.250.185.78", "157.240.1.35", "31.13.66.4",   "104.18.32.7",
                                "172.217.16.142", "52.95.110.1",  "13.107.42.14", "185.60.216.35",
                                "151.101.1.140",  "23.211.124.65"};

// A connection table this long is plenty to look at and bounds the work of a rebuild.
constexpr size_t kMaxConnections = 300;

// The format must take exactly one double; text beyond 31 characters is cut off.
std::string fixed(const char* format, double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

}  // namespace

void Sim::cpuLoad(double etherMbps) {
    // A model without a capacity counts as 1000 Mbps, which also avoids a division by zero.
    const double cap = r->model.CapMbps == 0 ? 1000 : r->model.CapMbps;
    const auto sessions = static_cast<double>(r->T["/ip/hotspot/active"].Items.size() +
                                              r->T["/ppp/active"].Items.size());
    // For 500 of 1000 Mbps and 20 sessions this gives 1.5 + 35 + 5 = 41.5, plus the random part.
    // Every 37th tick adds a spike on top.
    double load = 1.5 + 70 * (etherMbps / cap) + 0.25 * sessions + 3 * uniform();
    if (tick % 37 == 0) load += 15 + 15 * uniform();
    // Moves 40% of the way to the new load, so that spikes rise and fade over several ticks: from
    // 10 with a load of 60 it goes to 30. The result is capped at 100.
    cpu = std::min(0.6 * cpu + 0.4 * load, 100.0);
    updateCPU();
    updateHealth();
}

void Sim::updateCPU() {
    Table& table = r->T["/system/resource/cpu"];
    const auto& rows = table.Items;
    const auto cores = static_cast<size_t>(std::max(r->model.Cores, 0));
    // Rows are made again only when the number of cores differs, so their ids stay the same
    // between ticks. rows refers to the table's own list and therefore shows the new ones below.
    if (rows.size() != cores) {
        table.clear();
        for (size_t i = 0; i < cores; i++) {
            auto row = std::make_shared<Item>();
            (*row)[".id"] = "*" + std::to_string(i);
            (*row)["cpu"] = "cpu" + std::to_string(i);
            (*row)["dynamic"] = "true";
            table.add(row);
        }
    }
    for (size_t i = 0; i < rows.size(); i++) {
        // Spreads the cores around the overall figure, with 2 more for the first. At cpu 50 and a
        // draw of 0.5 the factor is 1: core 0 gets 52, the others 50.
        double v = (0.6 + 0.8 * uniform()) * cpu + (i == 0 ? 2 : 0);
        v = std::clamp(v, 0.0, 100.0);
        Item& row = *rows[i];
        row["load"] = std::to_string(static_cast<int64_t>(v));
        // A share of the core's own load, with the fraction dropped: 52 gives 15.
        row["irq"] = std::to_string(static_cast<int64_t>(v * 0.3));
        row["disk"] = "0";
    }
}

void Sim::updateHealth() {
    const double u1 = uniform(), u2 = uniform();
    const std::string& family = r->model.Family;
    struct sensor {
        const char* name;
        std::string value;
        const char* type;
    };
    std::vector<sensor> sensors;
    if (family != "virtual") {
        // The temperature follows the load: at cpu 50 it is 36 + 9 = 45 plus the random part, and
        // the CPU's own sensor reads 6 more.
        const double t = 36 + 0.18 * cpu + u1;
        sensors.push_back({"voltage", fixed("%.1f", 24 + 0.3 * u2), "V"});
        sensors.push_back({"temperature", fixed("%.0f", t), "C"});
        sensors.push_back({"cpu-temperature", fixed("%.0f", t + 6), "C"});
    }
    if (family == "ccr") {
        sensors.push_back({"fan1-speed", std::to_string(4200 + below(200)), "RPM"});
        sensors.push_back({"fan2-speed", std::to_string(4100 + below(200)), "RPM"});
        sensors.push_back({"psu1-state", "ok", ""});
        sensors.push_back({"psu2-state", "ok", ""});
    } else if (family == "switch") {
        sensors.push_back({"poe-out-consumption", fixed("%.1f", 8 + 3 * uniform()), "W"});
    }

    Table& table = r->T["/system/health"];
    const auto& rows = table.Items;
    // Names are written only when the count changes, while values go in by position. This works
    // because the sets differ in size: 0 for virtual, 4 for switch, 7 for ccr and 3 for the rest.
    // A new set of an equal size would keep the old names.
    if (rows.size() != sensors.size()) {
        table.clear();
        for (size_t i = 0; i < sensors.size(); i++) {
            auto row = std::make_shared<Item>();
            char id[24];
            // Ids count from 1 in hexadecimal, so a tenth row would be *A.
            std::snprintf(id, sizeof id, "*%zX", i + 1);
            (*row)[".id"] = id;
            (*row)["name"] = sensors[i].name;
            (*row)["dynamic"] = "true";
            table.add(row);
        }
    }
    for (size_t i = 0; i < rows.size(); i++) {
        rows[i]->put("value", sensors[i].value);
        rows[i]->put("type", sensors[i].type);
    }
}

// Nothing carries over from one call to the next: ids, ports, targets and counters are all new,
// and only the rates come from the clients' state.
void Sim::rebuildConnections() {
    Table& table = r->T["/ip/firewall/connection"];
    table.clear();
    // The address the WAN DHCP client shows for the PC, also when the PC has none.
    const std::string text = hostText(hostNet());
    const std::string pc = text.substr(0, text.find('/'));
    for (const ItemP& c : simrows::list(*r, "/sim/client")) {
        if (c->get("status") != "connected" || c->get("address").empty()) continue;
        const clientRT& st = crt(*c);
        // One to four connections, or just one for an idle client. It is never 0, which the
        // divisions below rely on.
        int n = 1 + below(4);
        if (st.phase == "idle") n = 1;
        // The client's rate is shared evenly, so that its rows add up to about the whole: 9000
        // over 3 connections gives 3000 each.
        const std::string origRate = std::to_string(static_cast<int64_t>(st.up / n));
        const std::string replRate = std::to_string(static_cast<int64_t>(st.down / n));
        for (int i = 0; i < n; i++) {
            // The bound must match the length of kTargets.
            const std::string target = std::string(kTargets[below(10)]) + ":443";
            const bool udp = below(5) == 0;
            // Ports run from 32768 to 60767.
            const std::string port = std::to_string(32768 + below(28000));
            auto row = std::make_shared<Item>();
            Item& it = *row;
            for (const char* flag :
                 {"assured", "confirmed", "seen-reply", "srcnat", "fasttrack", "dynamic"})
                it[flag] = "true";
            it[".id"] = r->newID("/ip/firewall/connection");
            it["protocol"] = udp ? "udp" : "tcp";
            it["src-address"] = c->get("address") + ":" + port;
            it["dst-address"] = target;
            it["reply-src-address"] = target;
            // Replies go to the PC's address and not the client's, in keeping with the srcnat
            // flag: outside, the traffic carries the PC's address.
            it["reply-dst-address"] = pc + ":" + port;
            if (!udp) it["tcp-state"] = "established";
            // Between 86000 and 86399 seconds, just under a day. The int64_t factor makes the
            // product 64 bits wide, as nanoseconds need.
            it["timeout"] = fmtDur((86000 + below(400)) * int64_t{1000000000});
            it["orig-bytes"] = std::to_string(below(900000));
            it["repl-bytes"] = std::to_string(below(9000000));
            it["orig-packets"] = std::to_string(below(5000));
            it["repl-packets"] = std::to_string(below(9000));
            it["orig-rate"] = origRate;
            it["repl-rate"] = replRate;
            table.add(std::move(row));
        }
        // Checked after a whole client, so no client's rows are cut short and the table can reach
        // 304: 300 rows pass, and the next client may add four.
        if (table.Items.size() > kMaxConnections) break;
    }
}

}  // namespace nelvar
