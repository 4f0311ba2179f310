#include "core/backup.h"

#include <map>
#include <mutex>

#include "core/access.h"
#include "core/clock.h"
#include "core/command_args.h"
#include "core/engine.h"
#include "core/files.h"
#include "core/hands.h"
#include "core/hooks.h"
#include "core/persist.h"
#include "core/power.h"
#include "core/router.h"
#include "core/schema.h"

namespace nelvar {

namespace {

constexpr std::string_view kSuffix = ".backup";

bool isFolder(const Item& row) { return row.get("type") == "directory"; }

// identity-YYYYMMDD-HHMM of the router clock.
std::string defaultName(Router& r) {
    ItemP id = r.single("/system/identity");
    const std::string stamp = fmtStamp(r.now());  // "YYYY-MM-DD HH:MM:SS"
    return (id ? id->get("name") : "") + "-" + stamp.substr(0, 4) + stamp.substr(5, 2) +
           stamp.substr(8, 2) + "-" + stamp.substr(11, 2) + stamp.substr(14, 2);
}

Out saveBackup(Router& r, Ctx& ctx, Args& args, const Emit&) {
    if (Err e = unsupportedArgs("/system/backup/save", args)) return *e;
    std::lock_guard<std::mutex> l(r.mu);
    std::string name = argText(args, "name");
    if (name.empty()) name = defaultName(r);
    if (!name.ends_with(kSuffix)) name += kSuffix;
    name = cleanPath(name);
    if (ItemP old = r.byName("/file", name)) {
        // Replacing a folder would take the files inside it along.
        if (isFolder(*old)) return trap("failure: %s is a folder", name.c_str());
        // Replacing a backup removes it, which its reader alone may do.
        if (Err e = checkFileRemove(r, ctx, *old)) return *e;
    }
    // The file store stays out: a load never takes it back, and each backup holding the
    // ones before it would double in size every time.
    std::string text = backupSnapshot(r);
    // Refused before the former backup goes, so that a full store keeps it.
    if (Err e = fileRoom(r, name, static_cast<int64_t>(text.size()))) return *e;
    r.removeWhere("/file", [&](const Item& row) { return row.get("name") == name; });
    r.markDirty();
    auto put = r.putFile(ctx, name, text, true);
    if (put.err) return *put.err;
    if (!put.item) return trap("failure: bad file name");
    r.log("system,info", "configuration backup saved");
    return Out("");
}

ItemP backupRow(Router& r, const std::string& given) {
    const std::string name = cleanPath(given);
    if (name.empty()) return nullptr;
    ItemP row = r.byName("/file", name);
    // A plain file of the given name does not hide daily.backup behind "daily".
    if (!row || !backupName(name))
        if (ItemP b = r.byName("/file", name + std::string(kSuffix))) row = b;
    return row && !isFolder(*row) ? row : nullptr;
}

// The stores a backup does not hold: the file store and the runtime state (log, sessions,
// jobs), which stay as they are rather than go empty until the reboot.
bool keptOnLoad(const std::string& store) {
    if (store == "/file") return true;
    const Menu* m = menuAt(store);
    return m && m->NoSave;
}

Out loadBackup(Router& r, Ctx& ctx, Args& args, const Emit&) {
    if (Err e = unsupportedArgs("/system/backup/load", args)) return *e;
    {
        std::lock_guard<std::mutex> l(r.mu);
        ItemP row = backupRow(r, argText(args, "name"));
        if (!row) return trap("failure: no such file");
        // Any file but a backup may have been written by a user who may not write backups:
        // loading it would hand him the configuration.
        if (!backupName(row->get("name"))) return trap("failure: backup file is corrupted");
        // So would a backup that a user who may not do all that a load does wrote or put
        // there: its users and groups would be his to choose.
        if (const Hands hands = fileHands(r, *row); hands && !ctx.isProgram()) {
            const Ctx within = Ctx::as(withinHands(r, ctx.Who, hands), ctx.Via);
            if (Err e = checkRights(r, within, allRights)) {
                const std::string by = fileBinders(r, ctx.Who, *row);
                if (by.empty()) return e;
                return trap("%s: %s, so it loads only within their rights", e->Msg.c_str(),
                            by.c_str());
            }
        }
        const std::string text = fileBytes(*row);
        // Rows are shared, so the copy costs only the lists.
        const std::map<std::string, Table> before = r.T;
        if (!r.loadSnapshot(text).empty()) return trap("failure: backup file is corrupted");
        if (r.T.empty()) {
            // A document whose tables are none of this router's would leave nothing.
            r.T = before;
            return trap("failure: backup file is corrupted");
        }
        for (const auto& [store, t] : before)
            if (keptOnLoad(store)) r.T[store] = t;
        // The listeners stay where they are; the table must say so.
        r.syncServices();
        r.markDirty();
        // Every user is a new row now: no session goes on as the users it logged in as, and
        // each is told that the load, not its user's removal, ended it.
        r.usersChanged("backup loaded");
    }
    powerCycleLater(r, "reboot");
    return Out("");
}

}  // namespace

void registerBackupCommands() {
    specialCommands["/system/backup/save"] = saveBackup;
    specialCommands["/system/backup/load"] = loadBackup;
}

}  // namespace nelvar
