/*
 * Runs the process-wide registrations in one fixed order, a single time however many threads call;
 * a concurrent caller waits until that run has finished.
 */
#include "core/init.h"

#include <mutex>

#include "cli/consoles.h"
#include "cli/monitor.h"
#include "config/hooks_menu.h"
#include "config/models.h"
#include "config/transfer.h"
#include "core/files.h"
#include "core/platform.h"
#include "core/power.h"
#include "core/schema.h"
#include "core/services.h"
#include "proto/api_server.h"
#include "script/ros_interp.h"
#include "wireguard/keys.h"

namespace nelvar {

void initProcess() {
    static std::once_flag once;
    // If a step throws, the flag stays unset and the next call runs the list again from its top.
    std::call_once(once, [] {
        ignoreBrokenPipes();
        wgInitCrypto();
        registerPowerCommands();
        buildModels();
        buildSchema();
        registerServiceHandlers();
        registerConsoles();
        registerAPIHandlers();
        registerMenuHooks();
        registerFileHooks();
        registerTransferCommands();
        registerScripting();
        registerMonitors();
    });
}

}  // namespace nelvar
