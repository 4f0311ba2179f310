#include "app/startup.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/cmdline.h"
#include "core/console.h"
#include "core/models.h"
#include "core/persist.h"
#include "core/platform.h"
#include "core/router.h"
#include "core/services.h"
#include "core/tls.h"
#include "core/values.h"
#include "core/version.h"
#include "hostwifi/hostwifi.h"
#include "http/web.h"
#include "lab/lab.h"
#include "proto/mndp.h"
#include "script/ros_addr.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool makeDir(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec || !fs::is_directory(p, ec)) return false;
    fs::permissions(p,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    return true;
}

int wholeOr(const std::string& text, int fallback) {
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && p == text.data() + text.size() ? v : fallback;
}

// A new base MAC address: 48:A9:8A and three random bytes, the last one on a multiple of 64.
void newBaseMAC(Router& r) {
    unsigned char b[3] = {0, 0, 0};
    RAND_bytes(b, sizeof b);
    r.baseMAC[3] = b[0];
    r.baseMAC[4] = b[1];
    r.baseMAC[5] = b[2] & 0xC0;
}

std::string readText(const std::string& path, bool& ok) {
    std::ifstream f(path, std::ios::binary);
    ok = static_cast<bool>(f);
    std::ostringstream b;
    if (ok) b << f.rdbuf();
    return b.str();
}

// Loads config.json unless a reset is asked for; false when the configuration counts as
// not loaded (missing, unusable, or of another model than the one the command line names).
bool loadSaved(Router& r) {
    if (r.Opt.Reset || !r.load()) return false;
    bool ok = false;
    std::string text = readText(configPath(r.dataDir), ok);
    if (!ok) return true;
    const Model* saved = lookupModel(savedModel(text));
    if (!saved || saved->Key == r.model.Key) return true;
    if (r.Opt.given.count("model")) {
        conWrite("  - model changed - resetting configuration\n");
        return false;
    }
    r.model = *saved;
    r.model.Serial.clear();
    return true;
}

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
        if (o.Instance > 0) name += fmt::format("-{}", o.Instance);
        dir = fs::path(exeDir()) / name;
    }
    if (makeDir(dir)) return dir.string();
    fs::path fallback =
        fs::path(userConfigDir()) / "Nelvar" / fmt::format("instance-{}", o.Instance);
    makeDir(fallback);
    return fallback.string();
}

void settlePorts(Router& r, bool loaded) {
    for (const std::string& name : serviceOrder) {
        ItemP it = r.byName("/ip/service", name);
        int want = 0;
        if (auto opt = r.Opt.portOpts.find(name); opt != r.Opt.portOpts.end() && opt->second > 0)
            want = opt->second;
        else if (loaded && it && r.Opt.Instance == 0 && wholeOr(it->get("port"), 0) > 0)
            want = wholeOr(it->get("port"), 0);
        else
            want = defaultPort(name, r.Opt.Instance);
        r.Opt.Ports[name] = want;
        if (it) it->put("port", std::to_string(want));
    }
}

std::string summaryText(Router& r, const std::string& address, LoginOrigin login, bool discovery) {
    std::string identity, board, key, ports;
    {
        std::lock_guard<std::mutex> l(r.mu);
        ItemP id = r.single("/system/identity");
        identity = id ? id->get("name") : "";
        board = r.model.Board;
        key = r.model.Key;
        ports = r.model.summary();
    }
    std::map<std::string, svcState> st;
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
            std::string status =
                it == st.end() || it->second.status.empty() || it->second.status == "running"
                    ? "disabled"
                    : it->second.status;
            line(fmt::format("  {:<18} {}", s.label, status));
        }
        if (std::string_view(s.service) == "www" && it != st.end() && it->second.port > 0)
            line(fmt::format("  {:<18} http://{}:{}/login", "Hotspot portal", address,
                             it->second.port));
    }
    line("");
    const char* origin = login == LoginOrigin::Configured ? "(as configured)"
                         : login == LoginOrigin::Password ? "(as set with -password)"
                                                          : "(empty)";
    line(fmt::format("  Login: admin {}   -   Discovery (MNDP) on UDP 5678: {}", origin,
                     discovery ? "true" : "false"));
    line("  Press Ctrl+C to stop. Configuration is saved automatically.");
    line("");
    return out;
}

int runPrimary(const CommandLine& cl) {
    takeStopSignals();
    Options opt = cl.opt;
    opt.Data = settleDataDir(opt);
    if (opt.Identity.empty() && opt.Instance > 0)
        opt.Identity = fmt::format("MikroTik-{}", opt.Instance + 1);

    // The primary router lives until the process ends; its tasks hold on to it.
    Router& r = *new Router();
    r.Opt = opt;
    r.Ver = opt.Version;
    r.dataDir = opt.Data;
    r.model = *cl.model;
    r.model.Serial.clear();
    r.sim = newSim(r);

    conWrite(fmt::format("\n  Nelvar {} - RouterOS router simulator\n  {}\n", kVersion,
                         std::string(45, '-')));

    // Made before the load, which replaces it when the file holds one.
    newBaseMAC(r);
    bool loaded = loadSaved(r);
    if (!loaded) newBaseMAC(r);
    r.model.Serial = fmt::format("HD{:02X}{:02X}{:02X}", r.baseMAC[3], r.baseMAC[4], r.baseMAC[5]);

    if (loaded) {
        conWrite("  - configuration loaded from " + configPath(r.dataDir) + "\n");
        r.syncSimPorts();
    } else {
        r.factoryDefaultsMode(opt.Password, true);
        conWrite("  - fresh configuration created (" + r.model.Board + ")\n");
    }
    r.single("/sim/settings");
    r.clearDynamic();
    r.boot = Clock::now();
    r.state = "running";
    r.log("system,info", "router rebooted");
    r.log("system,info", "%s simulating RouterOS %s on %s", kAppName, r.Ver, r.model.Board);

    std::shared_ptr<MNDP> mndp;
    if (!opt.NoMNDP) {
        mndp = startMNDP(r);
        globalMNDP = mndp;
    }
    HostKeysF keys = sshHostKeysLater(opt.Data);
    auto web = newWeb(r, mndp);
    // The web services read the controller from their first request on.
    auto hw = newHostWifi(r);
    auto svc =
        std::make_shared<Services>(r, web, opt.Bind, tlsConfig(opt.Data, certHostName), keys);
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.mndp = mndp;
        r.web = web;
        r.hw = hw;
        r.svc = svc;
        r.onSvc = [svc](const std::string& name) { svc->apply(name); };
        settlePorts(r, loaded);
    }
    for (const std::string& name : serviceStartOrder) {
        int port;
        bool disabled;
        {
            std::lock_guard<std::mutex> l(r.mu);
            ItemP it = r.byName("/ip/service", name);
            port = it ? wholeOr(it->get("port"), 0) : 0;
            disabled = it && it->B("disabled");
        }
        if (disabled)
            svc->recordDisabled(name);
        else
            svc->start(name, port);
    }
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.syncServices();
        r.markDirty();
    }

    // The summary invites Ctrl+C: from here on it stops in order, also before the wait.
    armStopSignal();
    std::optional<hostAddr> host = hostNet();
    LoginOrigin login = loaded                  ? LoginOrigin::Configured
                        : !opt.Password.empty() ? LoginOrigin::Password
                                                : LoginOrigin::Empty;
    conWrite(
        summaryText(r, host ? fmtIPv4(host->ip) : "127.0.0.1", login, mndp && mndp->conn >= 0));

    r.startLoops();
    auto lab = newLab(r, opt);
    web->setLab(lab);
    lab->start();

    if (!opt.NoBrowser) {
        if (int gui = guiPort(svc->states())) {
            std::thread([gui] {
                std::this_thread::sleep_for(600ms);
                openBrowser(fmt::format("http://127.0.0.1:{}/?auto", gui));
            }).detach();
        }
    }

    waitStopSignal();
    conWrite("\n  saving configuration...\n");
    lab->saveAll();
    conWrite("  bye\n");
    return 0;
}

}  // namespace nelvar
