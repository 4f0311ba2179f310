#include <gtest/gtest.h>

#include "app/init.h"
#include "script/ros_resolve.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    nelvar::initProcess();
    // Name look-ups answer from the static table only and ping measures nothing real: tests
    // never reach the network.
    nelvar::allowRealNetwork = false;
    return RUN_ALL_TESTS();
}
