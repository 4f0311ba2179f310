#include "core/random.h"

#include <atomic>
#include <cerrno>

#ifdef _WIN32
#include <windows.h>
// windows.h first: bcrypt needs its types.
#include <bcrypt.h>
#pragma comment(lib, "bcrypt.lib")
#else
#include <sys/random.h>
#endif

namespace nelvar {

namespace {

// The kernel's bytes rather than OpenSSL's: they need no library that may be missing, and
// the first use of OpenSSL's generator costs milliseconds of set-up.
bool systemBytes(void* buf, size_t n) {
#ifdef _WIN32
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
#endif
}

std::atomic<RandomSource> source{nullptr};

}  // namespace

bool randomBytes(void* buf, size_t n) {
    RandomSource s = source.load(std::memory_order_acquire);
    return s ? s(buf, n) : systemBytes(buf, n);
}

void replaceRandomSource(RandomSource s) { source.store(s, std::memory_order_release); }

}  // namespace nelvar
