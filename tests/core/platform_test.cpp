#include "core/platform.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace nelvar {
namespace {

TEST(Platform, ExeDirIsTheProgramsFolder) {
    namespace fs = std::filesystem;
    fs::path dir = exeDir();
    EXPECT_TRUE(dir.is_absolute());
    EXPECT_TRUE(fs::exists(dir / program_invocation_short_name));
}

TEST(Platform, StackBoundsOfThisThreadAndAnother) {
    auto check = [] {
        uintptr_t low = stackLow();
        ASSERT_NE(low, 0u);
        EXPECT_LT(low, stackNow());
        EXPECT_GT(stackNow() - low, size_t(1) << 20);
    };
    check();
    std::thread(check).join();
}

}  // namespace
}  // namespace nelvar
