// The real program's discovery against the simulator's marker message as a UDP socket sends
// it, in a network namespace of the test's own where only loopback is up.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/namespaced_script.h"

namespace nelvar {
namespace {

TEST(MndpRun, MarkersAreTakenOnlyWithAMACAndPortsThatCouldBeReal) {
    if (std::system("unshare --net true 2>/dev/null") != 0)
        GTEST_SKIP() << "no right to make network namespaces";
    int rc = 0;
    std::string out = testing::namespacedScript("proto/marker_run.py", rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace nelvar
