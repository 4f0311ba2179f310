// Helpers of the benchmarks that measure against a peer on loopback.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/net.h"

// A listener on the first free loopback port from `from` on; the program ends without one.
inline std::shared_ptr<nelvar::Listener> listenLoopback(int& port, int from) {
    std::string err;
    for (port = from; port < from + 1000; ++port)
        if (auto ln = nelvar::Listener::open("127.0.0.1", port, err)) return ln;
    std::printf("no free port: %s\n", err.c_str());
    std::exit(1);
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
