// Stored scripts and printed secrets of the real program against users of the write and read
// groups, driven by librouteros, REST, the browser console and the ssh console.
#include <gtest/gtest.h>

#include "core/command_output.h"
#include "core/net_fixture.h"
#include "core/process_fixture.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

TEST(ScriptRightsRun, ScriptsAndPrintedSecretsStayWithinTheirRights) {
    if (std::system("/usr/bin/python3 -c 'import librouteros' 2>/dev/null") != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with librouteros";
    testing::ScratchDir dir(false);
    const int base = testing::freePorts(8);
    std::vector<std::string> args = {
        "-data", dir.str() + "/router", "-no-browser", "-no-discovery", "-bind", "127.0.0.1"};
    const char* services[] = {"api", "api-ssl", "www", "www-ssl", "winbox", "ssh", "telnet", "ftp"};
    for (int i = 0; i < 8; i++) {
        args.push_back(std::string("-") + services[i] + "-port");
        args.push_back(std::to_string(base + i));
    }
    testing::RouterProcess p(args);
    ASSERT_TRUE(p.until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p.seen();

    int status = 0;
    std::string out = testing::commandOutput(
        "/usr/bin/python3 " NELVAR_SOURCE_DIR "/tests/script/script_rights_librouteros.py " +
            std::to_string(base) + " " + std::to_string(base + 2) + " " + std::to_string(base + 5) +
            " " + dir.str() + " 2>&1",
        status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "ok\n");
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace nelvar
