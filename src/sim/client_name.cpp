/*
 * Picks a free client name by collecting the names in /sim/client into a set, then testing the
 * plain name and numbered ones against it.
 */
#include "sim/client_name.h"

#include <fmt/format.h>

#include <unordered_set>

#include "core/router.h"

namespace nelvar {

std::string uniqueClientName(Router& r, const std::string& name) {
    std::unordered_set<std::string> taken;
    for (const ItemP& it : r.T["/sim/client"].Items) taken.insert(it->get("name"));
    if (!taken.count(name)) return name;
    for (int i = 2;; i++) {
        std::string candidate = fmt::format("{}-{}", name, i);
        if (!taken.count(candidate)) return candidate;
    }
}

}  // namespace nelvar
