// The simulated network of the real program, driven as users drive it: librouteros over the
// API and the ssh console.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/process_fixture.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

TEST(SimRun, TheNetworkAsToolsSeeIt) {
    if (std::system("/usr/bin/python3 -c 'import librouteros' 2>/dev/null") != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with librouteros";
    testing::ScratchDir dir;
    // The router's own simulation is under test: its uplink stays out of the network lab,
    // whose cable would otherwise own ether1.
    {
        std::ofstream lab(dir.path() / "lab.json");
        lab << R"({"devices":[{"id":"r1","kind":"router","name":"MikroTik-54","primary":true},)"
               R"({"id":"inet","kind":"internet","name":"Internet"}],"links":[],"seq":0})";
    }
    testing::RouterProcess p({"-data", dir.str(), "-no-browser", "-no-discovery", "-bind",
                              "127.0.0.1", "-instance", "53"});
    ASSERT_TRUE(p.until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p.seen();
    std::string api = testing::summaryPort(p.seen(), "RouterOS API"),
                ssh = testing::summaryPort(p.seen(), "SSH");
    ASSERT_FALSE(api.empty() || ssh.empty()) << p.seen();

    std::string cmd = "/usr/bin/python3 " NELVAR_SOURCE_DIR "/tests/sim/sim_librouteros.py " + api +
                      " " + ssh + " " + dir.str() + " 2>&1";
    int rc = 0;
    const std::string out = testing::commandOutput(cmd, rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "ok\n");
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace nelvar
