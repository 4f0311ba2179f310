/*
 * Takes the primary router from parsed options to the end of the process. runPrimary settles the
 * data folder, boots the router, prints the summary, starts the lab and may open a browser, then
 * sleeps until the stop signal. The way down has a fixed order: no new work, save, release the
 * PC's Wi-Fi, and only then stop the tasks, within a time limit. The configuration is thus saved
 * before anything that could hang.
 */
#include "app/startup.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/cmdline.h"
#include "core/boot.h"
#include "core/console.h"
#include "core/models.h"
#include "core/platform.h"
#include "core/router.h"
#include "core/services.h"
#include "core/values.h"
#include "core/version.h"
#include "hostwifi/hostwifi.h"
#include "http/web.h"
#include "lab/lab.h"
#include "proto/known_routers.h"
#include "proto/mndp.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long the end of the process waits for the router's tasks; NELVAR_STOP_LIMIT (seconds)
// lengthens it for tests, so that a task that would hold the stop up shows.
std::chrono::seconds stopLimit() {
    int64_t n = 0;
    const char* v = std::getenv("NELVAR_STOP_LIMIT");
    // An unset variable, text that is not a number, zero and negative numbers all give 4 s.
    return v && parseInt(v, n) && n > 0 ? std::chrono::seconds(n) : std::chrono::seconds(4);
}

// The service is the key into the map of service states. The scheme is empty where the address is
// shown as plain host and port.
struct SummaryLine {
    const char* label;
    const char* service;
    const char* scheme;
};

const SummaryLine summaryLines[] = {
    {"RouterOS API", "api", ""},
    {"RouterOS API-SSL", "api-ssl", ""},
    {"REST API", "www", "http://"},
    {"REST API (HTTPS)", "www-ssl", "https://"},
    {"SSH", "ssh", ""},
    {"Telnet", "telnet", ""},
    {"FTP (files)", "ftp", ""},
};

// Prefers winbox and falls back to www; 0 tells the callers that no page can be reached.
int guiPort(const std::map<std::string, svcState>& st) {
    for (const char* name : {"winbox", "www"}) {
        auto it = st.find(name);
        if (it != st.end() && it->second.port > 0) return it->second.port;
    }
    return 0;
}

}  // namespace

std::string settleDataDir(const Options& o) {
    fs::path dir = o.Data;
    if (dir.empty()) {
        std::string name = "nelvar-data";
        // Instance 2 gets "nelvar-data-2", so several routers started from one folder keep
        // separate data.
        if (o.Instance > 0) name += fmt::format("-{}", o.Instance);
        dir = fs::path(exeDir()) / name;
    }
    std::string err;
    if (makeDataDir(dir.string(), err)) return dir.string();
    fs::path fallback =
        fs::path(userConfigDir()) / "Nelvar" / fmt::format("instance-{}", o.Instance);
    makeDataDir(fallback.string(), err);
    return fallback.string();
}

std::string summaryText(Router& r, const std::string& address, LoginOrigin login, bool discovery) {
    std::string identity, board, key, ports;
    {
        // Copies what it needs and lets go of the router lock before asking for the service
        // states, so the two locks are never held together here.
        std::lock_guard<std::mutex> l(r.mu);
        ItemP id = r.single("/system/identity");
        identity = id ? id->get("name") : "";
        board = r.model.Board;
        key = r.model.Key;
        ports = r.model.summary();
    }
    std::map<std::string, svcState> st;
    // Without a service table the map stays empty, and the rows below read "disabled".
    if (r.svc) st = r.svc->states();

    std::string out;
    auto line = [&](const std::string& s) { out += s + "\n"; };
    line(fmt::format("  - model {} ({}): {}, identity {}", board, key, ports, quoteText(identity)));
    line(fmt::format("  - data directory: {}", r.dataDir));
    line("");
    if (int gui = guiPort(st))
        line(fmt::format("  {:<18} http://{}:{}/      (this PC: http://127.0.0.1:{}/)",
                         "Nelvar GUI", address, gui, gui));
    else
        line(fmt::format("  {:<18} {}", "Nelvar GUI", "unavailable (winbox and www are off)"));
    for (const SummaryLine& s : summaryLines) {
        auto it = st.find(s.service);
        if (it != st.end() && it->second.port > 0) {
            line(fmt::format("  {:<18} {}{}:{}", s.label, s.scheme, address, it->second.port));
        } else {
            // A service without a port has its status shown as the reason. An empty status or
            // "running" would mislead there, so both turn into "disabled".
            std::string status =
                it == st.end() || it->second.status.empty() || it->second.status == "running"
                    ? "disabled"
                    : it->second.status;
            line(fmt::format("  {:<18} {}", s.label, status));
        }
        // The portal is served on the www port, so its row appears only together with that port.
        if (std::string_view(s.service) == "www" && it != st.end() && it->second.port > 0)
            line(fmt::format("  {:<18} http://{}:{}/login", "Hotspot portal", address,
                             it->second.port));
    }
    line("");
    const char* origin = login == LoginOrigin::Configured ? "(as configured)"
                         : login == LoginOrigin::Password ? "(as set with -password)"
                                                          : "(empty)";
    line(fmt::format("  Login: admin {}   -   Discovery (MNDP, UDP 5678): {}", origin,
                     discovery ? "on" : "off"));
    line("  Press Ctrl+C to stop. Configuration is saved automatically.");
    line("");
    return out;
}

int runPrimary(const CommandLine& cl) {
    takeStopSignals();
    BootOptions bo;
    // Works on a copy of the options; the folder and the identity settled below do not reach the
    // caller's record.
    bo.opt = cl.opt;
    bo.opt.Data = settleDataDir(bo.opt);
    // Applies only when no identity was given. Instance 0 counts as the first router, so instance
    // 1 becomes "MikroTik-2".
    if (bo.opt.Identity.empty() && bo.opt.Instance > 0)
        bo.opt.Identity = fmt::format("MikroTik-{}", bo.opt.Instance + 1);
    bo.model = cl.model;
    // Asks whether -model was typed and not what it holds, so that boot can tell a choice from the
    // default.
    bo.explicitModel = cl.opt.given.count("model") > 0;
    bo.fresh = cl.opt.Reset;

    std::string err;
    std::shared_ptr<Router> rp = boot(bo, &err);
    if (!rp) {
        problem("the router could not start: " + err);
        return 1;
    }
    Router& r = *rp;
    globalMNDP = r.mndp;
    setKnownRoutersFile(r.dataDir + "/known-routers");

    // The summary invites Ctrl+C: from here on it stops in order, also before the wait.
    armStopSignal();
    // Without a host address the summary falls back to 127.0.0.1.
    std::optional<hostAddr> host = hostNet();
    // A loaded configuration wins over -password, because that option sets the password of a fresh
    // configuration only.
    LoginOrigin login = r.loadedAtBoot             ? LoginOrigin::Configured
                        : !bo.opt.Password.empty() ? LoginOrigin::Password
                                                   : LoginOrigin::Empty;
    conWrite(
        summaryText(r, host ? fmtIPv4(host->ip) : "127.0.0.1", login, r.mndp && r.mndp->conn >= 0));

    // The web side gets the lab before the lab starts.
    auto lab = newLab(r, bo.opt);
    if (r.web) r.web->setLab(lab);
    lab->start();

    if (!bo.opt.NoBrowser && r.svc) {
        if (int gui = guiPort(r.svc->states())) {
            // A thread of its own keeps the 600 ms pause from delaying the wait for the stop
            // signal. It takes just the port number, so it cannot outlive anything it uses.
            std::thread([gui] {
                std::this_thread::sleep_for(600ms);
                openBrowser(fmt::format("http://127.0.0.1:{}/?auto", gui));
            }).detach();
        }
    }

    waitStopSignal();
    conWrite("\n  saving configuration...\n");
    // Every session ends and every request after this point is refused before the save is
    // taken: whatever a client heard was done is in it.
    lab->stopTakingWork();
    lab->saveAll();
    // Windows would go on broadcasting the simulated router's name and password.
    releasePCWifi(kExitStopLimit);
    // Every task ends with the router; one that hangs must not keep the process: the save is
    // done, and the caller ends the process once this returns.
    auto stopped = std::make_shared<Done>();
    // The thread holds shared pointers to the router, the lab and the signal, so they stay alive
    // for it even when the wait below gives up first. The lab stops before the router it was made
    // for.
    std::thread([rp, lab, stopped] {
        lab->stop();
        rp->stop();
        stopped->close();
    }).detach();
    // Returns as soon as the signal closes, or after the limit, 4 s by default.
    stopped->waitFor(stopLimit());
    conWrite("  bye\n");
    return 0;
}

}  // namespace nelvar
