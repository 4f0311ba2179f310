// The keys of other routers kept between runs: a key trusted now reaches known-routers in the
// data folder and nothing else, whatever the file is a name of.
#include "proto/known_routers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/scratch_dir.h"

namespace nelvar {
namespace {

namespace fs = std::filesystem;

TEST(KnownRouters, ANewKeyNeverReachesAFileElsewhere) {
    testing::ScratchDir dir;
    const fs::path elsewhere = dir.path() / "elsewhere", file = dir.path() / "known-routers";
    // A last line without its line end, as a hand edit may leave it.
    std::ofstream(elsewhere) << "[192.0.2.1]:8729 tls-sha256 aa";
    fs::create_hard_link(elsewhere, file);
    setKnownRoutersFile(file.string());
    EXPECT_NE(trustTLSCert("192.0.2.1:8729", "bb"), "") << "the kept line was read";
    EXPECT_EQ(trustTLSCert("192.0.2.2:8729", "cc"), "");
    EXPECT_EQ(dir.read("elsewhere"), "[192.0.2.1]:8729 tls-sha256 aa");
    EXPECT_EQ(dir.read("known-routers"),
              "[192.0.2.1]:8729 tls-sha256 aa\n[192.0.2.2]:8729 tls-sha256 cc\n");
    EXPECT_EQ(fs::hard_link_count(file), 1u);
    EXPECT_EQ(dir.mode("known-routers"), 0600u);
    setKnownRoutersFile("");
}

}  // namespace
}  // namespace nelvar
