// A bounded random-input driver for the whole interpreter: random and mutated scripts run
// on a router of their own, each stopped after a short time like a Ctrl-C would. Shared by
// the short run in the tests and the long run in the benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "cli/cli.h"
#include "core/job.h"
#include "core/router.h"
#include "script/ros_interp.h"
#include "script/ros_resolve.h"
#include "script_fuzz.h"

namespace nelvar::testing {

class InterpFuzzer {
  public:
    explicit InterpFuzzer(uint64_t seed) : gen_(seed), rng_(seed ^ 0x9e3779b97f4a7c15ULL) {
        // Random scripts reach :resolve: answers come from the static table only.
        allowRealNetwork = false;
        r_.state = "running";
        c_.who = Identity{"admin"};
        c_.via = "script";
        c_.out = [this](std::string_view s) {
            if (out_.size() < (1u << 20)) out_.append(s);
        };
    }

    ~InterpFuzzer() {
        // Background jobs of :execute hold the router: stop them and wait for them to end.
        for (int i = 0; i < 3000; i++) {
            {
                std::lock_guard<std::mutex> l(r_.mu);
                for (auto& [id, job] : r_.jobs) job->cancel.store(true);
                if (r_.jobs.empty()) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    FuzzResult run(std::chrono::milliseconds budget, size_t maxInputs) {
        FuzzResult res;
        auto until = std::chrono::steady_clock::now() + budget;
        std::atomic<bool> done{false};
        std::atomic<int64_t> started{0};
        Interp in(r_, c_);
        // Stops an input that runs longer than 30 ms, as a console's Ctrl-C does.
        std::thread watchdog([&] {
            while (!done.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                int64_t at = started.load();
                if (at && nowMs() - at > 30) in.cancel->store(true);
            }
        });
        while (res.inputs < maxInputs && std::chrono::steady_clock::now() < until) {
            std::string text = pick(2) ? gen_.next() : mutate(seeds()[pick(seeds().size())]);
            res.inputs++;
            out_.clear();
            in.cancel->store(false);
            in.cwd.clear();
            started.store(nowMs());
            Fail err = in.RunText(text);
            started.store(0);
            if (!err) res.parsed++;
            if (err && err->isReturn()) {
                res.failure = "a return signal left the script";
                res.input = text;
                break;
            }
            if (err && !err->isInterrupted() && !err->Syntax && err->Line < 1) {
                res.failure = "a failure without position: " + err->Msg;
                res.input = text;
                break;
            }
        }
        done.store(true);
        watchdog.join();
        return res;
    }

  private:
    ScriptFuzzer gen_;
    std::mt19937_64 rng_;
    Router r_;
    CLI c_{r_};
    std::string out_;

    static int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    static const std::vector<std::string>& seeds() {
        static const std::vector<std::string> s = {
            ":local f do={ :if ($1 > 0) do={ :return ([$f ($1 - 1)] + 1) }; :return 0 }; "
            ":put [$f 50]",
            ":global g {1;2}; :set ($g->9) {a=1}; :set ($g->9->\"a\") 2; :environment",
            ":for i from=1 to=20 step=3 do={ :foreach k,v in={a=$i;$i} do={ :put \"$k$v\" } }",
            ":do { :error x } on-error={ :put [:onerror e in={ :error $i } do={ :put $e }] }",
            ":retry command={ :error y } max=2 delay=1ms on-error={ :put z }",
            "/ip dns static add name=x address=1.2.3.4; :put [/ip dns static find where "
            "name~\"x\"]; /ip dns static remove [find]",
            ":put [/system identity get name]; /ip address print count-only; /ip dns static "
            "print as-value",
            ":put [:execute \":put [:len [:toarray \\\"1,2\\\"]]\" as-string]",
            ":local s [:serialize {1;b={c=2}}]; :put [:deserialize $s]; :put [:pick $s 1 4]",
            ":while (true) do={ :set i ($i + 1) }",
            ":put [:convert [:rndstr length=9] to=base64]; :put [:tonum 0x10]; :delay 1ms",
        };
        return s;
    }

    std::string mutate(std::string s) {
        return mutateText(std::move(s),
                          "{}[]()\"$\\; =-\n>:", [this](size_t n) { return pick(n); });
    }
};

}  // namespace nelvar::testing
