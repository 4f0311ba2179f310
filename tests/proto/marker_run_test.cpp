// The real program's discovery against the simulator's marker message as a UDP socket sends
// it, in a network namespace of the test's own where only loopback is up.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/command_output.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

TEST(MndpRun, MarkersAreTakenOnlyWithAMACAndPortsThatCouldBeReal) {
    if (std::system("unshare --net true 2>/dev/null") != 0)
        GTEST_SKIP() << "no right to make network namespaces";
    testing::ScratchDir dir;
    int rc = 0;
    std::string out = testing::commandOutput("unshare --net -- /usr/bin/python3 " NELVAR_SOURCE_DIR
                                             "/tests/proto/marker_run.py " NELVAR_BIN " " +
                                                 dir.str() + " 2>&1",
                                             rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace nelvar
