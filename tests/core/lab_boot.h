// Routers booted as the lab boots them, for the tests and benchmarks that run many in one
// process: loopback only, no discovery, ports by instance number.
#pragma once

#include <memory>
#include <string>

#include "core/boot.h"
#include "core/models.h"
#include "core/router.h"
#include "core/services.h"

namespace nelvar::testing {

inline BootOptions labRouter(const std::string& dir, int index) {
    BootOptions bo;
    bo.opt.Data = dir;
    bo.opt.Instance = index;
    bo.opt.Bind = "127.0.0.1";
    bo.opt.NoMNDP = true;
    bo.opt.Identity = "r" + std::to_string(index);
    bo.model = lookupModel("hap-ac2");
    bo.labPorts = true;
    bo.quiet = true;
    return bo;
}

// The port a service of the router listens on, 0 when it has none.
inline int portOf(Router& r, const std::string& service) {
    return r.svc ? r.svc->states()[service].port : 0;
}

}  // namespace nelvar::testing
