// The real-router calls between two machines: the simulator and a second program that plays
// the real router, each in a network namespace of its own, joined by a veth pair.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/command_output.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

TEST(RealRouterVeth, DiagnosisTrustAndRefusalAcrossTwoNamespaces) {
    if (std::system("command -v nsenter unshare curl arp ip >/dev/null 2>&1") != 0 ||
        std::system("/usr/bin/python3 -c 'import urllib.request' 2>/dev/null") != 0)
        GTEST_SKIP() << "needs nsenter, unshare, curl, arp, ip and /usr/bin/python3";
    if (std::system("unshare --net --mount true 2>/dev/null") != 0)
        GTEST_SKIP() << "no right to make network and mount namespaces";
    testing::ScratchDir dir;
    int rc = 0;
    std::string out =
        testing::commandOutput("unshare --net --mount -- /usr/bin/python3 " NELVAR_SOURCE_DIR
                               "/tests/realrouter/veth_peer.py " NELVAR_BIN " " +
                                   dir.str() + " 2>&1",
                               rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace nelvar
