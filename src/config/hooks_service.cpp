// The management services (/ip/service): a port must be one, and a change of port or of
// disabled moves the service.
#include <charconv>
#include <cstdio>
#include <exception>
#include <thread>

#include "config/hooks_menu.h"
#include "core/hooks.h"
#include "core/router.h"

namespace nelvar {

namespace {

Err serviceSet(Router&, const Menu&, Item&, Args& changes) {
    auto port = changes.find("port");
    if (port == changes.end()) return std::nullopt;
    const std::string& text = port->second;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) n = 0;
    if (n < 1 || n > 65535) return trap("invalid value for argument port");
    return std::nullopt;
}

// apply takes the router lock itself, and the hook runs under it: the service moves in a
// task of its own, after the change has answered.
void serviceAfterSet(Router& r, Item& it, const Item& old) {
    if (it.get("port") == old.get("port") && it.get("disabled") == old.get("disabled")) return;
    if (!r.onSvc) return;
    std::thread([apply = r.onSvc, name = it.get("name")] {
        try {
            apply(name);
        } catch (const std::exception& e) {
            std::printf("  ! service error: %s\n", e.what());
        }
    }).detach();
}

}  // namespace

void registerServiceHooks() {
    setHooks["/ip/service"] = serviceSet;
    afterSetHooks["/ip/service"] = serviceAfterSet;
}

}  // namespace nelvar
