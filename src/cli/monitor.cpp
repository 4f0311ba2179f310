// The console side of long-running commands: a key press turned into the command's stop
// signal, and monitors that redraw their block in place once per cycle.
#include "cli/monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include "cli/cli.h"
#include "core/hooks.h"
#include "core/router.h"
#include "core/text.h"
#include "core/units.h"

namespace nelvar {

namespace {

// How often the key waiter looks whether it was told to stop.
constexpr std::chrono::milliseconds kKeyPoll{20};

bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

double number(const std::string& s) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// Monitors whose rows read best in a fixed order of their keys, as the router shows them.
const std::vector<std::string>* keyOrder(const std::string& path) {
    static const std::vector<std::string> radius = {"pending",     "requests",        "accepts",
                                                    "rejects",     "resends",         "timeouts",
                                                    "bad-replies", "last-request-rtt"};
    return endsWith(path, "radius/monitor") ? &radius : nullptr;
}

// Redraws one monitor's block over the previous one.
class Redraw {
  public:
    Redraw(CLI& c, const std::vector<std::string>* order) : c_(c), order_(order) {}

    void cycle(const std::vector<Item>& items) {
        std::string s;
        if (lines_ > 0) s += fmt::format("\x1b[{}A\r", lines_);
        lines_ = 0;
        for (const Item& it : items) {
            std::vector<std::string> keys;
            if (it.has(".id")) keys.push_back(".id");
            for (const auto& [k, v] : it)
                if (k != ".id") keys.push_back(k);
            std::stable_partition(keys.begin(), keys.end(),
                                  [](const std::string& k) { return k == "name"; });
            if (order_) {
                auto rank = [&](const std::string& k) {
                    return std::find(order_->begin(), order_->end(), k) - order_->begin();
                };
                std::stable_sort(keys.begin(), keys.end(),
                                 [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
            }
            size_t w = 0;
            for (const auto& k : keys) w = std::max(w, k.size());
            for (const auto& k : keys) {
                std::string v = it.get(k);
                if (endsWith(k, "bits-per-second")) v = humanBps(number(v));
                s += "\x1b[K" + c_.paint(colCyan, fmt::format("{:>{}}", k, w)) + ": " + v + "\n";
                lines_++;
            }
            if (items.size() > 1) {
                s += "\x1b[K\n";
                lines_++;
            }
        }
        c_.write(s);
    }

  private:
    CLI& c_;
    const std::vector<std::string>* order_;
    int lines_ = 0;
};

}  // namespace

std::pair<DoneP, std::function<void()>> CLI::stopper() {
    auto done = std::make_shared<Done>();
    stopWith(done);
    auto stop = std::make_shared<Done>();
    wantKey.fetch_add(1);
    std::shared_ptr<std::thread> waiter;
    try {
        waiter = std::make_shared<std::thread>([this, done, stop] {
            while (!stop->closed()) {
                // A closed queue means the console is gone: nobody can press a key any more.
                if (keys.pop(kKeyPoll) || keys.closed()) {
                    done->close();
                    break;
                }
            }
            wantKey.fetch_sub(1);
        });
    } catch (const std::system_error&) {
        wantKey.fetch_sub(1);
        return {done, [] {}};
    }
    return {done, [stop, waiter] {
                stop->close();
                if (waiter->joinable()) waiter->join();
            }};
}

Err CLI::monitor(const std::string& path, Args args) {
    bool once = args.count("once") > 0;
    if (!interactive) {
        args["once"] = "";
        once = true;
    }
    auto [done, stop] = stopper();

    size_t cycleSize = 1;
    for (const char* key : {"interface", "numbers"}) {
        auto a = args.find(key);
        if (a == args.end() || a->second.empty()) continue;
        cycleSize = splitAt(a->second, ',').size();
        break;
    }
    const bool everyItem = endsWith(path, "resource/monitor");

    Redraw redraw(*this, keyOrder(path));
    std::vector<Item> cycle;
    bool footer = false;
    Ctx c = ctx();
    c.done = done;
    Out res = r.Exec(path, std::move(args), {}, c, [&](const Item& it) {
        cycle.push_back(it);
        if (cycle.size() < cycleSize && !everyItem) return;
        redraw.cycle(cycle);
        cycle.clear();
        if (!once && interactive) {
            write("\x1b[K" + paint(colGrey, "-- [Q quit|D dump|C-z pause]") + "\r");
            footer = true;
        }
    });
    stop();
    if (res.err && res.err->Cat == 2) {
        write("\x1b[K\n");
        return std::nullopt;
    }
    // The cursor stands at the start of the footer, where the prompt comes next: a footer
    // left there would show its tail behind the prompt.
    if (footer) write("\x1b[K");
    return res.err;
}

void registerMonitors() {
    monitorCommand = [](CLI& c, const std::string& path, Args& args) {
        return c.monitor(path, args);
    };
}

}  // namespace nelvar
