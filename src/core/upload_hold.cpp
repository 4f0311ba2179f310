/*
 * Reserves memory against a shared atomic total, without a lock.
 */
#include "core/upload_hold.h"

namespace nelvar {

// Base64 turns each started group of 3 bytes into 4: n = 4 gives 4 + 2 * 8 = 20.
size_t filePeak(size_t n) { return n + 2 * (4 * ((n + 2) / 3)); }

MemoryBudget& uploadBudget() {
    static MemoryBudget uploads(kUploadMemory);
    return uploads;
}

UploadHold::~UploadHold() { release(); }

void UploadHold::release() {
    budget_.held_.fetch_sub(held_);
    held_ = 0;
}

bool UploadHold::raise(size_t n) {
    if (n <= held_) return true;
    const size_t more = n - held_;
    const size_t bound = budget_.bound_;
    size_t now = budget_.held_.load();
    do {
        // Subtracting avoids overflow; a failed exchange reloads now for another check.
        if (now > bound || more > bound - now) return false;
    } while (!budget_.held_.compare_exchange_weak(now, now + more));
    held_ = n;
    return true;
}

}  // namespace nelvar
