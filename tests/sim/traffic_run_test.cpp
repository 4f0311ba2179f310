// A freshly started program whose network fills and moves by itself, as librouteros sees it.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "core/process_fixture.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

TEST(TrafficRun, TheNetworkFillsAndMoves) {
    if (std::system("/usr/bin/python3 -c 'import librouteros' 2>/dev/null") != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with librouteros";
    testing::ScratchDir dir(false);
    testing::RouterProcess p({"-data", dir.str(), "-no-browser", "-no-discovery", "-bind",
                              "127.0.0.1", "-instance", "54"});
    ASSERT_TRUE(p.until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p.seen();
    std::smatch m;
    const std::string seen = p.seen();
    ASSERT_TRUE(std::regex_search(seen, m, std::regex("\n  RouterOS API +[^\n]*:([0-9]+)\n")))
        << seen;

    const std::string cmd = "/usr/bin/python3 " NELVAR_SOURCE_DIR
                            "/tests/sim/traffic_librouteros.py " +
                            m[1].str() + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_TRUE(f);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    EXPECT_EQ(pclose(f), 0) << out;
    EXPECT_EQ(out, "ok\n");
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace nelvar
