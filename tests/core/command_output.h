// Runs a shell command for a test and collects what it prints.
#pragma once

#include <cstdio>
#include <string>

namespace nelvar::testing {

// Standard output of the command (add "2>&1" to it for errors too); rc receives the exit
// status as pclose gives it, -1 when the command could not start.
inline std::string commandOutput(const std::string& cmd, int& rc) {
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) {
        rc = -1;
        return "";
    }
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    rc = ::pclose(f);
    return out;
}

}  // namespace nelvar::testing
