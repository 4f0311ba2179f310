// The network tools, status commands and script jobs of the real program, driven as users
// drive them: librouteros and raw API sentences, and the ssh console.
#include <gtest/gtest.h>

#include "core/process_fixture.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

TEST(ToolsRun, PingToolsAndStatusFromOutside) {
    if (std::system("/usr/bin/python3 -c 'import librouteros' 2>/dev/null") != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with librouteros";
    testing::ScratchDir dir(false);
    testing::RouterProcess p({"-data", dir.str(), "-no-browser", "-no-discovery", "-bind",
                              "127.0.0.1", "-instance", "58"});
    ASSERT_TRUE(p.until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p.seen();
    const std::string api = testing::summaryPort(p.seen(), "RouterOS API"),
                      ssh = testing::summaryPort(p.seen(), "SSH");
    ASSERT_FALSE(api.empty() || ssh.empty()) << p.seen();

    int status = 0;
    std::string out = testing::commandOutput("/usr/bin/python3 " NELVAR_SOURCE_DIR
                                             "/tests/cli/tools_librouteros.py " +
                                                 api + " " + ssh + " " + dir.str() + " 2>&1",
                                             status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "ok\n");
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace nelvar
