// The registries that attach behaviour to menus: store hooks and extra commands.
// Filled once by initProcess before any router exists; read-only afterwards.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/types.h"

namespace nelvar {

struct Router;
struct Menu;

// May fill the new item or refuse it.
using AddHook = std::function<Err(Router&, const Menu&, Item&)>;
using AfterAddHook = std::function<void(Router&, Item&)>;
// Sees the item before the change and may alter the changes or refuse them.
using SetHook = std::function<Err(Router&, const Menu&, Item& before, Args& changes)>;
using AfterSetHook = std::function<void(Router&, Item&, const Item& old)>;
// May refuse; returns handled() when it carried out the removal itself.
using DelHook = std::function<Err(Router&, Item&, bool internal)>;
using AfterDelHook = std::function<void(Router&, Item&)>;
// Refreshes live values before an item is read.
using GetHook = std::function<void(Router&, Item&)>;

// Keyed by store path.
extern std::unordered_map<std::string, AddHook> addHooks;
extern std::unordered_map<std::string, AfterAddHook> afterAddHooks;
extern std::unordered_map<std::string, SetHook> setHooks;
extern std::unordered_map<std::string, AfterSetHook> afterSetHooks;
extern std::unordered_map<std::string, DelHook> delHooks;
extern std::unordered_map<std::string, AfterDelHook> afterDelHooks;
// Keyed by menu path.
extern std::unordered_map<std::string, GetHook> getHooks;

// Fields that name items of a store without declaring a reference, by store path.
extern const std::unordered_map<std::string, std::vector<std::string>> refFields;

// The answer of a delete hook that removed the item by other means.
Trap handled();
bool isHandled(const Err& e);

// Stand-alone commands, run without the router lock; keyed by command path.
using SpecialCommand = std::function<Out(Router&, Ctx&, Args&, const Emit&)>;
// Extra menu commands, run under the router lock; keyed by menu path + "/" + word.
using MenuCommand = std::function<Out(Router&, Ctx&, const Menu&, Args&, const Emit&)>;

extern std::unordered_map<std::string, SpecialCommand> specialCommands;
extern std::unordered_map<std::string, MenuCommand> menuCommands;

}  // namespace nelvar
