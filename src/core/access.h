// Access rights: which rights a user's group grants and which rights a command needs.
// Every management path passes through here: Exec checks each command, paths that change
// the router without a command (file transfers) call checkRights, logins checkService.
#pragma once

#include <set>
#include <string>
#include <unordered_map>

#include "core/types.h"

namespace nelvar {

struct Router;
struct Menu;

// Rights named in a group's policy. A right is held only when the policy lists its word
// without "!".
enum Right : unsigned {
    rightWrite = 1,
    rightReboot = 2,
    rightPolicy = 4,
    rightSensitive = 8,
    rightPassword = 16,
};
using Rights = unsigned;
constexpr Rights allRights =
    rightWrite | rightReboot | rightPolicy | rightSensitive | rightPassword;

// The rights of the commands registered as stand-alone or extra menu commands, by full
// command path. A registered command missing here needs write: new commands are refused to
// read-only users until someone decides otherwise.
extern const std::unordered_map<std::string, Rights> commandRights;

// "admin+ct" is the user admin: what follows "+" is a console option, not part of the name.
std::string loginName(const std::string& name);

// Fields whose values are secrets (passwords, shared secrets, keys): shown, read and
// exported only for users who hold the sensitive right and ask for them.
const std::set<std::string>& sensitiveFields();

// Sensitive values are asked for: show-sensitive given as a bare flag word or with a value
// that does not read as false.
bool showSensitive(const Args& args);

// The rights the context's user holds. Internal contexts, the built-in "system" user and a
// user whose group is missing hold all. The caller holds the router lock.
Rights heldRights(Router& r, const Ctx& ctx);

// The trap "not enough permissions (9)" unless the user holds every right of need. The
// caller holds the router lock.
Err checkRights(Router& r, const Ctx& ctx, Rights need);

// The rights a command needs: m is null for a stand-alone command, path is the full
// normalised command path. For a menu command the caller holds the router lock.
Rights commandNeeds(Router& r, const Ctx& ctx, const Menu* m, const std::string& path,
                    const Args& args);

// A login through a service: refused only when the group's policy holds "!" and the
// service's policy word. The caller holds the router lock.
Err checkService(Router& r, const std::string& user, const std::string& via);

// Registers /password, the password change of the command's user.
void registerPasswordCommand();

}  // namespace nelvar
