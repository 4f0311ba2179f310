// The PC programs the Windows backend runs: PowerShell and arp.
#include "core/platform.h"
#include "core/program.h"
#include "core/textenc.h"
#include "hostwifi/backend.h"

namespace nelvar {

PSRun runPowerShell(const std::string& script, std::chrono::milliseconds limit) {
    PSRun run;
    std::string exe = powerShellPath();
    if (exe.empty()) {
        run.failure = "powershell.exe is neither on the search path nor in the system folder";
        return run;
    }
    // On the command line, whole: a script on standard input is read as typed lines, so a
    // block that spans lines waits for an empty line and a failing line does not stop the rest.
    ProgramResult res = runProgram({exe, "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                    "Bypass", "-EncodedCommand", base64Encode(utf16LE(script))},
                                   limit);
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
