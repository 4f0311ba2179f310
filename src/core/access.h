// Access rights: which rights a context holds and which rights a command needs. decide is
// the one place that says whether a context may run a command with its arguments; every
// management path reaches it, through Exec or, for what the interpreter answers itself,
// directly. Writes to the file store are checked by putFile with the caller's context.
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
enum Right : Rights {
    rightWrite = 1,
    rightReboot = 2,
    rightPolicy = 4,
    rightSensitive = 8,
    rightPassword = 16,
};
constexpr Rights allRights =
    rightWrite | rightReboot | rightPolicy | rightSensitive | rightPassword;

// The rights of the commands registered as stand-alone or extra menu commands, and of the
// colon commands that reach the router, by full command path. A registered command missing
// here needs write: new commands are refused to read-only users until someone decides
// otherwise.
extern const std::unordered_map<std::string, Rights> commandRights;

// "admin+ct" is the user admin: what follows "+" is a console option, not part of the name.
std::string loginName(const std::string& name);

// Fields whose values are secrets (passwords, shared secrets, keys): shown, read and
// exported only for users who hold the sensitive right and ask for them.
const std::set<std::string>& sensitiveFields();

// Sensitive values are asked for: show-sensitive given as a bare flag word or with a value
// that does not read as false.
bool showSensitive(const Args& args);

// The rights that the words of a policy grant.
Rights policyRights(const std::string& policy);

// The /user row who acts as: the row of its name, unless it is disabled or, for an identity
// that names the row it logged in as, is another row than that one (the user was removed or
// renamed, and the name perhaps given to someone else). Null when there is none such: who then
// holds no right at all. The caller holds the router lock.
ItemP userRow(Router& r, const Identity& who);

// The rights of a user by name: those of the group, none without user or group or for a
// disabled user. The caller holds the router lock.
Rights userRights(Router& r, const std::string& name);
// The rights of a user's group, also while the user is disabled: what its stored code may be
// given, which a user disabled for a while keeps. The caller holds the router lock.
Rights groupRights(Router& r, const std::string& name);

// The rights the context holds: all for the program; for a user those of the group, none
// when the user (see userRow) or the group does not exist; never more than the limit of who
// gives it. The caller holds the router lock.
Rights heldRights(Router& r, const Ctx& ctx);
// The rights a user's identity holds: those of the group within its limit.
Rights heldRights(Router& r, const Identity& who);

// The trap "not enough permissions (9)" unless the context holds every right of need; a user
// without a row (userRow) is refused even what needs no right, such as reading. A granted
// sensitive right is told to the context's Secrets. The caller holds the router lock.
Err checkRights(Router& r, const Ctx& ctx, Rights need);

// The rights a command needs: m is null for a stand-alone or colon command, path is the full
// normalised command path. Reads the router only for menu commands.
Rights commandNeeds(Router& r, const Ctx& ctx, const Menu* m, const std::string& path,
                    const Args& args);

// The decision: whether the context may run the command at path (normalised, such as
// "/ip/address/add", "/export" or ":execute") with these arguments. The caller holds the
// router lock.
Err decide(Router& r, const Ctx& ctx, const std::string& path, const Args& args);
// The same for a menu command whose menu the caller has found already.
Err decide(Router& r, const Ctx& ctx, const Menu& m, const std::string& path, const Args& args);

// A backup holds every secret of the configuration, so only a context with the sensitive
// right may read what is in it; so does an export saved with its secrets (markSecret), which
// is kept like a backup.
bool isBackup(const Item& fileRow);
void markSecret(Item& fileRow);
bool readsBackups(Router& r, const Ctx& ctx);
// Reading a file's contents (an import, a download, a transfer) by this context; the
// caller holds the router lock.
Err checkFileRead(Router& r, const Ctx& ctx, const Item& fileRow);

// Every check of a change to the file store below refuses once the router is stopping.
//
// Writing a file at a clean path by this context: the write right, and for a backup's name,
// over a file kept like a backup, or in a folder of a backup's name that the write makes,
// the sensitive right as well, since a backup that its reader may not see may not be planted
// either, and what its maker may not remove may not be made. The caller holds the router lock.
Err checkFileWrite(Router& r, const Ctx& ctx, const std::string& path);
// Making the folders of a clean path that do not exist yet, under the same rule.
Err checkFolderMake(Router& r, const Ctx& ctx, const std::string& path);
// Renaming a /file row to a clean path, under the same rule (the folders the rename makes
// included); a folder counts as holding every row under it.
Err checkFileMove(Router& r, const Ctx& ctx, const Item& fileRow, const std::string& to);
// Removing a /file row, a folder with everything under it, under the same rule: a backup
// removed is a name free for a file its reader did not write.
Err checkFileRemove(Router& r, const Ctx& ctx, const Item& fileRow);

// Who a run of text that maker wrote acts as when current starts it. The rights are what
// both hold, so that a text never runs with more rights than its writer has, whoever starts
// it and by whatever road. The users, not the starter's narrowed run, decide the name: the
// starter's when it holds fewer rights than the maker and none the maker lacks, else the
// maker's (also between users of the same rights, and between users of which neither holds
// every right of the other). Whatever the run does (the rows it makes, the password it calls
// its own, the runs it starts) is then that user's. The caller holds the router lock.
Identity actingFor(Router& r, const Identity& current, const Identity& maker);
// The policy without the words of the rights that held lacks; every other word stays, in its
// order. A policy that grants nothing beyond held comes back unchanged.
// dropped, when given, gets the words left out, joined by ",".
std::string cutPolicy(const std::string& policy, Rights held, std::string* dropped = nullptr);
// Whether a field of a row in store holds a text that the router runs: a script's source, a
// scheduler entry's on-event, the scripts of hotspot and PPP profiles and of netwatch.
bool runsText(const std::string& store, const std::string& field);
// Whether changing the field changes what a stored row runs later, with which rights, or
// whether the code that picks a row to run or to take its text picks this one: its text; every
// field of a script, which other code finds by any of them (its name, a comment, a flag); every
// field of a scheduler entry but turning it on and off and its times, which operators change
// on entries they do not own.
bool shapesRun(const std::string& store, const std::string& field);

// Who wrote a stored row's code: its owner; an empty owner, as in a fresh configuration, is
// admin.
Identity storedOwner(const Item& row);
// The bounds of both, each once.
Identity::BoundList joinBounds(const Identity::BoundList& a, const Identity::BoundList& b);

// The policies of stored code that keep from who any of the rights missing, each as "script
// nightly runs only within its policy read,test", joined by "; ".
std::string boundsOf(const Identity& who, Rights missing = allRights);

// who held to the rights that the words of policy grant, as the policy of the stored code
// named what ("script nightly") holds its run: a refusal for it names it.
Identity withinPolicy(Identity who, const std::string& what, const std::string& policy);

// Who a run of a stored script started by starter acts as: the script's owner, the user who
// last wrote its source, is its maker (an empty owner, as in a fresh configuration, is
// admin), and the run holds no right outside the script's policy, whoever starts it. The
// caller holds the router lock.
Identity scriptIdentity(Router& r, const Item& script, const Identity& starter);

// Who a scheduler entry's job acts as: its owner within its policy words, and when its
// on-event names a script, that script's run started by them. The caller holds the router
// lock.
Identity scheduledIdentity(Router& r, const Item& entry);

// A login through a service: refused only when the group's policy holds "!" and the
// service's policy word. The caller holds the router lock.
Err checkService(Router& r, const std::string& user, const std::string& via);

// Registers /password, the password change of the command's user.
void registerPasswordCommand();

}  // namespace nelvar
