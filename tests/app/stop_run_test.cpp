// The orderly stop of the real program while clients write through the API, REST and FTP:
// what was answered as done is in the save, and what came after the signal was refused; FTP
// transfers that stall do not hold it up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// A transfer that its client neither reads nor feeds does not hold the stop up: the stop
// ends its data connection as it ends its session; nor does a web terminal whose browser reads
// none of its output, while one that reads gets a last line and a close frame, as at a reboot.
// The stop's limit for tasks that hang is set far beyond the wait here, so that a stop that
// waited for them would not end in time.
TEST(StopRun, StalledFtpTransfersAndTerminalsDoNotHoldTheStopUp) {
    if (std::system("/usr/bin/python3 -c 'import librouteros' 2>/dev/null") != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with librouteros";
    testing::ScratchDir dir(false);
    const int base = testing::freePorts(8);
    ::setenv("NELVAR_STOP_LIMIT", "600", 1);
    testing::RouterProcess p(testing::routerArgs(dir.str() + "/router", base));
    ::unsetenv("NELVAR_STOP_LIMIT");
    ASSERT_TRUE(p.until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p.seen();
    FILE* stall = ::popen(
        ("/usr/bin/python3 " NELVAR_SOURCE_DIR "/tests/app/stop_stalled.py " +
         std::to_string(base + 7) + " " + std::to_string(base + 2) + " " + dir.str() + " 2>&1")
            .c_str(),
        "r");
    ASSERT_NE(stall, nullptr);
    std::string said;
    char line[4096];
    while (said.find("stalled\n") == std::string::npos && std::fgets(line, sizeof line, stall))
        said += line;
    ASSERT_EQ(said, "stalled\n");
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(30s), 0) << p.seen();
    std::ofstream(dir.str() + "/stopped").put('\n');
    while (std::fgets(line, sizeof line, stall)) said += line;
    EXPECT_EQ(::pclose(stall), 0) << said;
    EXPECT_EQ(said, "stalled\ndone\n");
}

}  // namespace
}  // namespace nelvar
