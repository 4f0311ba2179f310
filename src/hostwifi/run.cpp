// The PC programs the Windows backend runs: PowerShell and arp.
#include "core/platform.h"
#include "core/program.h"
#include "hostwifi/backend.h"

namespace nelvar {

PSRun runPowerShell(const std::string& script, std::chrono::milliseconds limit) {
    PSRun run;
    std::string exe = powerShellPath();
    if (exe.empty()) {
        run.failure = "powershell.exe is neither on the search path nor in the system folder";
        return run;
    }
    ProgramResult res = runProgramInput(
        {exe, "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", "-"},
        script, limit);
    run.started = res.started;
    run.exitCode = res.exitCode;
    run.timedOut = res.timedOut;
    run.output = std::move(res.output);
    run.failure = std::move(res.error);
    return run;
}

std::map<std::string, std::string> windowsARP() {
    using namespace std::chrono_literals;
    ProgramResult res = runProgram({"arp", "-a"}, 10s);
    if (!res.ok()) return {};
    return parseWindowsARP(res.output);
}

}  // namespace nelvar
