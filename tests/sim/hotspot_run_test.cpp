// Hotspot logins of the real program, driven as users drive them: librouteros over the API,
// with a FreeRADIUS server on loopback behind the RADIUS logins.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/process_fixture.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

TEST(HotspotRun, LoginsLocalAndThroughRADIUS) {
    if (std::system("/usr/bin/python3 -c 'import librouteros' 2>/dev/null") != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with librouteros";
    if (std::system("command -v freeradius >/dev/null") != 0) GTEST_SKIP() << "no freeradius";
    testing::ScratchDir dir;
    testing::RouterProcess p({"-data", dir.str() + "/data", "-no-browser", "-no-discovery", "-bind",
                              "127.0.0.1", "-instance", "54"});
    ASSERT_TRUE(p.until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p.seen();
    const std::string api = testing::summaryPort(p.seen(), "RouterOS API");
    ASSERT_FALSE(api.empty()) << p.seen();

    std::string cmd = "/usr/bin/python3 " NELVAR_SOURCE_DIR "/tests/sim/hotspot_librouteros.py " +
                      api + " " + dir.str() + " 2>&1";
    int rc = 0;
    const std::string out = testing::commandOutput(cmd, rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "ok\n");
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace nelvar
