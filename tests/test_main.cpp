#include <gtest/gtest.h>

#include "core/init.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    nelvar::initProcess();
    return RUN_ALL_TESTS();
}
