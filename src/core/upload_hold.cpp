#include "core/upload_hold.h"

#include <atomic>

namespace nelvar {

namespace {

std::atomic<size_t> inFlight{0};

}  // namespace

size_t filePeak(size_t n) { return n + 2 * (4 * ((n + 2) / 3)); }

UploadHold::~UploadHold() { release(); }

void UploadHold::release() {
    inFlight.fetch_sub(held_);
    held_ = 0;
}

bool UploadHold::raise(size_t n) {
    if (n <= held_) return true;
    const size_t more = n - held_;
    size_t now = inFlight.load();
    do {
        if (now > kUploadMemory || more > kUploadMemory - now) return false;
    } while (!inFlight.compare_exchange_weak(now, now + more));
    held_ = n;
    return true;
}

size_t uploadsHeld() { return inFlight.load(); }

}  // namespace nelvar
