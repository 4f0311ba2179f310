/*
 * Fills the hook registries by calling each group's register function.
 */
#include "config/hooks_menu.h"

namespace nelvar {

void registerMenuHooks() {
    registerNetHooks();
    registerSystemHooks();
    registerClockHooks();
    registerServiceHooks();
}

}  // namespace nelvar
