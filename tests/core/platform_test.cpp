#include "core/platform.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace nelvar {
namespace {

TEST(Platform, ExeDirIsTheProgramsFolder) {
    namespace fs = std::filesystem;
    fs::path dir = exeDir();
    EXPECT_TRUE(dir.is_absolute());
    EXPECT_TRUE(fs::exists(dir / "nelvar_tests"));
}

}  // namespace
}  // namespace nelvar
