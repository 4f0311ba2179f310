/*
 * Defines the registries, empty until start-up fills them, and the signal by which a delete hook
 * reports a removal it carried out itself.
 */
#include "core/hooks.h"

namespace nelvar {

std::unordered_map<std::string, AddHook> addHooks;
std::unordered_map<std::string, AfterAddHook> afterAddHooks;
std::unordered_map<std::string, SetHook> setHooks;
std::unordered_map<std::string, AfterSetHook> afterSetHooks;
std::unordered_map<std::string, DelHook> delHooks;
std::unordered_map<std::string, AfterDelHook> afterDelHooks;
std::unordered_map<std::string, GetHook> getHooks;

const std::unordered_map<std::string, std::vector<std::string>> refFields = {
    {"/interface",
     {"interface", "bridge", "in-interface", "out-interface", "on-interface", "port",
      "actual-interface", "parent"}},
};

std::unordered_map<std::string, SpecialCommand> specialCommands;
std::unordered_map<std::string, MenuCommand> menuCommands;

Trap handled() { return Trap{"__handled", 0}; }

// A null error is not handled. The match is on the message text, so no real refusal may carry it.
bool isHandled(const Err& e) { return e && e->Msg == "__handled"; }

}  // namespace nelvar
