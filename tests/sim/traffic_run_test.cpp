// A freshly started program whose network fills and moves by itself, as librouteros sees it.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/process_fixture.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

// Starts the simulated router as a separate process on loopback, waits for the last line of its
// start-up text and reads the API port from that text, then leaves the checking to a Python script
// that talks to the port.
TEST(TrafficRun, TheNetworkFillsAndMoves) {
    if (std::system("/usr/bin/python3 -c 'import librouteros' 2>/dev/null") != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with librouteros";
    testing::ScratchDir dir(false);
    testing::RouterProcess p({"-data", dir.str(), "-no-browser", "-no-discovery", "-bind",
                              "127.0.0.1", "-instance", "56"});
    ASSERT_TRUE(p.until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p.seen();
    const std::string api = testing::summaryPort(p.seen(), "RouterOS API");
    ASSERT_FALSE(api.empty()) << p.seen();

    // With stderr merged in, a Python traceback appears in the failure message and also breaks the
    // exact match on ok.
    const std::string cmd =
        "/usr/bin/python3 " NELVAR_SOURCE_DIR "/tests/sim/traffic_librouteros.py " + api + " 2>&1";
    int rc = 0;
    const std::string out = testing::commandOutput(cmd, rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "ok\n");
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace nelvar
