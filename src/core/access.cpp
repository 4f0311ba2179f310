#include "core/access.h"

#include <algorithm>
#include <set>

#include "core/engine.h"
#include "core/files.h"
#include "core/hooks.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/values.h"

namespace nelvar {

const std::unordered_map<std::string, Rights> commandRights = {
    // stand-alone commands
    {"/system/reboot", rightReboot},
    {"/system/shutdown", rightReboot},
    {"/sim/power-on", rightReboot},
    // These replace the whole configuration, users and their groups included: whoever may
    // run them may do anything, so they need every right.
    {"/system/reset-configuration", allRights},
    {"/sim/factory-defaults", allRights},
    {"/sim/change-model", allRights},
    {"/system/backup/load", allRights},
    // A backup holds every secret of the configuration: whoever may not read one may not
    // make one either, which would also fill the store with files only others may remove.
    {"/system/backup/save", rightWrite | rightSensitive},
    {"/import", rightWrite},
    // With file= these write to the file store (fileWriters below).
    {"/export", 0},
    {":execute", 0},
    {"/password", rightPassword},
    {"/quit", 0},
    {"/beep", 0},
    {"/system/check-installation", 0},
    {"/tool/fetch", rightWrite},
    {"/tool/bandwidth-test", 0},
    {"/ping", 0},
    {"/tool/ping", 0},
    {"/tool/traceroute", 0},
    {"/interface/monitor-traffic", 0},
    {"/interface/ethernet/monitor", 0},
    {"/system/resource/monitor", 0},
    {"/interface/wireless/scan", 0},
    {"/sim/generate-vouchers", rightWrite},
    {"/radius/monitor", 0},
    // extra menu commands
    {"/system/script/run", rightWrite},
    {"/ip/dhcp-server/lease/make-static", rightWrite},
    {"/ip/dhcp-client/renew", rightWrite},
    {"/ip/dhcp-client/release", rightWrite},
    {"/ip/hotspot/active/login", rightWrite},
    {"/sim/client/connect", rightWrite},
    {"/sim/client/disconnect", rightWrite},
    {"/sim/client/login", rightWrite},
    {"/sim/client/logout", rightWrite},
    {"/sim/port/plug", rightWrite},
    {"/sim/port/unplug", rightWrite},
    {"/certificate/sign", rightWrite},
    {"/system/package/update/check-for-updates", 0},
    {"/system/package/update/download", rightWrite},
    {"/system/package/update/install", rightWrite},
    {"/system/routerboard/upgrade", rightWrite},
    {"/ip/hotspot/reset-html", rightWrite},
    {"/interface/ethernet/cable-test", 0},
    {"/ip/hotspot/setup", rightWrite},
    {"/ip/dhcp-server/setup", rightWrite},
    {"/ip/dns/flush-cache", rightWrite},
    {"/ip/cloud/force-update", rightWrite},
    {"/interface/blink", 0},
    {"/interface/ethernet/blink", 0},
    {"/interface/ethernet/reset-mac-address", rightWrite},
    {"/interface/wireless/reset-configuration", rightWrite},
    {"/ip/dhcp-server/lease/check-status", 0},
    {"/ip/dhcp-server/lease/send-reconfigure", rightWrite},
    {"/system/package/enable", rightWrite},
    {"/system/package/disable", rightWrite},
    {"/system/package/uninstall", rightWrite},
    {"/ip/hotspot/host/make-binding", rightWrite},
    {"/certificate/import", rightWrite},
    {"/certificate/export-certificate", rightWrite},
};

namespace {

const std::set<std::string> changingVerbs = {
    "add",     "set",     "unset", "remove",         "enable",
    "disable", "comment", "move",  "reset-counters", "reset-counters-all"};

// Commands whose argument file= stores their output as a router file, besides every menu's
// export.
const std::set<std::string> fileWriters = {"/export", ":execute"};

// Texts that the router runs as "admin" whoever wrote them: writing one is acting as admin.
const std::unordered_map<std::string, std::set<std::string>> adminScripts = {
    {"/ip/hotspot/user/profile", {"on-login", "on-logout"}},
    {"/ppp/profile", {"on-up", "on-down"}},
    {"/tool/netwatch", {"up-script", "down-script"}},
};

// Stores whose rows run as their owner.
bool ownedStore(const std::string& store) {
    return store == "/system/script" || store == "/system/scheduler";
}

const std::unordered_map<std::string, std::string> serviceWords = {
    {"api", "api"},       {"api-ssl", "api"}, {"telnet", "telnet"}, {"ssh", "ssh"},
    {"winbox", "winbox"}, {"web", "web"},     {"rest", "rest-api"}, {"ftp", "ftp"},
};

const std::unordered_map<std::string, Rights> rightWords = {
    {"write", rightWrite},         {"reboot", rightReboot},     {"policy", rightPolicy},
    {"sensitive", rightSensitive}, {"password", rightPassword},
};

Trap refused() { return trap("not enough permissions (9)"); }

// The policy of the user's group: false when the group is unknown.
bool groupPolicy(Router& r, const Item& user, std::string& policy) {
    ItemP g = r.byName("/user/group", user.get("group"));
    if (!g) return false;
    policy = g->get("policy");
    return true;
}

// The words of a policy without and with "!".
void policyWords(const std::string& policy, std::set<std::string>& granted,
                 std::set<std::string>& denied) {
    size_t start = 0;
    while (start <= policy.size()) {
        size_t end = policy.find(',', start);
        if (end == std::string::npos) end = policy.size();
        std::string w = trimSpace(std::string_view(policy).substr(start, end - start));
        if (!w.empty() && w.front() == '!')
            denied.insert(w.substr(1));
        else if (!w.empty())
            granted.insert(w);
        start = end + 1;
    }
}

bool isUserMenu(const Menu& m) {
    const std::string& s = m.Store();
    return s == "/user" || s.rfind("/user/", 0) == 0;
}

std::string_view argOf(const Args& args, const char* key) {
    auto it = args.find(key);
    return it == args.end() ? std::string_view() : std::string_view(it->second);
}

// The rows a verb names through .id or numbers; none when they do not resolve.
std::vector<ItemP> targetRows(Router& r, const Menu& m, const Args& args) {
    std::vector<ItemP> items;
    if (r.targets(m, firstNonEmpty({argOf(args, ".id"), argOf(args, "numbers")}), items))
        items.clear();
    return items;
}

// The fields a changing verb writes, whatever carries them: the arguments of an add or set,
// the one field that unset names (in value-name) and the ones that enable, disable and
// comment write. Each is then judged as the set of that field would be.
std::set<std::string> changedFields(const std::string& word, const Args& args) {
    if (word == "unset") {
        auto named = args.find("value-name");
        if (named == args.end()) return {};
        return {named->second};
    }
    if (word == "enable" || word == "disable") return {"disabled"};
    if (word == "comment") return {"comment"};
    if (word != "add" && word != "set") return {};
    std::set<std::string> out;
    for (const auto& kv : args)
        if (kv.first != ".id" && kv.first != "numbers" && kv.first != "place-before")
            out.insert(kv.first);
    return out;
}

// The rights of the command's user that its run does not hold. A run held to fewer (a
// scheduler entry of narrow policy, one that an import made the importer's, a job bound by
// another user's rights) must leave nothing behind that acts later with all of them: neither
// the user's password nor a script that runs in the user's name.
Rights heldBack(Router& r, const Ctx& ctx) {
    if (ctx.isProgram()) return 0;
    return userRights(r, ctx.Who.User) & ~heldRights(r, ctx);
}

// A change of nothing but the password of the command's own user, by a run that holds every
// right of that user; any other run changes it as it would another's.
bool ownPassword(Router& r, const Ctx& ctx, const Menu& m, const std::string& word,
                 const std::set<std::string>& fields, const Args& args) {
    if ((word != "set" && word != "unset") || m.Store() != "/user") return false;
    if (heldBack(r, ctx)) return false;
    if (fields != std::set<std::string>{"password"}) return false;
    std::vector<ItemP> items = targetRows(r, m, args);
    const std::string self = loginName(ctx.Who.User);
    return !items.empty() && std::all_of(items.begin(), items.end(),
                                         [&](const ItemP& it) { return it->get("name") == self; });
}

// Reading a hidden or sensitive value (a password, a pre-shared key) is showing a secret;
// so is finding rows by one, which answers whether a guess is right.
bool readsHidden(const Menu& m, const std::string& word, const Args& args) {
    auto hidden = [&](const std::string& name) {
        const Field* f = m.field(name);
        return f && (f->Hide || sensitiveFields().count(name));
    };
    if (word == "get") return args.count("value-name") && hidden(args.at("value-name"));
    if (word == "find")
        return std::any_of(args.begin(), args.end(),
                           [&](const auto& kv) { return hidden(kv.first); });
    return false;
}

bool anyBackup(const std::vector<ItemP>& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const ItemP& it) { return isBackup(*it); });
}

// A row that is a backup, or a folder that holds one at any depth: whatever removes or moves
// the folder takes its backups along.
bool holdsBackup(Router& r, const Item& row) {
    if (isBackup(row)) return true;
    if (row.get("type") != "directory") return false;
    return anyBackup(r.filesUnder(row.get("name")));
}

bool anyHoldsBackup(Router& r, const std::vector<ItemP>& rows) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const ItemP& it) { return holdsBackup(r, *it); });
}

bool namesContents(std::string_view proplist) {
    size_t start = 0;
    while (start <= proplist.size()) {
        size_t end = proplist.find(',', start);
        if (end == std::string_view::npos) end = proplist.size();
        if (trimSpace(proplist.substr(start, end - start)) == "contents") return true;
        start = end + 1;
    }
    return false;
}

// Whether the arguments of an add or set would make a row a backup.
bool makesBackup(const Args& args) {
    return (args.count("name") && backupName(cleanPath(argOf(args, "name")))) ||
           argOf(args, "type") == "backup";
}

bool makesBackupFolder(Router& r, const std::string& path, size_t upTo);

// A verb of /file that reads a backup's contents, writes them, makes a row one, or lets its
// name or type change so that a later read would no longer know it for one. A plain print
// leaves the contents out instead (readsBackups), so that a listing stays open to every user.
bool touchesBackup(Router& r, const Menu& m, const std::string& word, const Args& args) {
    if (word == "get")
        return argOf(args, "value-name") == "contents" && anyBackup(targetRows(r, m, args));
    if (word == "add") return makesBackup(args);
    if (word == "set") {
        if (makesBackup(args)) return true;
        if (args.count("name")) {
            const std::string to = cleanPath(argOf(args, "name"));
            const size_t slash = to.rfind('/');
            if (slash != std::string::npos && makesBackupFolder(r, to, slash)) return true;
        }
        std::vector<ItemP> rows = targetRows(r, m, args);
        return (args.count("name") && anyHoldsBackup(r, rows)) ||
               ((args.count("type") || args.count("contents")) && anyBackup(rows));
    }
    if (word == "unset") return anyBackup(targetRows(r, m, args));
    // Whoever may remove a backup may put his own file in its place, for the next import or
    // load to run.
    if (word == "remove") return anyHoldsBackup(r, targetRows(r, m, args));
    if (word == "print" || word == "getall") {
        if (!namesContents(argOf(args, ".proplist"))) return false;
        if (!argOf(args, "from").empty()) {
            std::vector<ItemP> rows;
            std::string_view from = argOf(args, "from");
            size_t start = 0;
            while (start <= from.size()) {
                size_t end = from.find(',', start);
                if (end == std::string_view::npos) end = from.size();
                if (ItemP it = r.findRef(m, std::string(from.substr(start, end - start))))
                    rows.push_back(it);
                start = end + 1;
            }
            return anyBackup(rows);
        }
        return anyBackup(r.itemsOf(m));
    }
    if (word == "find") return args.count("contents") && anyBackup(r.itemsOf(m));
    return false;
}

Rights registeredRights(const std::string& path) {
    auto it = commandRights.find(path);
    return it == commandRights.end() ? rightWrite : it->second;
}

}  // namespace

ItemP userRow(Router& r, const Identity& who) {
    ItemP user = r.byName("/user", loginName(who.User));
    if (!user || user->B("disabled") || (who.Row && who.Row != user)) return nullptr;
    return user;
}

namespace {

Rights rowRights(Router& r, const ItemP& user) {
    std::string policy;
    if (!user || !groupPolicy(r, *user, policy)) return 0;
    return policyRights(policy);
}

}  // namespace

Rights userRights(Router& r, const std::string& name) {
    return rowRights(r, userRow(r, Identity{name}));
}

Rights groupRights(Router& r, const std::string& name) {
    return rowRights(r, r.byName("/user", loginName(name)));
}

const std::set<std::string>& sensitiveFields() {
    static const std::set<std::string> fields = {
        "password", "wpa-pre-shared-key", "wpa2-pre-shared-key", "security.passphrase",
        "secret",   "private-key",        "preshared-key",       "ipsec-secret",
        "secrets",  "pc-wifi-password",
    };
    return fields;
}

std::string loginName(const std::string& name) {
    size_t plus = name.find('+');
    return plus == std::string::npos || plus == 0 ? name : name.substr(0, plus);
}

bool showSensitive(const Args& args) {
    auto it = args.find("show-sensitive");
    if (it == args.end()) return false;
    if (it->second.empty()) return true;
    std::string b;
    return !(normBool(it->second, b) && b == "false");
}

Rights policyRights(const std::string& policy) {
    std::set<std::string> granted, denied;
    policyWords(policy, granted, denied);
    Rights held = 0;
    for (const auto& [word, right] : rightWords)
        if (granted.count(word) && !denied.count(word)) held |= right;
    return held;
}

Rights heldRights(Router& r, const Identity& who) {
    // An account that no longer exists, such as one removed while its session was open, and
    // one whose group is gone hold nothing.
    return rowRights(r, userRow(r, who)) & who.Limit;
}

Rights heldRights(Router& r, const Ctx& ctx) {
    if (ctx.isProgram()) return allRights & ctx.Who.Limit;
    return heldRights(r, ctx.Who);
}

namespace {

// The policies of stored code that keep from who a right that its user holds and the command
// needs: the reason of a refusal that nothing in the command shows.
std::string boundReason(Router& r, const Identity& who, Rights missing) {
    return boundsOf(who, missing & userRights(r, who.User));
}

}  // namespace

std::string boundsOf(const Identity& who, Rights missing) {
    std::string why;
    if (!who.Bounds) return why;
    for (const Identity::Bound& b : *who.Bounds) {
        if (!(missing & ~b.Grants)) continue;
        why += (why.empty() ? "" : "; ") + b.What + " runs only within its policy " +
               (b.Policy.empty() ? "\"\"" : b.Policy);
    }
    return why;
}

Err checkRights(Router& r, const Ctx& ctx, Rights need) {
    Rights held = allRights & ctx.Who.Limit;
    if (!ctx.isProgram()) {
        const ItemP row = userRow(r, ctx.Who);
        if (!row) return refused();
        held &= rowRights(r, row);
    }
    if (need && (held & need) != need) {
        const std::string why = ctx.isProgram() ? "" : boundReason(r, ctx.Who, need & ~held);
        return why.empty() ? refused() : trap("not enough permissions (9): %s", why.c_str());
    }
    if ((need & rightSensitive) && ctx.Secrets) ctx.Secrets->store(true);
    return std::nullopt;
}

Rights commandNeeds(Router& r, const Ctx& ctx, const Menu* m, const std::string& path,
                    const Args& args) {
    Rights need = showSensitive(args) ? Rights(rightSensitive) : 0;
    if (!argOf(args, "file").empty() && (fileWriters.count(path) || path.ends_with("/export")))
        need |= rightWrite;
    if (path == "/password") need |= heldBack(r, ctx);
    if (!m || menuCommands.count(path) || commandRights.count(path))
        return need | registeredRights(path);
    const std::string word = path.substr(path.rfind('/') + 1);
    const std::string& store = m->Store();
    if (changingVerbs.count(word)) {
        need |= rightWrite;
        const std::set<std::string> fields = changedFields(word, args);
        if (isUserMenu(*m))
            need |= ownPassword(r, ctx, *m, word, fields, args) ? rightPassword : rightPolicy;
        if (auto texts = adminScripts.find(store); texts != adminScripts.end())
            for (const auto& key : texts->second)
                if (fields.count(key)) need |= rightPolicy;
        // Who a stored text runs as is the policy right's to say, also by unsetting it back
        // to its default, which is admin. Naming oneself, as the import of one's own export
        // does, says only what writing the text says.
        const bool namesOther =
            fields.count("owner") &&
            (word == "unset" || argOf(args, "owner") != loginName(ctx.Who.User));
        if (ownedStore(store) && namesOther) need |= rightPolicy;
        // A script runs later as its owner within its policy, and whoever writes its text or
        // names itself its owner becomes that owner: a run held to fewer rights than its user
        // does neither, or the text would act later with rights the run never had.
        if (store == "/system/script" && !namesOther &&
            (fields.count("source") || fields.count("owner")))
            need |= heldBack(r, ctx);
    } else if (readsHidden(*m, word, args)) {
        need |= rightSensitive;
    }
    if (store == "/file" && touchesBackup(r, *m, word, args)) need |= rightSensitive;
    return need;
}

Err decide(Router& r, const Ctx& ctx, const std::string& path, const Args& args) {
    const Menu* m = nullptr;
    if (!specialCommands.count(path) && !path.starts_with(":"))
        m = menuAt(path.substr(0, path.rfind('/')));
    return checkRights(r, ctx, commandNeeds(r, ctx, m, path, args));
}

Err decide(Router& r, const Ctx& ctx, const Menu& m, const std::string& path, const Args& args) {
    return checkRights(r, ctx, commandNeeds(r, ctx, &m, path, args));
}

namespace {
const char* const kSecretKey = "_secret";
}  // namespace

bool isBackup(const Item& fileRow) {
    return fileRow.get("type") == "backup" || fileRow.get("name").ends_with(".backup") ||
           fileRow.has(kSecretKey);
}

void markSecret(Item& fileRow) { fileRow.put(kSecretKey, "true"); }

namespace {

// Whether a folder of the path that does not exist yet has a backup's name: made, it could be
// removed only with the sensitive right. upTo is where the folders end in the path.
bool makesBackupFolder(Router& r, const std::string& path, size_t upTo) {
    for (size_t at = 0; at < upTo;) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos || slash > upTo) slash = upTo;
        const std::string folder = path.substr(0, slash);
        if (backupName(folder) && !r.byName("/file", folder)) return true;
        at = slash + 1;
    }
    return false;
}

// A file written, moved or removed after the router began to stop could be answered as done
// and still miss the last save: then nothing changes any more.
Err checkFileChange(Router& r, const Ctx& ctx, Rights need) {
    if (r.stopping) return trap("router is not running");
    return checkRights(r, ctx, need);
}

}  // namespace

Err checkFileWrite(Router& r, const Ctx& ctx, const std::string& path) {
    Rights need = rightWrite;
    ItemP old = path.empty() ? nullptr : r.byName("/file", path);
    const size_t slash = path.rfind('/');
    if (backupName(path) || (old && isBackup(*old)) ||
        (slash != std::string::npos && makesBackupFolder(r, path, slash)))
        need |= rightSensitive;
    return checkFileChange(r, ctx, need);
}

Err checkFolderMake(Router& r, const Ctx& ctx, const std::string& path) {
    Rights need = rightWrite;
    if (makesBackupFolder(r, path, path.size())) need |= rightSensitive;
    return checkFileChange(r, ctx, need);
}

Err checkFileMove(Router& r, const Ctx& ctx, const Item& fileRow, const std::string& to) {
    Rights need = rightWrite;
    const size_t slash = to.rfind('/');
    if (holdsBackup(r, fileRow) || backupName(to) ||
        (slash != std::string::npos && makesBackupFolder(r, to, slash)))
        need |= rightSensitive;
    return checkFileChange(r, ctx, need);
}

Err checkFileRemove(Router& r, const Ctx& ctx, const Item& fileRow) {
    Rights need = rightWrite;
    if (holdsBackup(r, fileRow)) need |= rightSensitive;
    return checkFileChange(r, ctx, need);
}

bool readsBackups(Router& r, const Ctx& ctx) { return (heldRights(r, ctx) & rightSensitive) != 0; }

Err checkFileRead(Router& r, const Ctx& ctx, const Item& fileRow) {
    if (!isBackup(fileRow)) return std::nullopt;
    return checkRights(r, ctx, rightSensitive);
}

bool runsText(const std::string& store, const std::string& field) {
    if (ownedStore(store)) return field == "source" || field == "on-event";
    auto texts = adminScripts.find(store);
    return texts != adminScripts.end() && texts->second.count(field);
}

bool shapesRun(const std::string& store, const std::string& field) {
    if (!ownedStore(store)) return runsText(store, field);
    if (field == ".id" || field == "numbers") return false;
    static const std::set<std::string> entryTimes = {"disabled", "start-date", "start-time",
                                                     "interval"};
    return store != "/system/scheduler" || !entryTimes.count(field);
}

Identity::BoundList joinBounds(const Identity::BoundList& a, const Identity::BoundList& b) {
    if (!a || a == b) return b ? b : a;
    if (!b) return a;
    auto all = std::make_shared<std::vector<Identity::Bound>>(*a);
    for (const Identity::Bound& x : *b)
        if (std::none_of(all->begin(), all->end(),
                         [&](const Identity::Bound& y) { return y.What == x.What; }))
            all->push_back(x);
    return all;
}

namespace {

Identity acting(const std::string& user, Rights limit, std::shared_ptr<const Item> row,
                const Identity& current, const Identity& maker) {
    return Identity{user, limit, joinBounds(current.Bounds, maker.Bounds), std::move(row)};
}

}  // namespace

Identity actingFor(Router& r, const Identity& current, const Identity& maker) {
    if (loginName(current.User) == loginName(maker.User)) {
        // What an earlier user of the name wrote, a row removed since, holds no right of the
        // user who has the name now.
        const bool earlier = current.Row && maker.Row && current.Row != maker.Row;
        return acting(current.User, earlier ? 0 : current.Limit & maker.Limit, current.Row, current,
                      maker);
    }
    // The users decide the name, not what the starter's run is narrowed to: a narrow run of a
    // user who holds every right of the maker is still that user's, and lending it the name
    // would make what the maker wrote the starter's.
    const Rights starter = userRights(r, current.User);
    const Rights writer = userRights(r, maker.User);
    const Rights held = heldRights(r, current) & heldRights(r, maker);
    // A starter of fewer rights runs the text within them, as itself.
    if ((writer & ~starter) != 0 && (starter & ~writer) == 0)
        return acting(current.User, held, current.Row, current, maker);
    // Otherwise the text acts as its maker: a user of the same rights who took another's name
    // would have that user's password, and one of fewer rights would have its rows run later
    // with rights the run never had. Between users of which neither holds every right of the
    // other, what the run makes is the writer's, who could have made it itself.
    return acting(maker.User, held, maker.Row, current, maker);
}

std::string cutPolicy(const std::string& policy, Rights held, std::string* dropped) {
    if ((policyRights(policy) & ~held) == 0) return policy;
    std::string kept;
    bool first = true;
    size_t start = 0;
    while (start <= policy.size()) {
        size_t end = policy.find(',', start);
        if (end == std::string::npos) end = policy.size();
        const std::string_view word = std::string_view(policy).substr(start, end - start);
        auto right = rightWords.find(trimSpace(word));
        if (right == rightWords.end() || (held & right->second)) {
            if (!first) kept += ',';
            kept += word;
            first = false;
        } else if (dropped) {
            *dropped += (dropped->empty() ? "" : ",") + right->first;
        }
        start = end + 1;
    }
    return kept;
}

Identity storedOwner(const Item& row) {
    const std::string& owner = row.get("owner");
    return Identity{owner.empty() ? "admin" : owner};
}

Identity withinPolicy(Identity who, const std::string& what, const std::string& policy) {
    const Rights grants = policyRights(policy);
    who.Limit &= grants;
    if ((allRights & ~grants) == 0) return who;
    auto bounds = who.Bounds ? std::make_shared<std::vector<Identity::Bound>>(*who.Bounds)
                             : std::make_shared<std::vector<Identity::Bound>>();
    bounds->push_back(Identity::Bound{grants, what, policy});
    who.Bounds = std::move(bounds);
    return who;
}

Identity scriptIdentity(Router& r, const Item& script, const Identity& starter) {
    return withinPolicy(actingFor(r, starter, storedOwner(script)), "script " + script.get("name"),
                        script.get("policy"));
}

Identity scheduledIdentity(Router& r, const Item& entry) {
    Identity who = withinPolicy(storedOwner(entry), "scheduler entry " + entry.get("name"),
                                entry.get("policy"));
    const std::string named = trimSpace(entry.get("on-event"));
    ItemP script = named.empty() ? nullptr : r.byName("/system/script", named);
    return script ? scriptIdentity(r, *script, who) : who;
}

Err checkService(Router& r, const std::string& user, const std::string& via) {
    auto word = serviceWords.find(via);
    if (word == serviceWords.end()) return std::nullopt;
    ItemP u = r.byName("/user", loginName(user));
    std::string policy;
    if (!u || !groupPolicy(r, *u, policy)) return std::nullopt;
    if (("," + policy + ",").find(",!" + word->second + ",") != std::string::npos) return refused();
    return std::nullopt;
}

}  // namespace nelvar
