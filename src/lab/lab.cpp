#include "lab/lab.h"

#include "core/router.h"

namespace nelvar {

MACSet labMACs;

std::shared_ptr<Lab> newLab(Router& primary, const Options& opt) {
    return std::make_shared<Lab>(Lab{primary, opt, opt.Data + "/lab.json"});
}

// The lab holds no further devices yet: the primary router is all there is to start or save.
void Lab::start() {}

void Lab::saveAll() {
    {
        std::lock_guard<std::mutex> l(primary.mu);
        primary.markDirty();
    }
    primary.save();
}

}  // namespace nelvar
