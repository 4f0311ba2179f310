// One simulated router: its lock, tables, state and everything it owns.
#pragma once

#include <fmt/printf.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/models.h"
#include "core/options.h"
#include "core/queue.h"
#include "core/schema.h"
#include "core/tasks.h"
#include "core/types.h"

namespace nelvar {

struct Sim;
struct Services;
struct Web;
struct MNDP;
struct HostWifi;
struct WGManager;
struct Job;
struct Value;
struct LabView;
struct FileContent;
class FolderHold;

// The items of one store, in table order, with an index from .id to the item.
class Table {
  public:
    Table() = default;
    Table(const Table& o) : items_(o.items_), Next(o.Next) {}
    Table(Table&& o) noexcept : items_(std::move(o.items_)), Next(o.Next) {}
    Table& operator=(const Table& o);
    Table& operator=(Table&& o) noexcept;

  private:
    std::vector<ItemP> items_;

  public:
    // Read freely; every change goes through the methods below, which keep the index right.
    const std::vector<ItemP>& Items{items_};
    int64_t Next = 1;

    void add(ItemP it);
    void clear();
    // The items in a new order or a new set.
    void assign(std::vector<ItemP> items);
    // Takes one item out (the same object, or the item with its .id); false when it is not
    // in the table.
    bool erase(const ItemP& it);
    // Takes out the first n items.
    void dropFront(size_t n);
    // Takes out every item that pred picks, in one pass; the count.
    size_t eraseIf(const std::function<bool(const ItemP&)>& pred);
    // The item with this .id, compared without regard to case, or null.
    ItemP byID(std::string_view id) const;
    // Whether this very item is in the table.
    bool holds(const ItemP& it) const;
    // The first item, in table order, whose name is exactly name and that pick accepts (every
    // one when pick is empty), or null.
    ItemP named(const std::string& name,
                const std::function<bool(const Item&)>& pick = nullptr) const;
    // Every item whose name is exactly name, in table order.
    std::vector<ItemP> allNamed(const std::string& name) const;
    // Names of items were written in place (a set, a folder that moved its files): the
    // name index is built again on its next use.
    void renamed() const { namesIndexed_ = false; }

  private:
    // The place of an item with this .id, or npos; builds the index when it is stale.
    size_t find(std::string_view id) const;
    void forget() const {
        indexed_ = false;
        namesIndexed_ = false;
    }
    // The places of the items named name, from an index that is built when stale and built
    // again when one of its places no longer holds that name.
    const std::vector<size_t>* namePlaces(const std::string& name) const;

    // Upper-cased .id to the item's place; built on the first look-up after a change that
    // moved items, kept up by appends.
    mutable std::unordered_map<std::string, size_t> at_;
    mutable bool indexed_ = false;
    // Name to the places of the items of that name, in table order; kept up by appends.
    mutable std::unordered_map<std::string, std::vector<size_t>> named_;
    mutable bool namesIndexed_ = false;
};

// One change subscription of listen.
struct watcher {
    std::string store;
    std::shared_ptr<BoundedQueue<Item>> ch;
};

using Clock = std::chrono::system_clock;

// One /tool/fetch call, as the cloud-link view lists the recent ones.
struct fetchRec {
    Clock::time_point At;  // host clock when the call ended
    std::string Method;
    std::string URL;  // without query or user information
    bool OK = false;
    std::string Msg;  // "finished" or the failure
    int64_t Ms = 0;
    std::string Job;  // name of the script that made the call
};

// The fetch calls a router remembers.
constexpr size_t kFetchLogSize = 40;

// How long a failed login keeps its connection waiting: telnet's console pauses 1 s, every
// other service 500 ms.
std::chrono::milliseconds failedLoginPause(const std::string& via);

// The refusal of a name that a reference would read otherwise (readsOtherwise), or
// nothing: a row made or renamed under such a name could stand in for another row whenever
// someone names it.
Err nameRefusal(std::string_view name);

struct Router {
    Router();
    // Stops the router first when it still runs.
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Guards every table, the state, the simulation, jobs, watchers and kick callbacks.
    std::mutex mu;

    std::map<std::string, Table> T;
    Model model;
    std::string Ver;
    Options Opt;
    Clock::time_point boot;
    std::string state = "booting";  // "booting", "running" or "off"
    // Set for good once the router stops (the process's orderly stop or its own end): it then
    // takes no work at all, not even what a booting router takes (/sim commands, the program's
    // own, file writes), so that nothing is answered as done that the last save misses.
    bool stopping = false;
    std::shared_ptr<Sim> sim;
    bool dirty = false;
    std::string dataDir;

    std::map<int, watcher> watchers;
    int nextW = 0;
    std::map<int, std::function<void()>> kickers;
    int nextK = 0;

    // Ends a session whose /user row no longer stands; why is "user removed", "user disabled"
    // or "user renamed". Called without mu, from any task.
    using LoginEnd = std::function<void(const std::string& why)>;
    struct BoundLogin {
        std::string user;  // the login name
        ItemP row;         // the row the login proved
        LoginEnd end;
    };
    // The sessions that act as the rows they logged in as, by the .id of their /user/active
    // row; a power cycle empties /user/active, and an entry stays until its session logs out.
    // Requests that make no such row (REST) are here too while under way, by a key that is
    // no .id.
    std::map<std::string, BoundLogin> boundLogins;
    uint64_t boundRequests = 0;  // numbers those keys
    bool loginsDue = false;  // a task is on its way to end the sessions whose row went
    // What those sessions are told when one change took every row away (a backup load),
    // instead of what became of their own row; empty otherwise.
    std::string loginsCause;

    // The router clock's offset from the host clock; read without the lock by now().
    std::atomic<Clock::duration> clockOff{Clock::duration{0}};
    int64_t epoch = 0;

    std::shared_ptr<Services> svc;
    std::function<void(const std::string&)> onSvc;  // re-applies one /ip/service by name
    std::shared_ptr<Web> web;
    std::shared_ptr<MNDP> mndp;
    std::shared_ptr<HostWifi> hw;
    std::shared_ptr<WGManager> wg;
    std::shared_ptr<LabView> lab;
    // Upper-case MAC of a client that is itself a lab router, to what its lab ports receive
    // and transmit (its download and upload) in bit/s; rewritten by every lab tick.
    std::map<std::string, std::pair<double, double>> labRate;

    uint8_t baseMAC[6] = {0x48, 0xA9, 0x8A, 0, 0, 0};
    int macSeq = 0;

    // Saves of config.json: each snapshot taken under mu gets the next number, and a write
    // (one at a time, under saveMu) never puts an older snapshot over a newer file.
    uint64_t snapSeq = 0;
    std::mutex saveMu;
    uint64_t writtenSeq = 0;  // under saveMu
    std::string lastSaveErr;  // under saveMu: the failure last reported, so it is not repeated
    // The content files beside config.json known to be on disk whole, so that a save neither
    // looks for nor rewrites them; those the last sweep kept (these and the ones rows still
    // claim that a start could not read); those this run wrote; whether the folder was swept
    // since the start. Under saveMu.
    std::set<std::string> contentsOnDisk, contentsKept, contentsWritten;
    bool contentsSwept = false;
    // What the start learned: whether it read a config.json, the contents that one names,
    // and whether it named one that could not be given. Without a config.json, or with one
    // that misses a content, nothing says which contents found in the folder are unused.
    bool configRead = false;
    std::set<std::string> contentsNamed;
    bool contentsMissed = false;
    // Settled by the first save of a run (under saveMu): whether its saves spare every
    // content they did not write, why, and the contents the list of spared ones holds.
    bool contentsSettled = false;
    bool spareFoundContents = false;
    std::string spareWhy;
    std::set<std::string> contentsSpared;
    // The hold on the data folder, dropped once the router stops.
    std::unique_ptr<FolderHold> hold;

    // Script globals, guarded by gmu (which may be taken under mu, never the reverse).
    std::mutex gmu;
    std::map<std::string, std::shared_ptr<Value>> globals;
    // The hands of everything each global holds, its parts included: a job that reads a global
    // takes them into its record at once, so no later step with the value can lose them.
    std::map<std::string, Hands, std::less<>> globalHands;
    // What script variables hold; arrays and cells keep it alive until they end.
    const std::shared_ptr<ScriptMemory> scriptMem = std::make_shared<ScriptMemory>();
    std::map<std::string, std::shared_ptr<Job>> jobs;
    int64_t nextJob = 1;

    // Closed when the router stops for good: its loops and timers end.
    const DoneP quit = std::make_shared<Done>();
    // Every task that uses the router; stop waits for all of them.
    Tasks tasks;
    bool loadedAtBoot = false;  // the configuration came from config.json
    // A lab router starts with an empty admin password and listens where the primary does:
    // an empty password then proves nothing unless the login comes from this PC. Set before
    // the services start, read under mu.
    bool emptyPasswordLocalOnly = false;

    // The newest fetch calls, oldest first; under mu, never saved.
    std::deque<fetchRec> fetchLog;

    // The command Exec is running, for the hooks that record who made a change; null
    // outside Exec. Guarded by mu.
    const Ctx* actor = nullptr;
    const Args* actorArgs = nullptr;

    // A model change waiting for the next reset, and whether it keeps the users.
    std::string pendingModel;
    bool pendingKeep = false;

    // ---- command engine (engine.cpp, verbs.cpp) ----
    // The single entry of every configuration command; takes the router lock itself. A
    // callback of print, a hook or a menu command must not call it for the same router.
    Out Exec(const std::string& path, Args args, const std::vector<std::string>& query, Ctx& ctx,
             const Emit& emit = {});
    // The item verbs; the caller holds mu, except for listen, which locks for itself.
    Out print(const Ctx& ctx, const Menu& m, const Args& args,
              const std::vector<std::string>& query, const Emit& emit);
    Out listen(Ctx& ctx, const Menu& m, const Emit& emit);
    void move(const Menu& m, const std::vector<ItemP>& items, const std::string& dest);
    void history(const std::string& verb, const Menu& m, const std::string& user);
    void resetCounters(const Menu& m, Item& it);

    // ---- store operations; the caller holds mu ----
    ItemP single(const std::string& menuPath);
    ItemP byName(const std::string& menuPath, const std::string& name);
    // A reference names a row by .id ("*1A"), else by name; a name stored before names were
    // bound (white space at its ends, "," or ";" inside, a leading "*") is still found as
    // written, before the reference is trimmed, split or read as an id.
    ItemP findRef(const Menu& m, const std::string& ref);
    // The row whose name (the menu's unique key) is exactly text; none for "".
    ItemP namedExactly(const Menu& m, const std::string& text);
    // The row stored under a name that a reference would read otherwise, named whole by ref;
    // none for any other reference. The console reads such a reference before its numbers.
    ItemP keptName(const Menu& m, const std::string& ref);
    // The items of a list of references, or the trap "no such item".
    Err targets(const Menu& m, const std::string& refs, std::vector<ItemP>& out);
    std::string newID(const std::string& store);
    void markDirty() { dirty = true; }
    Err norm(const Menu& m, const Field& f, const std::string& val, std::string& out);
    Err checkUnique(const Menu& m, const Item& it, const std::string& val);
    // The stored item itself (callers may go on filling it), or the trap that refused it.
    struct Added {
        ItemP item;
        Err err;
    };
    Added addItem(const Menu& m, const Args& args, bool internal);
    std::string autoName(const Menu& m);
    // Changes a stored item in place.
    Err setItem(const Menu& m, const ItemP& it, const Args& args, bool internal);
    // An item that is no longer in its table (a hook removed it first) is left alone: the
    // removal succeeds without hooks, dirty mark or notice.
    Err removeItem(const Menu& m, const ItemP& it, bool internal);
    // Removes items of one menu in order, as the remove verb does: the first refusal ends it
    // (the items before it stay removed). A store without delete hooks loses them all in one
    // pass over its table.
    Err removeItems(const Menu& m, const std::vector<ItemP>& items, bool internal);
    // Internal removal of the items that pred picks; errors are ignored.
    void removeWhere(const std::string& menuPath, const std::function<bool(const Item&)>& pred);
    void renameRefs(const std::string& store, const std::string& oldName,
                    const std::string& newName);
    Item out(const Menu& m, const Item& it) const;
    // The items of a menu in table order (type-filtered for a view).
    std::vector<ItemP> itemsOf(const Menu& m);
    Table& table(const std::string& store) { return T[store]; }
    // Sends a copy of a change to the watchers of a store without waiting.
    void notify(const std::string& store, const Item& copy);

    // ---- services (services.cpp) ----
    // Writes the ports actually listened on and the problem flags into /ip/service, without
    // hooks, dirty mark or notices; the caller holds mu, the service lock is taken inside.
    void syncServices();
    // The port the www service listens on, read under the service lock; 80 when it has none.
    // Also called without the router lock.
    int portalPort();

    // ---- lifecycle (boot.cpp) ----
    // Runs fn as a task of the router; false (fn never runs) once the router stops, or when
    // no thread can be had. A task must end soon after quit closes, its connection is shut
    // or its job is cancelled.
    bool spawn(std::function<void()> fn) { return tasks.spawn(std::move(fn)); }
    // spawn as a function, for code that starts tasks without knowing the router.
    SpawnF spawner() {
        return [this](std::function<void()> fn) { return spawn(std::move(fn)); };
    }
    // The first step of an orderly stop, before the last save: the router leaves "running"
    // and is stopping (under mu, so a command that holds the lock now finishes first and every
    // later one is refused), its jobs are cancelled and every session and connection it serves
    // is shut. Its listeners stay open and refuse newcomers as while booting. Whatever it
    // answered as done is then in the save that follows. Harmless twice.
    void stopTakingWork();
    // Ends the router for good, without saving: the step above, then quit closed, listeners
    // closed, discovery stopped, and every task waited for. Harmless twice, and on a router
    // that never booted. Not to be called from a task of the router itself.
    void stop();

    // ---- background tasks and power cycle (loops.cpp, power.cpp) ----
    // Starts the timer task: the 1 s simulation tick, the 3 s save and every registered
    // router job.
    void startLoops();
    // Clears the runtime state of a boot; the caller holds mu.
    void clearDynamic();
    // "reboot", "shutdown" or "reset"; acts only while running. Takes mu itself.
    void powerCycle(const std::string& action);
    // Ends a boot: running again, boot log lines, one simulation step. Takes mu itself.
    void finishBoot();
    // The whole seconds of /sim/settings boot-time (0 when it does not parse); caller holds mu.
    int64_t bootSeconds();
    // Calls finishBoot after secs seconds, at least one, unless quit closes first.
    void scheduleBoot(int64_t secs);

    // ---- factory configuration (config/defaults.cpp); the caller holds mu ----
    // Replaces every table by the factory configuration of the model, with the default
    // configuration on top when withDefaults is set.
    void factoryDefaultsMode(const std::string& password, bool withDefaults);
    // The base MAC address plus the next number of the MAC sequence.
    std::string nextMAC();
    // Internal add from key and value pairs; a refusal prints a "default config" problem
    // line and gives null. Factory items get their baseline.
    ItemP add(const std::string& menuPath, const std::vector<std::string>& kv);
    // The /ip/service row of a service as the factory makes it; null for no such service.
    ItemP addServiceRow(const std::string& name);
    // Writes pairs straight into the one item of a single menu: no checks, hooks or notices.
    void setS(const std::string& menuPath, const std::vector<std::string>& kv);
    // Gives every ethernet interface without one its /sim/port row.
    void syncSimPorts();
    // Brings the simulation's links in line with the interfaces (sim/links.cpp); nothing
    // without a simulation.
    void updateSimLinks();

    // ---- connected routes (config/routes.cpp); the caller holds mu ----
    void rebuildRoutes();
    bool inRebuild = false;  // guards against the rebuild's own route hooks

    // ---- script jobs (script/ros_jobs.cpp) ----
    // Runs a script as a job in the calling task; takes mu itself, the caller must not hold it.
    // The job acts as who; its row names startedBy, or who's user when that is empty. stop,
    // when given, ends the job too (whoever waits for it went away).
    Err runJob(const std::string& src, const Identity& who, const std::string& name,
               const std::function<void(std::string_view)>& out, int depth,
               const std::string& startedBy = "", const DoneP& stop = nullptr);
    // ---- fetch (script/ros_fetch.cpp); both take mu themselves ----
    void noteFetch(Clock::time_point at, const std::string& method, const std::string& url, bool ok,
                   const std::string& msg, int64_t ms, const std::string& job);
    // Whether the simulated router would reach the internet: running, not cut off by the
    // lab, and an enabled, active default route.
    bool routerOnline();
    // ---- clock, log, logins and kick callbacks ----
    // The router clock: the host clock plus clockOff; takes no lock.
    Clock::time_point now() const { return Clock::now() + clockOff.load(); }
    // Appends a row to /log; the caller holds mu.
    void logMsg(const std::string& topics, const std::string& message);
    // printf-style; without values the format is the message as it stands ("%" included).
    template <class... A>
    void log(const std::string& topics, const std::string& format, const A&... values) {
        if constexpr (sizeof...(A) == 0) {
            logMsg(topics, format);
        } else {
            std::string msg;
            try {
                msg = fmt::sprintf(format, values...);
            } catch (const std::exception&) {
                msg = format;
            }
            logMsg(topics, msg);
        }
    }
    // These take mu themselves. checkUser checks a login and logs a failure; on success proved,
    // when given, receives the /user row that the login proved.
    Err checkUser(const std::string& name, const std::string& password, const std::string& via,
                  const std::string& addr, ItemP* proved = nullptr);
    // Whether a stored password is the one a login proves (the API's challenge).
    using PasswordTest = std::function<bool(const std::string& stored)>;
    Err checkUser(const std::string& name, const PasswordTest& matches, const std::string& via,
                  const std::string& addr, ItemP* proved = nullptr);
    // The login check that every service uses: checkUser, and after a failure a pause
    // (failedLoginPause) on the caller's connection, without the router lock.
    Err login(const std::string& name, const std::string& password, const std::string& via,
              const std::string& addr, ItemP* proved = nullptr);
    Err login(const std::string& name, const PasswordTest& matches, const std::string& via,
              const std::string& addr, ItemP* proved = nullptr);
    // The .id of the new /user/active row, or "" when it could not be added.
    std::string userLogin(const std::string& name, const std::string& via, const std::string& addr);
    // The same for a session that lasts across commands and acts as the row proved (from
    // login): when that row is removed, disabled, renamed or replaced, its /user/active row
    // goes and end is called. "" when proved no longer stands, or the row could not be added:
    // the login has failed after all, and end is never called.
    std::string userLogin(const std::string& name, const std::string& via, const std::string& addr,
                          const ItemP& proved, LoginEnd end);
    // A request that makes no /user/active row (REST), bound to the row its password proved
    // for as long as it is under way: end is called when that row no longer stands, as for
    // a session. The key that userLogout takes back; "" when proved stands no more, and end
    // is never called then.
    std::string bindRequest(const std::string& name, const ItemP& proved, LoginEnd end);
    // Removes the /user/active row and, for a bound session or request, its entry.
    void userLogout(const std::string& id);
    // Why a session of the login name that proved row can act no more ("user removed", "user
    // disabled" or "user renamed"), or null while row stands under that name. The caller
    // holds mu.
    const char* loginLost(const std::string& name, const ItemP& row);
    // After a change that may have removed, disabled, renamed or replaced /user rows: the
    // sessions whose row no longer stands end in a task of their own, and the others' rows of
    // /user/active show their user's present group. cause, when given, is why they end
    // ("backup loaded"), for a change that replaced every row. The caller holds mu.
    void usersChanged(const char* cause = nullptr);
    // The same at once; takes mu itself, and calls the ends without it.
    void endLostLogins();
    int onKick(std::function<void()> cb);
    void offKick(int id);
    // Copies of the registered kick callbacks, to be called after mu is released; the
    // caller holds mu.
    std::vector<std::function<void()>> kickCopies() const;

    // ---- config.json ----
    // The text of config.json; the caller holds mu.
    std::string snapshot();
    // Writes config.json when the configuration changed; takes mu itself, only to copy the
    // rows: the text is made, written and synced without it. Saves of one router run one
    // at a time, an older text never replaces a newer one, and a failed write leaves the
    // router marked changed. Large file contents go to files of their own beside it
    // (saved_contents.h), each written once.
    void save();
    // Settles, before the first config.json of a run goes to disk, which contents found in
    // the folder its saves leave alone, and puts the list of them on disk first. The error
    // text, or "". The caller holds saveMu.
    std::string settleSpared();
    // The sweep of a save that wrote config.json: refs are the contents it names that are on
    // disk, keep all it names and the spared ones, of which idle no row names. The caller
    // holds saveMu.
    void sweepSaved(std::set<std::string>& refs, std::set<std::string>& keep, size_t idle);
    // Replaces the configuration by a saved text; the error text, or "" on success. The
    // caller holds mu (or is the router's only user). Files whose contents the text keeps
    // apart come back empty: only load reads content files.
    std::string loadSnapshot(const std::string& text);
    // Reads config.json and the content files it names; true when the configuration came
    // from it, and then model holds the key of the model that saved it ("" when the file
    // names none).
    bool load(std::string* model = nullptr);

    // ---- file store; the caller holds mu ----
    // Writes are the context's own: a context without the write right is refused, whatever
    // path brought the write (a command, a script, a transfer). A folder is never made under
    // a file, and one of a backup's name only by a context that could remove it.
    Err ensureDir(const Ctx& ctx, const std::string& path);
    // The row written (null for a path that names the root), or the refusal. A write that the
    // file store has no room for is refused there (fileRoom) and leaves the store as it was,
    // as does one over a folder or under a file (storeBlocked); the program's own writes
    // (own: a backup) are never refused for room.
    Added putFile(const Ctx& ctx, const std::string& path, std::string_view content,
                  bool own = false);
    // The same with content made ready by prepareFile before the lock was taken; the values
    // it takes out of the row stay in content, to be freed after the lock is released.
    Added putFile(const Ctx& ctx, FileContent& content, bool own = false);
    std::vector<ItemP> filesUnder(const std::string& path);
};

}  // namespace nelvar
