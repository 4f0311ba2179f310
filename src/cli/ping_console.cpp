// The console's layout of ping and traceroute: a header, one line per probe or hop as it
// comes, and the ping summary, which a key press that stops the ping does not lose.
#include <fmt/format.h>

#include "cli/cli.h"
#include "core/router.h"
#include "core/text.h"

namespace nelvar {

namespace {

bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Err CLI::pingCmd(const std::string& path, Args args) {
    const bool trace = endsWith(path, "traceroute");
    auto [done, stop] = stopper();
    write(paint(colBold,
                trace
                    ? " #  ADDRESS                          LOSS  SENT  LAST       STATUS"
                    : "  SEQ HOST                                     SIZE TTL TIME       STATUS") +
          "\n");

    Ctx c = ctx();
    c.done = done;
    int hop = 0;
    bool any = false;
    Item last;
    Out res = r.Exec(path, std::move(args), {}, c, [&](const Item& it) {
        if (trace) {
            write(fmt::format("{:2}  {:<32} {:>4} {:>5}  {:<10} {}\n", ++hop, it.get("address"),
                              it.get("loss"), it.get("sent"), it.get("last"), it.get("status")));
        } else {
            std::string status = it.get("status");
            if (!status.empty()) status = paint(colRed, status);
            write(fmt::format("{:>5} {:<40} {:>4} {:>3} {:<10} {}\n", it.get("seq"), it.get("host"),
                              it.get("size"), it.get("ttl"), it.get("time"), status));
        }
        last = it;
        any = true;
    });
    if (!trace && any) {
        std::string sum = fmt::format("    sent={} received={} packet-loss={}%", last.get("sent"),
                                      last.get("received"), last.get("packet-loss"));
        if (!last.get("avg-rtt").empty())
            sum += fmt::format(" min-rtt={} avg-rtt={} max-rtt={}", last.get("min-rtt"),
                               last.get("avg-rtt"), last.get("max-rtt"));
        write(sum + "\n\n");
    }
    stop();
    if (res.err && res.err->Cat == 2) return std::nullopt;
    return res.err;
}

}  // namespace nelvar
