// A random source that gives nothing, for trying what each of its users does then.
#pragma once

#include "core/random.h"

namespace nelvar::testing {

// While it lives, every draw of random bytes fails.
struct NoRandomBytes {
    NoRandomBytes() {
        replaceRandomSource([](void*, size_t) { return false; });
    }
    ~NoRandomBytes() { replaceRandomSource(nullptr); }
    NoRandomBytes(const NoRandomBytes&) = delete;
    NoRandomBytes& operator=(const NoRandomBytes&) = delete;
};

}  // namespace nelvar::testing
