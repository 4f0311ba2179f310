#include "core/command_args.h"

#include <map>
#include <set>

#include "core/values.h"

namespace nelvar {

namespace {

// The arguments each command carries out, and what a refusal leaves undone.
struct Taken {
    std::set<std::string> names;
    const char* undone;
};
const std::map<std::string, Taken> kTaken = {
    {"/system/reboot", {{}, "the router was not rebooted"}},
    {"/system/shutdown", {{}, "the router was not shut down"}},
    {"/system/reset-configuration", {{}, "nothing was reset"}},
    {"/sim/factory-defaults", {{}, "nothing was reset"}},
    {"/sim/power-on", {{}, "the router was not powered on"}},
    {"/sim/change-model", {{"model", "key", "keep-users"}, "the model was not changed"}},
    // A backup is never encrypted: one saved with a password would be the plain file its user
    // believes locked. dont-encrypt=yes asks for what every backup is; no asks for the rest.
    {"/system/backup/save", {{"name", "dont-encrypt"}, "no backup was saved"}},
    {"/system/backup/load", {{"name"}, "nothing was loaded"}},
};

// Switches that ask for what the command does only when they are on: off, they ask for what
// it does not carry out.
const std::set<std::string> kOnlyWhenOn = {"dont-encrypt"};

bool asksForMore(const std::string& name, const std::string& value) {
    std::string b;
    return kOnlyWhenOn.count(name) && !value.empty() && !(normBool(value, b) && b == "true");
}

}  // namespace

Err unsupportedArgs(const std::string& path, const Args& args) {
    auto p = kTaken.find(path);
    if (p == kTaken.end()) return std::nullopt;
    std::string names;
    int n = 0;
    for (const auto& [k, v] : args) {
        // Words of the protocol that carried the command (.proplist, .tag) ask nothing of it.
        if (k.empty() || k[0] == '.' || (p->second.names.count(k) && !asksForMore(k, v))) continue;
        names += (n++ ? ", " : "") + k;
    }
    if (n == 0) return std::nullopt;
    return trap("failure: %s %s %s not supported, %s", n == 1 ? "argument" : "arguments",
                names.c_str(), n == 1 ? "is" : "are", p->second.undone);
}

}  // namespace nelvar
