#include "core/commands.h"

#include "core/access.h"
#include "core/backup.h"
#include "core/hooks.h"
#include "core/power.h"

namespace nelvar {

namespace {

Out nothing(Router&, Ctx&, Args&, const Emit&) { return Out(""); }

// Accepted so that configurations and tools written for a real router run unchanged, but
// there is nothing here for them to act on.
Out nothingAtMenu(Router&, Ctx&, const Menu&, Args&, const Emit&) { return Out(""); }

Out checkInstallation(Router&, Ctx&, Args&, const Emit& emit) {
    emit(Item{{"status", "installation is ok"}});
    return Out("");
}

// A command whose only answer is a fixed refusal.
MenuCommand refusedAtMenu(const char* msg) {
    return [msg](Router&, Ctx&, const Menu&, Args&, const Emit&) -> Out { return Trap{msg, 0}; };
}

}  // namespace

void registerCommands() {
    registerPowerCommands();
    registerBackupCommands();
    registerPasswordCommand();

    specialCommands["/quit"] = nothing;
    specialCommands["/beep"] = nothing;
    specialCommands["/system/check-installation"] = checkInstallation;
    // Scripts and console lines fetch in the interpreter before they reach the engine.
    specialCommands["/tool/fetch"] = [](Router&, Ctx&, Args&, const Emit&) -> Out {
        return trap("failure: fetch is disabled in the simulator");
    };

    for (const char* path :
         {"/ip/dns/flush-cache", "/ip/cloud/force-update", "/interface/blink",
          "/interface/ethernet/blink", "/interface/ethernet/reset-mac-address",
          "/interface/wireless/reset-configuration", "/ip/dhcp-server/lease/check-status",
          "/ip/dhcp-server/lease/send-reconfigure", "/system/package/enable",
          "/system/package/disable", "/system/package/uninstall", "/ip/hotspot/host/make-binding",
          "/certificate/export-certificate"})
        menuCommands[path] = nothingAtMenu;
    const MenuCommand upToDate = refusedAtMenu("System is already up to date");
    menuCommands["/system/package/update/download"] = upToDate;
    menuCommands["/system/package/update/install"] = upToDate;
    menuCommands["/system/routerboard/upgrade"] = refusedAtMenu("firmware is already up to date");
    const MenuCommand noSetup =
        refusedAtMenu("interactive setup is not available here; add /ip hotspot entries directly");
    menuCommands["/ip/hotspot/setup"] = noSetup;
    menuCommands["/ip/dhcp-server/setup"] = noSetup;
}

}  // namespace nelvar
