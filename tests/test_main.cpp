#include <gtest/gtest.h>

#include "app/init.h"
#include "script/ros_resolve.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    nelvar::initProcess();
    // Name look-ups of scripts answer from the static table only: tests never reach the network.
    nelvar::allowDNSLookups = false;
    return RUN_ALL_TESTS();
}
