// What the lab tells one of its routers each tick; a router outside the lab has none.
#pragma once

namespace nelvar {

struct LabView {
    // Whether the router's uplink reaches the lab's internet.
    bool online = true;
};

}  // namespace nelvar
