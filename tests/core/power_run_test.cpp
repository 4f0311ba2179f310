// A reboot given through the API of the real program, as a management tool gives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/command_output.h"
#include "core/process_fixture.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

namespace fs = std::filesystem;

// Reboots the router, then logs in again once it runs; prints one line per finding. The reboot
// follows the answer: the session is asked again until it ends, and the boot lasts long enough
// for a login to meet it on a busy machine.
const char* const rebootScript = R"PY(
import sys, time, librouteros
port = int(sys.argv[1])
def login():
    return librouteros.connect(host="127.0.0.1", port=port, username="admin", password="",
                               timeout=10)
api = login()
tuple(api("/sim/settings/set", **{"boot-time": "5s"}))
print("answer", list(api("/system/reboot")))
deadline = time.time() + 30
try:
    while time.time() < deadline:
        tuple(api("/system/identity/print"))
        time.sleep(0.05)
    print("still open")
except Exception:
    print("closed")
try:
    login()
    print("login while booting")
except Exception:
    print("refused while booting")
deadline = time.time() + 30
while True:
    try:
        api = login()
        break
    except Exception:
        if time.time() > deadline:
            print("never came back")
            sys.exit(1)
        time.sleep(0.2)
print("log", [row["message"] for row in api("/log/print")])
)PY";

TEST(PowerRun, RebootThroughTheAPI) {
    if (!fs::exists("/usr/bin/python3") ||
        std::system("/usr/bin/python3 -c 'import librouteros' 2>/dev/null") != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 with librouteros";
    testing::ScratchDir scratch(false);
    const fs::path& dir = scratch.path();
    testing::RouterProcess p({"-data", dir.string(), "-no-browser", "-no-discovery", "-bind",
                              "127.0.0.1", "-instance", "49"});
    ASSERT_TRUE(p.until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p.seen();
    fs::path script = dir / "reboot.py";  // the router has made the folder by now
    std::ofstream(script) << rebootScript;
    // Routers of other tests may hold the instance's own port, which then moves on.
    const std::string api = testing::summaryPort(p.seen(), "RouterOS API");
    ASSERT_FALSE(api.empty()) << p.seen();

    int rc = 0;
    std::string out =
        testing::commandOutput("/usr/bin/python3 " + script.string() + " " + api + " 2>&1", rc);
    EXPECT_EQ(rc, 0) << out;

    EXPECT_NE(out.find("answer []\n"), std::string::npos) << out;
    EXPECT_NE(out.find("closed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("refused while booting\n"), std::string::npos) << out;
    EXPECT_NE(out.find("'all interfaces initialised'"), std::string::npos) << out;

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace nelvar
