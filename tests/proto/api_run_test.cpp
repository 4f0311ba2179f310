// The real program answers the API as users' tools reach it: librouteros over api and
// api-ssl.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "core/command_output.h"
#include "core/process_fixture.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

// Returns the script's output with its error text mixed in. A non-zero exit code is appended, so a
// failed script cannot compare equal to "ok\n" and the test shows why.
std::string runScript(const std::string& args) {
    std::string cmd =
        "/usr/bin/python3 " NELVAR_SOURCE_DIR "/tests/proto/api_librouteros.py " + args + " 2>&1";
    int rc = 0;
    std::string out = testing::commandOutput(cmd, rc);
    if (rc == -1) return "cannot run python";
    return rc == 0 ? out : out + "(exit " + std::to_string(rc) + ")";
}

// The port of a service as the start-up summary shows it ("  RouterOS API       1.2.3.4:8728").
std::string summaryPort(const std::string& console, const std::string& label) {
    std::smatch m;
    // The spaces required after the label keep "RouterOS API" from matching the "RouterOS API-SSL"
    // line. The label goes into the pattern unescaped, so it must hold no special regex
    // characters.
    std::regex re("\n  " + label + " +[^\n]*:([0-9]+)\n");
    return std::regex_search(console, m, re) ? m[1].str() : "";
}

TEST(ApiRun, LibrouterosAgainstTheProgram) {
    // A missing interpreter and a missing module both give a non-zero status, and either skips the
    // test.
    if (std::system("/usr/bin/python3 -c 'import librouteros' 2>/dev/null") != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with librouteros";
    testing::ScratchDir dir(false);
    testing::RouterProcess p({"-data", dir.str(), "-no-browser", "-no-discovery", "-bind",
                              "127.0.0.1", "-instance", "51"});
    // The ports are read from the console text seen so far, so wait for this line before searching
    // it.
    ASSERT_TRUE(p.until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p.seen();
    std::string api = summaryPort(p.seen(), "RouterOS API"),
                ssl = summaryPort(p.seen(), "RouterOS API-SSL");
    ASSERT_FALSE(api.empty() || ssl.empty()) << p.seen();
    EXPECT_EQ(runScript(api), "ok\n");
    EXPECT_EQ(runScript(ssl + " tls"), "ok\n");
    // An interrupt must end the program in an orderly way, with exit code 0.
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace nelvar
