// A client script against the real program: the program on eight free ports of loopback, the
// script given the ports of its API, www, ssh and ftp services and a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_output.h"
#include "core/net_fixture.h"
#include "core/process_fixture.h"
#include "core/scratch_dir.h"

namespace nelvar::testing {

// The program's command line with the data folder and its eight services on the ports from
// base on, in the order api, api-ssl, www, www-ssl, winbox, ssh, telnet, ftp.
inline std::vector<std::string> routerArgs(const std::string& data, int base) {
    std::vector<std::string> args = {"-data",         data,    "-no-browser",
                                     "-no-discovery", "-bind", "127.0.0.1"};
    const char* services[] = {"api", "api-ssl", "www", "www-ssl", "winbox", "ssh", "telnet", "ftp"};
    for (int i = 0; i < 8; i++) {
        args.push_back(std::string("-") + services[i] + "-port");
        args.push_back(std::to_string(base + i));
    }
    return args;
}

// Runs `/usr/bin/python3 script API WWW SSH FTP SCRATCH` (script relative to the source tree),
// which passes when it prints exactly "ok"; the program then stops on an interrupt with
// status 0.
inline void expectClientScriptPasses(const std::string& script) {
    if (std::system("/usr/bin/python3 -c 'import librouteros' 2>/dev/null") != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with librouteros";
    ScratchDir dir(false);
    const int base = freePorts(8);
    RouterProcess p(routerArgs(dir.str() + "/router", base));
    ASSERT_TRUE(p.until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p.seen();

    int status = 0;
    std::string out = commandOutput("/usr/bin/python3 " NELVAR_SOURCE_DIR "/" + script + " " +
                                        std::to_string(base) + " " + std::to_string(base + 2) +
                                        " " + std::to_string(base + 5) + " " +
                                        std::to_string(base + 7) + " " + dir.str() + " 2>&1",
                                    status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "ok\n");
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace nelvar::testing
