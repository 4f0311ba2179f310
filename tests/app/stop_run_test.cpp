// The orderly stop of the real program while clients write through the API, REST and FTP:
// what was answered as done is in the save, and what came after the signal was refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/client_script.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;

TEST(StopRun, EveryAnsweredWriteOfClientsUnderLoadIsThereAtTheNextStart) {
    if (std::system("/usr/bin/python3 -c 'import librouteros' 2>/dev/null") != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with librouteros";
    testing::ScratchDir dir(false);
    const int base = testing::freePorts(8);
    const std::vector<std::string> args = testing::routerArgs(dir.str() + "/router", base);
    const std::string script =
        "/usr/bin/python3 " NELVAR_SOURCE_DIR "/tests/app/stop_under_load.py";
    const std::string ports = " " + std::to_string(base) + " " + std::to_string(base + 2) + " " +
                              std::to_string(base + 7) + " " + dir.str();

    auto p = std::make_unique<testing::RouterProcess>(args);
    ASSERT_TRUE(p->until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p->seen();
    FILE* load = ::popen((script + " load" + ports + " 2>&1").c_str(), "r");
    ASSERT_NE(load, nullptr);
    std::string said;
    char line[4096];
    while (said.find("going\n") == std::string::npos && std::fgets(line, sizeof line, load))
        said += line;
    // The clients are all at work: the stop comes in the middle of their writes.
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(60s), 0) << p->seen();
    while (std::fgets(line, sizeof line, load)) said += line;
    EXPECT_EQ(::pclose(load), 0) << said;
    ASSERT_EQ(said, "going\ndone\n");

    p = std::make_unique<testing::RouterProcess>(args);
    ASSERT_TRUE(p->until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p->seen();
    int status = 0;
    EXPECT_EQ(testing::commandOutput(script + " check" + ports + " 2>&1", status), "ok\n");
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(60s), 0);
}

}  // namespace
}  // namespace nelvar
