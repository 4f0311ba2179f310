/*
 * Sets up what the whole process shares before a router is booted. Process settings and
 * cryptography come first, then the models and the schema, then the handlers, hooks and commands
 * of the separate parts. The core reaches the parts built on top of it through what is stored
 * here: routerParts holds the functions that make or stop them, and routerJobs the periodic work
 * of each router.
 */
#include "app/init.h"

#include <mutex>

#include "cli/consoles.h"
#include "cli/monitor.h"
#include "config/hooks_menu.h"
#include "config/transfer.h"
#include "core/commands.h"
#include "core/files.h"
#include "core/models.h"
#include "core/parts.h"
#include "core/platform.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/services.h"
#include "hostwifi/hostwifi.h"
#include "http/web.h"
#include "proto/api_server.h"
#include "proto/ftp_server.h"
#include "proto/mndp.h"
#include "proto/scp.h"
#include "script/ros_interp.h"
#include "script/ros_jobs.h"
#include "sim/calls.h"
#include "sim/radius.h"
#include "sim/sim_commands.h"
#include "sim/tools.h"
#include "sim/traffic.h"
#include "wireguard/keys.h"
#include "wireguard/wireguard.h"

namespace nelvar {

void initProcess() {
    // A second call does nothing, and a concurrent one waits until the first has finished. If a
    // step throws, the flag stays unset and the next call starts again from the top.
    static std::once_flag once;
    std::call_once(once, [] {
        ignoreBrokenPipes();
        fewMallocArenas();
        raiseOpenFileLimit();
        wgInitCrypto();
        buildModels();
        buildSchema();
        registerServiceHandlers();
        registerConsoles();
        registerAPIHandlers();
        registerFTPHandler();
        registerSCP();
        registerWebHandlers();
        registerMenuHooks();
        registerSessionHooks();
        registerKeyHooks();
        registerFileHooks();
        registerScripting();
        registerCommands();
        registerTransferCommands();
        registerScriptCommands();
        registerMonitors();
        registerTrafficMonitor();
        registerSimCalls();
        routerParts.startDiscovery = startMNDP;
        routerParts.stopDiscovery = [](MNDP& m) { m.stop(); };
        routerParts.newWeb = newWeb;
        routerParts.newHostWifi = newHostWifi;
        registerRadiusMonitor();
        // Each router's timer task serves these besides the tick and the save: the WireGuard
        // interfaces follow the configuration once a second, the PC's Wi-Fi follows the
        // router's wish every 2 s, and the web side forgets its stale sessions.
        routerJobs.push_back(wireguardJob);
        // The lock covers the look at r.hw and the call of job(), which must therefore not take
        // r.mu itself: a std::mutex cannot be locked twice by one thread. A router without this
        // part answers with a default PeriodicJob.
        routerJobs.push_back([](Router& r) {
            std::lock_guard<std::mutex> l(r.mu);
            return r.hw ? r.hw->job() : PeriodicJob{};
        });
        routerJobs.push_back([](Router& r) {
            std::lock_guard<std::mutex> l(r.mu);
            return r.web ? r.web->sweepJob() : PeriodicJob{};
        });
        registerSimCommands();
        registerPingCommands();
        registerNetworkTools();
        registerDeviceCommands();
    });
}

}  // namespace nelvar
