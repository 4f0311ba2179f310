// Runs one of the tests' Python scripts in network namespaces of its own, with the program
// and a scratch folder as its arguments, as the outside tests that need their own network do.
#pragma once

#include <string>

#include "core/command_output.h"
#include "core/scratch_dir.h"

namespace nelvar::testing {

// What the script (a path under tests/) printed, errors included; rc as commandOutput gives
// it. unshare makes the namespaces its flags name.
inline std::string namespacedScript(const std::string& script, int& rc,
                                    const std::string& unshare = "--net") {
    ScratchDir dir;
    return commandOutput("unshare " + unshare +
                             " -- /usr/bin/python3 " NELVAR_SOURCE_DIR "/tests/" + script +
                             " " NELVAR_BIN " " + dir.str() + " 2>&1",
                         rc);
}

}  // namespace nelvar::testing
