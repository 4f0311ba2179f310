/*
 * Checks that uploads share one bound of kUploadMemory bytes: a raise past what the others leave
 * is refused and changes nothing, and a share returns on release or when its hold ends.
 */
#include "core/upload_hold.h"

#include <gtest/gtest.h>

namespace nelvar {
namespace {

TEST(UploadHold, SharesOfOneBound) {
    ASSERT_EQ(uploadsHeld(), 0u);
    // The bytes, and their base64 twice.
    EXPECT_EQ(filePeak(0), 0u);
    // 3 bytes make 4 of base64: 3 + 2 * 4 = 11. A fourth byte is padded to 8: 4 + 2 * 8 = 20.
    EXPECT_EQ(filePeak(3), 11u);
    EXPECT_EQ(filePeak(4), 20u);
    {
        UploadHold a, b;
        EXPECT_TRUE(a.raise(kUploadMemory - 10));
        EXPECT_FALSE(b.raise(11)) << "past the bound";
        EXPECT_EQ(b.held(), 0u);
        EXPECT_TRUE(b.raise(10));
        EXPECT_EQ(uploadsHeld(), kUploadMemory);
        EXPECT_TRUE(a.raise(5)) << "a smaller share changes nothing";
        EXPECT_EQ(a.held(), kUploadMemory - 10);
        a.release();
        EXPECT_EQ(uploadsHeld(), 10u);
        EXPECT_TRUE(b.raise(kUploadMemory));
        EXPECT_FALSE(a.raise(1));
    }
    EXPECT_EQ(uploadsHeld(), 0u) << "given back as the uploads end";
}

}  // namespace
}  // namespace nelvar
