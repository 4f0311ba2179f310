// The management services (/ip/service): a port must be one, and a change of port or of
// disabled moves the service.
#include <exception>

#include "config/hooks_menu.h"
#include "core/console.h"
#include "core/hooks.h"
#include "core/router.h"
#include "core/values.h"

namespace nelvar {

namespace {

Err serviceSet(Router&, const Menu&, Item&, Args& changes) {
    auto port = changes.find("port");
    if (port == changes.end()) return std::nullopt;
    int n = wholeOr(port->second, 0);
    if (n < 1 || n > 65535) return trap("invalid value for argument port");
    return std::nullopt;
}

// apply takes the router lock itself, and the hook runs under it: the service moves in a
// task of its own, after the change has answered.
void serviceAfterSet(Router& r, Item& it, const Item& old) {
    if (it.get("port") == old.get("port") && it.get("disabled") == old.get("disabled")) return;
    if (!r.onSvc) return;
    r.spawn([apply = r.onSvc, name = it.get("name")] {
        try {
            apply(name);
        } catch (const std::exception& e) {
            problem(std::string("service error: ") + e.what());
        }
    });
}

}  // namespace

void registerServiceHooks() {
    setHooks["/ip/service"] = serviceSet;
    afterSetHooks["/ip/service"] = serviceAfterSet;
}

}  // namespace nelvar
