// The network lab: the primary router and the further devices wired to it.
#pragma once

#include <memory>
#include <string>

#include "core/options.h"

namespace nelvar {

struct Router;

struct Lab {
    Router& primary;
    Options opt;
    std::string file;  // lab.json in the primary router's data folder

    // Boots the saved further routers and starts the lab's loop.
    void start();
    // Saves everything at the end of the process: the lab file, then every router of the
    // lab, marked changed first so that each writes its configuration.
    void saveAll();
};

std::shared_ptr<Lab> newLab(Router& primary, const Options& opt);

}  // namespace nelvar
