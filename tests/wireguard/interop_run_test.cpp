// The real program's WireGuard interface against wireguard-go with wg and against a Python
// initiator, across a veth pair between two network namespaces the test makes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/command_output.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

TEST(WgInterop, WireguardGoAndThePythonInitiator) {
    if (std::system("command -v wireguard-go wg nsenter unshare >/dev/null 2>&1") != 0 ||
        std::system("/usr/bin/python3 -c 'import cryptography, librouteros' 2>/dev/null") != 0)
        GTEST_SKIP() << "needs wireguard-go, wg, nsenter, unshare and /usr/bin/python3 with "
                        "cryptography and librouteros";
    if (std::system("unshare --net true 2>/dev/null") != 0)
        GTEST_SKIP() << "no right to make network namespaces";
    testing::ScratchDir dir;
    std::string cmd = "unshare --net -- /usr/bin/python3 " NELVAR_SOURCE_DIR
                      "/tests/wireguard/wg_interop.py " NELVAR_BIN " " +
                      dir.str() + " 2>&1";
    int rc = 0;
    std::string out = testing::commandOutput(cmd, rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace nelvar
