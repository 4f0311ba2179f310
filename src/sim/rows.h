// Small table helpers shared by the stages of the simulation; the caller holds the router
// lock.
#pragma once

#include <string>
#include <vector>

#include "core/router.h"
#include "core/schema.h"

namespace nelvar::simrows {

// The rows that a menu shows, in table order; empty for an unknown menu.
inline std::vector<ItemP> list(Router& r, const std::string& menuPath) {
    const Menu* m = menuAt(menuPath);
    return m ? r.itemsOf(*m) : std::vector<ItemP>{};
}

// The stored row of a store with this .id, or null.
inline ItemP byID(Router& r, const std::string& store, const std::string& id) {
    auto t = r.T.find(store);
    if (t == r.T.end() || id.empty()) return nullptr;
    for (const auto& it : t->second.Items)
        if (it->get(".id") == id) return it;
    return nullptr;
}

// An internal add through the menu, so that defaults and hooks apply; null when refused.
inline ItemP add(Router& r, const std::string& menuPath, const Args& args) {
    const Menu* m = menuAt(menuPath);
    return m ? r.addItem(*m, args, true).item : nullptr;
}

inline void remove(Router& r, const std::string& menuPath, const ItemP& row) {
    if (const Menu* m = menuAt(menuPath); m && row) r.removeItem(*m, row, true);
}

// Unix seconds of the host clock, as hidden expiry keys hold them.
int64_t unixNow();

}  // namespace nelvar::simrows
