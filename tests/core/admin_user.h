// The user "admin" in the group "full", for routers whose tables otherwise start empty: a
// console's commands hold the rights of their user, and without a user they hold none.
#pragma once

#include <mutex>

#include "core/router.h"
#include "core/schema.h"

namespace nelvar {

inline void addAdmin(Router& r) {
    std::lock_guard<std::mutex> l(r.mu);
    r.addItem(*menuAt("/user/group"), {{"name", "full"}}, true);
    r.addItem(*menuAt("/user"), {{"name", "admin"}, {"group", "full"}}, true);
}

}  // namespace nelvar
