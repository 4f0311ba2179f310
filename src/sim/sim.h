// The network simulation of one router.
#pragma once

#include <map>
#include <string>

namespace nelvar {

// The traffic of one interface over the last simulated second, seen from the router.
struct Rate {
    double RxBps = 0;
    double TxBps = 0;
    double RxPps = 0;
    double TxPps = 0;
};

struct Sim {
    // Interface name to its current rate; a renamed interface takes its entry along.
    std::map<std::string, Rate> rates;
};

}  // namespace nelvar
