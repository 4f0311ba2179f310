// The command engine: resolves a command path and runs it as a stand-alone command, an
// extra menu command or a standard verb, under the router lock where the tables are touched.
#include "core/engine.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "core/access.h"
#include "core/file_share.h"
#include "core/files.h"
#include "core/hooks.h"
#include "core/router.h"
#include "core/values.h"

namespace nelvar {

MenuExport menuExport;

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool contains(const std::vector<std::string>& v, const std::string& w) {
    return std::find(v.begin(), v.end(), w) != v.end();
}

// The menu's own declaration wins over that of the menu its View names, so a view can redefine a
// field it shares. Null when neither knows the name.
const Field* fieldOf(const Menu& m, const std::string& name) {
    if (const Field* f = m.field(name)) return f;
    const Menu* viewed = m.View.empty() ? nullptr : menuAt(m.View);
    return viewed ? viewed->field(name) : nullptr;
}

// The command word is one of the menu's verbs.
bool isVerb(const Menu& m, const std::string& word) {
    const auto& standard = m.Single ? defaultSingleCommands : defaultListCommands;
    // A standard word is settled here and never gets as far as hasCmd: set on a single menu marked
    // NoSet is refused even if the menu has a command of that name.
    if (contains(standard, word)) return !(word == "set" && m.Single && m.NoSet);
    return m.hasCmd(word) || (word == "move" && m.Ordered);
}

#ifdef NELVAR_LOCK_CHECK
// Routers whose lock this thread holds through Exec. A second Exec of the same router from
// a print callback, hook or menu command would wait on itself forever; checked builds (all
// but Release) stop the program at once instead, naming the cause.
thread_local std::vector<const Router*> heldByThread;
#endif

}  // namespace

ExecLock::ExecLock(Router& r) {
#ifdef NELVAR_LOCK_CHECK
    // Must come before the mutex is locked: std::mutex is not recursive, so once this thread waits
    // on itself no message could be printed any more.
    if (std::find(heldByThread.begin(), heldByThread.end(), &r) != heldByThread.end()) {
        std::fputs("Exec re-entered for a router whose lock this thread holds\n", stderr);
        std::abort();
    }
    heldByThread.push_back(&r);
    r_ = &r;
#endif
    lk_ = std::unique_lock<std::mutex>(r.mu);
}

ExecLock::~ExecLock() {
#ifdef NELVAR_LOCK_CHECK
    // Searched from the back, where the newest entry is. A reverse iterator's base() points one
    // past its element, hence the std::next before it. The members are destroyed after this body,
    // so the entry is gone before lk_ releases the mutex.
    auto it = std::find(heldByThread.rbegin(), heldByThread.rend(), r_);
    if (it != heldByThread.rend()) heldByThread.erase(std::next(it).base());
#endif
}

// Each exchange keeps the previous actor for the destructor to put back, so scopes can nest. The
// router holds plain pointers: ctx and args must outlive the scope, and a reader of actorArgs sees
// the arguments as the running verb has changed them so far.
ActingScope::ActingScope(Router& r, const Ctx& ctx, const Args& args)
    : r_(r), ctx_(std::exchange(r.actor, &ctx)), args_(std::exchange(r.actorArgs, &args)) {}

ActingScope::~ActingScope() {
    r_.actor = ctx_;
    r_.actorArgs = args_;
}

std::string normPath(std::string_view path) {
    // Paths mostly come normal already: one slash in front, none at the end, no blank.
    if (path.size() > 1 && path[0] == '/' && path[1] != '/' && path.back() != '/' &&
        path.find(' ') == std::string_view::npos)
        return std::string(path);
    // The long way, for example "ip address/print/": the blank becomes a slash, the one at the end
    // is erased, and with b at 0 the replace inserts the leading slash, giving
    // "/ip/address/print". For "//ip" b is 2 and both slashes become one. Empty text or nothing
    // but slashes and blanks gives "/".
    std::string p(path);
    std::replace(p.begin(), p.end(), ' ', '/');
    size_t b = p.find_first_not_of('/');
    if (b == std::string::npos) return "/";
    p.erase(p.find_last_not_of('/') + 1);
    p.replace(0, b, "/");
    return p;
}

namespace {

// Relies on the leading slash of a normal path, so rfind finds one: "/ip/address/print" gives
// ("/ip/address", "print") and "/" gives two empty texts.
std::pair<std::string, std::string> splitNormal(const std::string& p) {
    size_t slash = p.rfind('/');
    return {p.substr(0, slash), p.substr(slash + 1)};
}

}  // namespace

std::pair<std::string, std::string> splitCmd(std::string_view path) {
    return splitNormal(normPath(path));
}

// The reference points into args or to one shared empty text, so it must not be used after its
// entry is erased. An argument given as empty text reads the same as one not given.
const std::string& argText(const Args& args, const std::string& key) {
    static const std::string empty;
    auto it = args.find(key);
    return it == args.end() ? empty : it->second;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
    for (auto t : texts)
        if (!t.empty()) return std::string(t);
    return {};
}

// ---- lenient import mode ----

void lenientArgs(Ctx& ctx, Router& r, const Menu& m, Args& args) {
    // erase returns the next entry, so only the branches that keep an entry advance the iterator.
    // k refers into the entry, which is why a warning is built before the erase.
    for (auto it = args.begin(); it != args.end();) {
        const std::string& k = it->first;
        if (k == ".id" || k == "numbers" || k == "value-name" || k == ".proplist" ||
            startsWith(k, "_")) {
            ++it;
            continue;
        }
        const Field* f = fieldOf(m, k);
        if (!f) {
            ctx.Warnings.push_back("ignored unsupported parameter " + k);
            it = args.erase(it);
        } else if (f->RO && !(m.Store() == "/ip/hotspot/active" && k == "comment")) {
            // Read-only values go without a warning, unlike unknown ones; the comment of an active
            // hotspot row is the one read-only field that is let through.
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    if (m.Store() != "/ip/service") return;
    for (const char* own : {"port", "address", "vrf"})
        if (args.erase(own))
            ctx.Warnings.push_back(std::string("kept the simulator's own ") + own +
                                   " for this service");
    std::string b;
    if (auto d = args.find("disabled"); d != args.end() && normBool(d->second, b) && b == "true") {
        // A reference that finds no service leaves name empty, and the argument then stays for the
        // verb to deal with.
        ItemP svc = r.findRef(m, firstNonEmpty({argText(args, "numbers"), argText(args, ".id")}));
        const std::string name = svc ? svc->get("name") : "";
        if (name == "winbox" || name == "www") {
            args.erase(d);
            ctx.Warnings.push_back("did not disable " + name +
                                   " so the Nelvar console stays reachable");
        }
    }
}

Err retryLenient(Ctx& ctx, const Menu& m, Args& args, Err err, const std::function<Err()>& op) {
    static const RE2 named(
        "(?:input does not match any value of|invalid value for argument|unknown parameter|"
        "can not set read-only property) (\\S+)");
    // A round goes on only when the message names an argument still present in args, so each retry
    // runs with one argument fewer. From "invalid value for argument mtu" the pattern takes mtu; a
    // message of another kind ends the loop with the error unchanged.
    for (int attempt = 0; attempt < 6 && err; attempt++) {
        std::string name;
        if (!RE2::PartialMatch(err->Msg, named, &name)) break;
        auto a = args.find(name);
        if (a == args.end()) break;
        // A required argument is not dropped: its error goes back to the caller instead.
        if (const Field* f = fieldOf(m, name); f && f->Req) break;
        ctx.Warnings.push_back("ignored " + name + "=" + a->second + " (" + err->Msg + ")");
        args.erase(a);
        // op takes no arguments, so it has to read args by reference, as the lambdas of lenientAdd
        // and verbSet do, or it would repeat the same failure.
        err = op();
    }
    return err;
}

// ---- the standard verbs ----

namespace {

using Words = std::vector<std::string>;
using Verb = Out (*)(Router&, Ctx&, const Menu&, Args&, const Words&, const Emit&);

// When both .id and numbers are given, .id decides.
Err targetsOf(Router& r, const Menu& m, const Args& args, std::vector<ItemP>& out) {
    return r.targets(m, firstNonEmpty({argText(args, ".id"), argText(args, "numbers")}), out);
}

// The targets of a list menu, or the one item of a single menu.
Err itemsFor(Router& r, const Menu& m, const Args& args, std::vector<ItemP>& out) {
    if (!m.Single) return targetsOf(r, m, args, out);
    out = {r.single(m.Path)};
    return std::nullopt;
}

// How the lenient mode names an item it updated instead of adding.
std::string itemLabel(const Item& it) {
    for (const char* k : {"name", "interface", "address", "chain", "comment"})
        if (!it.get(k).empty()) return std::string(k) + "=" + it.get(k);
    return it.get(".id");
}

// An import line that adds what exists already updates the existing item instead, so that
// a configuration can be imported over the factory one.
Out lenientAdd(Router& r, Ctx& ctx, const Menu& m, Args& args, const std::string& before) {
    ItemP made, updated;
    // Each run ends in one of three ways: made is set, updated is set, or an error is returned
    // that retryLenient may act on.
    auto attempt = [&]() -> Err {
        auto a = r.addItem(m, args, false);
        if (!a.err) {
            made = a.item;
            return std::nullopt;
        }
        const std::string& msg = a.err->Msg;
        if (!startsWith(msg, "failure: already have") &&
            msg.find("already exists") == std::string::npos)
            return a.err;
        // The existing row is looked up by the value of the menu's unique field, or by name where
        // the menu declares none.
        ItemP old = r.findRef(m, argText(args, m.Unique.empty() ? "name" : m.Unique));
        if (!old) return a.err;
        // Works on a copy because args must stay whole: if this set is refused, retryLenient drops
        // the named argument from args and runs attempt again, which needs the unique value to
        // find the same row.
        Args rest = args;
        if (!m.Unique.empty()) rest.erase(m.Unique);
        if (Err e = r.setItem(m, old, rest, false)) return e;
        updated = old;
        return std::nullopt;
    };
    Err err = attempt();
    bool retried = err.has_value();
    if (err) err = retryLenient(ctx, m, args, err, attempt);
    // An updated row keeps its place, and the return comes before the move and the history entry
    // below.
    if (updated) {
        ctx.Warnings.push_back("updated the existing " + itemLabel(*updated));
        return updated->get(".id");
    }
    if (err) {
        // A conflict that could not be turned into an update counts as success with an empty id,
        // so that an import can go on past it.
        if (err->Msg.find("already") == std::string::npos) return err;
        ctx.Warnings.push_back("already present, left unchanged (" + err->Msg + ")");
        return "";
    }
    if (!retried && !before.empty()) r.move(m, {made}, before.substr(0, before.find(',')));
    r.history("add", m, ctx.Who.User);
    return made->get(".id");
}

Out verbAdd(Router& r, Ctx& ctx, const Menu& m, Args& args, const Words&, const Emit&) {
    std::string before;
    // Taken out of args first, since it is a position and not a field: addItem must not see it,
    // and lenientArgs would treat it as an unsupported parameter.
    if (auto pb = args.find("place-before"); pb != args.end()) {
        if (!m.Ordered) return trap("unknown parameter place-before");
        before = pb->second;
        args.erase(pb);
    }
    if (ctx.Lenient) {
        lenientArgs(ctx, r, m, args);
        return lenientAdd(r, ctx, m, args, before);
    }
    auto added = r.addItem(m, args, false);
    if (added.err) return added.err;
    // Only the first of several ids is used: "*3,*5" gives "*3". Without a comma find returns npos
    // and substr keeps the whole text.
    if (!before.empty()) r.move(m, {added.item}, before.substr(0, before.find(',')));
    r.history("add", m, ctx.Who.User);
    return added.item->get(".id");
}

Out verbSet(Router& r, Ctx& ctx, const Menu& m, Args& args, const Words&, const Emit&) {
    if (ctx.Lenient) lenientArgs(ctx, r, m, args);
    std::vector<ItemP> items;
    if (Err e = itemsFor(r, m, args, items)) return e;
    // The first refusal ends the loop; the items before it have been set by then, and no history
    // entry is made.
    for (const auto& it : items) {
        Err e = r.setItem(m, it, args, false);
        // The items share args, so an argument dropped for one item stays dropped for those after
        // it and is warned about once.
        if (e && ctx.Lenient)
            e = retryLenient(ctx, m, args, e, [&] { return r.setItem(m, it, args, false); });
        if (e) return e;
    }
    if (!m.Single) r.history("set", m, ctx.Who.User);
    return "";
}

Out verbGet(Router& r, Ctx&, const Menu& m, Args& args, const Words&, const Emit&) {
    const std::string& name = argText(args, "value-name");
    if (name.empty()) return trap("missing value(s) of argument(s) value-name");
    ItemP it;
    if (m.Single) {
        it = r.single(m.Path);
        // Runs before the value is read, so that the answer includes what the hook writes into the
        // item.
        runGetHook(r, m, it.get());
    } else {
        std::vector<ItemP> items;
        if (Err e = targetsOf(r, m, args, items)) return e;
        if (items.empty()) return trap("no such item");
        // When the reference names several items, the first one answers.
        it = items.front();
    }
    if (name == ".id") return it->get(".id");
    // type is answered even where no field declares it; any other name must be a field of the menu
    // or of the one it views.
    if (name == "type" || fieldOf(m, name)) return it->get(name);
    return trap("no such item");
}

Out verbFind(Router& r, Ctx&, const Menu& m, Args& args, const Words&, const Emit&) {
    Args tests;
    // What remains are equality tests that must all hold. With none left, all_of is true for every
    // row and the whole menu is listed.
    for (const auto& [k, v] : args)
        if (k != "where" && k != ".proplist") tests.emplace(k, v);
    auto t = r.T.find(m.Store());
    if (t == r.T.end()) return "";
    std::string ids;
    for (const auto& it : t->second.Items) {
        // A view shares its store with rows of other types, so only those of its own type count.
        if (!m.View.empty() && it->get("type") != m.TypeVal) continue;
        bool all = std::all_of(tests.begin(), tests.end(), [&](const auto& kv) {
            return queryEquals(*it, kv.first, kv.second);
        });
        if (!all) continue;
        if (!ids.empty()) ids += ';';
        ids += it->get(".id");
    }
    return ids;
}

Out verbMove(Router& r, Ctx&, const Menu& m, Args& args, const Words&, const Emit&) {
    std::vector<ItemP> items;
    if (Err e = targetsOf(r, m, args, items)) return e;
    r.move(m, items, argText(args, "destination"));
    return "";
}

// A field put back to its default is a set of it: read-only fields, the field that places a
// row in its menu and required ones stay as set keeps them, and what set refuses is told.
Out verbUnset(Router& r, Ctx&, const Menu& m, Args& args, const Words&, const Emit&) {
    const std::string& name = argText(args, "value-name");
    const Field* f = fieldOf(m, name);
    if (!f) return trap("unknown parameter %s", name.c_str());
    std::vector<ItemP> items;
    if (Err e = itemsFor(r, m, args, items)) return e;
    // The set gets fresh arguments with this one field, so nothing else the caller sent reaches
    // the row.
    for (const auto& it : items)
        if (Err e = r.setItem(m, it, {{name, f->Def}}, false)) return e;
    return "";
}

Out verbRemove(Router& r, Ctx& ctx, const Menu& m, Args& args, const Words&, const Emit&) {
    std::vector<ItemP> items;
    if (Err e = targetsOf(r, m, args, items)) return e;
    if (Err e = r.removeItems(m, items, false)) return e;
    r.history("remove", m, ctx.Who.User);
    return "";
}

// The stored field is the opposite of the verb: enable writes disabled=false. A menu without that
// field answers as if the verb did not exist.
Out setDisabled(Router& r, const Menu& m, const Args& args, bool enable) {
    if (!fieldOf(m, "disabled")) return trap("no such command");
    std::vector<ItemP> items;
    if (Err e = targetsOf(r, m, args, items)) return e;
    for (const auto& it : items)
        if (Err e = r.setItem(m, it, {{"disabled", enable ? "false" : "true"}}, true)) return e;
    return "";
}

Out verbComment(Router& r, Ctx&, const Menu& m, Args& args, const Words&, const Emit&) {
    std::vector<ItemP> items;
    if (Err e = targetsOf(r, m, args, items)) return e;
    for (const auto& it : items) r.setItem(m, it, {{"comment", argText(args, "comment")}}, true);
    return "";
}

// With all set, any .id or numbers in args is ignored and every item of the menu is reset.
Out resetTargets(Router& r, const Menu& m, const Args& args, bool all) {
    std::vector<ItemP> items;
    if (all)
        items = r.itemsOf(m);
    else if (Err e = targetsOf(r, m, args, items))
        return e;
    for (const auto& it : items) r.resetCounters(m, *it);
    return "";
}

Out verbPrint(Router& r, Ctx& ctx, const Menu& m, Args& args, const Words& query,
              const Emit& emit) {
    return r.print(ctx, m, args, query, emit);
}

Out verbEnable(Router& r, Ctx&, const Menu& m, Args& args, const Words&, const Emit&) {
    return setDisabled(r, m, args, true);
}

Out verbDisable(Router& r, Ctx&, const Menu& m, Args& args, const Words&, const Emit&) {
    return setDisabled(r, m, args, false);
}

Out verbExport(Router& r, Ctx& ctx, const Menu& m, Args& args, const Words&, const Emit&) {
    if (!menuExport) return trap("no such command");
    const bool secrets = showSensitive(args);
    std::string text = menuExport(r, m.Path, secrets);
    // Kept in a file, a menu's export holds that menu, as the one answered does.
    const std::string file = argText(args, "file");
    if (file.empty()) return text;
    // The same secrets flag that shaped the text goes along, so a file holding sensitive values is
    // marked as such. The router lock that storing needs is already held by Exec.
    if (Err e = storeExport(r, ctx, file, text, secrets)) return *e;
    return Out("");
}

Out verbResetCounters(Router& r, Ctx&, const Menu& m, Args& args, const Words&, const Emit&) {
    return resetTargets(r, m, args, false);
}

Out verbResetCountersAll(Router& r, Ctx&, const Menu& m, Args& args, const Words&, const Emit&) {
    return resetTargets(r, m, args, true);
}

// The handlers run under the lock Exec holds, and may change args, which is Exec's own copy.
// getall is another word for print.
const std::unordered_map<std::string, Verb> verbs = {
    {"add", verbAdd},
    {"set", verbSet},
    {"get", verbGet},
    {"find", verbFind},
    {"print", verbPrint},
    {"getall", verbPrint},
    {"move", verbMove},
    {"unset", verbUnset},
    {"remove", verbRemove},
    {"enable", verbEnable},
    {"disable", verbDisable},
    {"comment", verbComment},
    {"export", verbExport},
    {"reset-counters", verbResetCounters},
    {"reset-counters-all", verbResetCountersAll},
};

}  // namespace

// ---- Exec ----

Out Router::Exec(const std::string& rawPath, Args args, const std::vector<std::string>& query,
                 Ctx& ctx, const Emit& emitIn) {
    if (!ctx.done) ctx.done = std::make_shared<Done>();
    static const Emit discard = [](const Item&) {};
    // Calling an empty std::function throws, so a caller without a callback gets one that drops
    // the rows, and the code below can call emit without testing it.
    const Emit& emit = emitIn ? emitIn : discard;
    const std::string path = normPath(rawPath);

    // Looked up by the full path before the menus, so a stand-alone command wins over a menu verb
    // of the same path.
    if (auto sc = specialCommands.find(path); sc != specialCommands.end()) {
        // Most stand-alone commands need no right: the program's then never wait for the
        // lock, while a user's still needs a user row (a removed user's session exports nothing).
        if (!ctx.isProgram() || commandNeeds(*this, ctx, nullptr, path, args)) {
            ExecLock lk(*this);
            // Every one that changes something needs a right, and so passes here.
            if (stopping) return trap("router is not running");
            if (Err e = decide(*this, ctx, path, args)) return e;
        }
        // The block above has released the lock by now. The mutex is not recursive, so a
        // stand-alone command can take it itself for the parts that need it.
        return sc->second(*this, ctx, args, emit);
    }

    auto [menuPath, word] = splitNormal(path);
    const Menu* m = menuAt(menuPath);
    if (!m) return trap(cmdPrefixes.count(path) ? "no such command" : "no such command prefix");
    if (!isVerb(*m, word)) return trap("no such command");
    if (word == "listen") {
        {
            // Only the rights check is done under the lock. It is released before listen starts,
            // which would otherwise keep other commands out for as long as it runs.
            ExecLock lk(*this);
            if (Err e = decide(*this, ctx, *m, path, args)) return e;
        }
        return listen(ctx, *m, emit);
    }

    // Copying megabytes of file content is done here, unlocked, so that the next save only
    // shares the buffer instead of copying it while every other command waits.
    PreparedContents contents(menuPath, word, args);
    // Declared after contents and therefore destroyed before it: the lock is released first, and a
    // prepared buffer left over is freed unlocked. From here on args must be passed by reference,
    // because the prepared content is recognised by the address of its argument.
    ExecLock lk(*this);
    // Tested under the lock, as the state may have changed during the wait. While the router is
    // not running, the /sim menus and internal contexts still get through; once it is stopping,
    // nothing passes here.
    if (stopping || (state != "running" && !startsWith(menuPath, "/sim") && !ctx.Internal))
        return trap("router is not running");
    if (Err e = decide(*this, ctx, *m, path, args)) return e;
    ActingScope acting(*this, ctx, args);
    // A menu's own command comes before the standard verb of the same word, so registering one for
    // a path replaces the verb there.
    if (auto mc = menuCommands.find(path); mc != menuCommands.end())
        return mc->second(*this, ctx, *m, args, emit);
    auto verb = verbs.find(word);
    // Reached by a word that isVerb accepts but that has neither a menu command nor an entry in
    // verbs.
    if (verb == verbs.end()) return trap("no such command");
    return verb->second(*this, ctx, *m, args, query, emit);
}

}  // namespace nelvar
