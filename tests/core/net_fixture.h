// Helpers for tests that open loopback sockets.
#pragma once

#include <string>

#include "core/net.h"

namespace nelvar::testing {

// The first port of n consecutive ports that are free on 127.0.0.1, searched upwards from
// start; each call moves past the ports it handed out, so tests in one process do not meet.
inline int freePorts(int n, int start = 42000) {
    static int next = 0;
    if (next < start) next = start;
    for (int base = next; base + n < 65000; base++) {
        bool ok = true;
        for (int p = base; p < base + n && ok; p++) {
            std::string err;
            ok = Listener::open("127.0.0.1", p, err) != nullptr;
            if (!ok) base = p;
        }
        if (ok) {
            next = base + n;
            return base;
        }
    }
    return 0;
}

}  // namespace nelvar::testing
