// Command statements: a menu path, a command word and its arguments, answered inside the
// interpreter for find, get, print as a value or into a file and script runs, and handed to
// the console executor otherwise.
#include <algorithm>

#include "cli/cli.h"
#include "core/access.h"
#include "core/clock.h"
#include "core/engine.h"
#include "core/files.h"
#include "core/hands.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/text.h"
#include "core/values.h"
#include "script/ros_fetch.h"
#include "script/ros_files.h"
#include "script/ros_interp.h"
#include "script/ros_jobs.h"

namespace nelvar {

std::map<std::string, ScriptTool> scriptTools;

void registerScriptTools() {
    registerFetch();
    registerFileTools();
}

namespace {

// Bare words that a command line takes as flags; a bare keep-result stays an argument.
bool isFlagWord(const std::string& w) {
    static const std::set<std::string> flags = {
        "once",    "as-value",    "value-list",     "compact", "without-paging",
        "stats",   "verbose",     "detail",         "follow",  "hide-sensitive",
        "terse",   "follow-only", "show-sensitive", "brief",   "show-ids",
        "dry-run", "count-only",  "stats-detail",   "oid",     "append"};
    return flags.count(w) || printFlags.count(w);
}

bool emptyTargetVerb(const std::string& cmd) {
    static const std::set<std::string> verbs = {
        "set",    "run",     "move",    "login",      "unset",       "enable",        "logout",
        "remove", "comment", "disable", "disconnect", "make-static", "reset-counters"};
    return verbs.count(cmd) > 0;
}

bool emptyTarget(const Value& v) {
    return v.none() || (v.K == VK::Array && (!v.A || v.A->Len() == 0));
}

// Puts a field back on every way out.
template <class T>
class Restore {
  public:
    Restore(T& field, T value) : field_(field), saved_(std::move(field)) {
        field_ = std::move(value);
    }
    ~Restore() { field_ = std::move(saved_); }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

  private:
    T& field_;
    T saved_;
};

std::vector<std::string> splitIDs(const std::string& ids) {
    std::vector<std::string> out = splitAt(ids, ',');
    std::erase_if(out, [](const std::string& id) { return id.empty(); });
    return out;
}

Res trapRes(const Trap& t) {
    if (t.Cat == 2) return ScriptError::interrupted();
    return failRes(t.Msg);
}

struct Stmtargs {
    Args args;
    std::map<std::string, Value> typed;
    std::set<std::string> flags;
    std::vector<filter> filters;
};

class CommandRun {
  public:
    CommandRun(Interp& in, Scope& sc) : in_(in), sc_(sc) {}

    Res find(const Menu& m, const std::vector<filter>& filters, const Expr* where) {
        std::vector<Item> rows;
        if (Err e = in_.rows(m, rows)) return trapRes(*e);
        ArrP list = newArr();
        for (const Item& row : rows) {
            Interp::Match ok = in_.matches(m, row, filters, where, sc_);
            if (ok.err) return *std::move(ok.err);
            if (ok.ok) list->List.push_back(Value::id(row.get(".id")));
        }
        return Value::array(std::move(list));
    }

    Res get(const Menu& m, const Args& args) {
        auto arg = [&](const char* k) {
            auto it = args.find(k);
            return it == args.end() ? std::string() : it->second;
        };
        const std::string name = arg("value-name");
        std::vector<Item> rows;
        Item row;
        if (m.Single) {
            if (Err e = in_.rows(m, rows)) return trapRes(*e);
            if (!rows.empty()) row = rows[0];
        } else {
            std::string ref = firstNonEmpty({arg("numbers"), arg(".id")});
            if (ref.empty()) return failRes("no such item");
            Out ids = in_.c.resolveNums(m, ref);
            if (!ids.ok()) return trapRes(*ids.err);
            auto list = splitIDs(ids.text);
            if (list.empty()) return failRes("no such item");
            if (Err e = in_.rows(m, rows, list[0])) return trapRes(*e);
            auto it = std::find_if(rows.begin(), rows.end(),
                                   [&](const Item& r) { return r.get(".id") == list[0]; });
            if (it == rows.end()) return failRes("no such item");
            row = std::move(*it);
        }
        if (name.empty()) return took(m, row, "", Value::array(itemArray(&m, row)));
        if ((m.Store() == "/file" && name == "contents") || sensitiveFields().count(name)) {
            // The rows leave secrets and a backup's contents out for those who may not read
            // them; asked for by name, they are refused as the engine's get refuses them,
            // rather than read as an empty value.
            std::lock_guard<std::mutex> l(in_.r.mu);
            if (Err e = decide(in_.r, in_.c.ctx(), m.Path + "/get",
                               {{".id", row.get(".id")}, {"value-name", name}}))
                return in_.refused(*e);
        }
        if (name[0] != '_' && row.has(name))
            return took(m, row, name, typedProp(&m, name, row.get(name)));
        if (const Field* f = m.field(name)) return typedProp(&m, name, f->Def);
        return failRes("input does not match any value of value-name");
    }

    Res printValue(const Menu& m, Args args, const std::set<std::string>& flags,
                   std::vector<filter> filters, const Expr* where) {
        std::vector<Item> rows;
        if (Err e = in_.rows(m, rows)) return trapRes(*e);
        for (const auto& [k, v] : args)
            if (m.hasProperty(k) && !listingOption(k)) filters.push_back({k, "=", typeWord(v), v});
        std::vector<const Item*> selected;
        for (const Item& row : rows) {
            Interp::Match ok = in_.matches(m, row, filters, where, sc_);
            if (ok.err) return *std::move(ok.err);
            if (ok.ok) selected.push_back(&row);
        }
        const std::string file = args.count("file") ? args["file"] : std::string();
        if (!file.empty() && !flags.count("as-value")) return printFile(m, args, flags, selected);
        if (flags.count("count-only")) return Value::num(int64_t(selected.size()));

        std::set<std::string> names;
        const bool limit = args.count("proplist") && !args["proplist"].empty();
        if (limit)
            for (const auto& n : splitAt(args["proplist"], ',')) names.insert(trimSpace(n));
        const std::set<std::string>* only = limit ? &names : nullptr;
        if (m.Single) {
            if (selected.empty()) return Value::array(newArr());
            return Value::array(itemArray(&m, *selected[0], only));
        }
        const char* text = writtenField(m.Store());
        const bool withText = text && (!only || only->count(text));
        ArrP list = newArr();
        for (const Item* row : selected) {
            Value v = Value::array(itemArray(&m, *row, only));
            list->List.push_back(withText ? took(m, *row, text, std::move(v)) : std::move(v));
        }
        return Value::array(std::move(list));
    }

    Res scriptRun(const Args& args) {
        const Menu* m = menuAt("/system/script");
        auto arg = [&](const char* k) {
            auto it = args.find(k);
            return it == args.end() ? std::string() : it->second;
        };
        std::string ref = firstNonEmpty({arg("numbers"), arg(".id")});
        if (ref.empty() || !m) return failRes("no such item");
        Out ids = in_.c.resolveNums(*m, ref);
        if (!ids.ok()) return trapRes(*ids.err);
        {
            // The run is answered here rather than by the command engine, so the decision is
            // asked here too.
            std::lock_guard<std::mutex> l(in_.r.mu);
            if (Err e = decide(in_.r, in_.c.ctx(), "/system/script/run", args))
                return in_.refused(*e);
        }
        for (const std::string& id : splitIDs(ids.text)) {
            std::string source, name;
            Identity who, own;
            {
                std::lock_guard<std::mutex> l(in_.r.mu);
                ItemP row = in_.r.findRef(*m, id);
                if (!row) return failRes("no such item");
                int64_t count = 0;
                if (!parseInt(row->get("run-count"), count)) count = 0;
                (*row)["run-count"] = std::to_string(count + 1);
                (*row)["last-started"] = fmtStamp(in_.r.now());
                source = row->get("source");
                name = row->get("name");
                who = scriptIdentity(in_.r, *row, in_.c.who);
                own = scriptIdentity(in_.r, *row, in_.own());
            }
            if (in_.depth > kMaxRunDepth) return failRes("too deep recursion");
            // Its output goes where this script's goes, and so do the secrets it shows and what
            // it reads; it starts with what this job has read. Output this job takes as a
            // value came through the hands of whoever the run acted as.
            Hands read = in_.record();
            const Tallies up = in_.forRuns();
            Fail err =
                runScriptJob(in_.r, source, who, name, in_.out, in_.depth + 1, in_.c.who.User,
                             in_.c.ctx().done, in_.c.secrets, in_.printed, &read, &up, &own);
            if (in_.printed) *in_.printed = joinHands(*in_.printed, handOf(who));
            in_.note(read);
            if (err) return *std::move(err);
        }
        return Value::nothing();
    }

  private:
    Interp& in_;
    Scope& sc_;

    // A text taken out of a row as a value came through the hands of whoever wrote it, and
    // so, from now on, does every text this job turns into code or stores to be run.
    Value took(const Menu& m, const Item& row, const std::string& field, Value v) {
        if (!writtenField(m.Store())) return v;
        Hands hands;
        {
            std::lock_guard<std::mutex> l(in_.r.mu);
            if (ItemP live = in_.r.findRef(m, row.get(".id")))
                hands = textHands(in_.r, m.Store(), *live, field);
        }
        if (!hands) return v;
        in_.note(hands);
        return handed(std::move(v), hands);
    }

    Res printFile(const Menu& m, Args args, const std::set<std::string>& flags,
                  const std::vector<const Item*>& selected) {
        std::string name = args["file"];
        args.erase("file");
        std::set<std::string> ids;
        for (const Item* row : selected) ids.insert(row->get(".id"));
        std::string buf;
        CLI listing(in_.r);
        listing.who = in_.c.who;
        listing.via = in_.c.via;
        listing.addr = in_.c.addr;
        listing.internal = in_.c.internal;
        listing.secrets = std::make_shared<std::atomic<bool>>(false);
        listing.out = [&buf](std::string_view s) { buf.append(s); };
        listing.pred = [&ids](const Item& it) { return ids.count(it.get(".id")) > 0; };
        if (Err e = listing.print(m, args, flags, {})) return trapRes(*e);
        if (name.find('.') == std::string::npos) name += ".txt";
        FileContent fc = prepareFile(name, buf);
        // A listing that showed secrets is kept like a backup, as an export with them is.
        fc.secret = listing.secrets->load();
        // The file holds the stored text the listing showed, which keeps its writers' hands.
        Ctx writer = in_.c.ctx();
        writer.Read = joinHands(writer.Read, listing.shown);
        std::lock_guard<std::mutex> l(in_.r.mu);
        // Writing the listing changes the file store: a read-only user may print, not write.
        auto put = in_.r.putFile(writer, fc);
        if (put.err) return in_.refused(*put.err);
        return Value::nothing();
    }
};

}  // namespace

Res Interp::refused(const Trap& t) const { return trapRes(Trap{refusal(t.Msg), t.Cat}); }

Res Interp::command(const Stmt& s, Scope& sc, bool top) {
    std::vector<std::string> words;
    for (const Arg& a : s.Args) {
        if (!a.bare()) break;
        words.push_back(a.Bare);
    }
    Resolved res = resolve(base.empty() ? cwd : base, words);
    if (res.err) return *std::move(res.err);
    if (res.cmd.empty()) {
        if (res.used != s.Args.size() || s.Where) return failRes("expected command name");
        if (base.empty()) cwd = res.path;
        return Value::nothing();
    }

    const Menu* m = menuAt(res.path);
    const std::string full = res.path + "/" + res.cmd;
    Restore<std::string> baseScope(base, res.path);

    // A print or find that picks rows of a list menu; at a single menu there is one row.
    const bool listing = m && !m->Single && (res.cmd == "find" || res.cmd == "print");
    // A variable that was never declared would match the same for every row.
    if (listing)
        for (size_t i = res.used; i < s.Args.size(); i++)
            if (s.Args[i].Val)
                if (auto why = unreadable(*m, *s.Args[i].Val, sc, false)) return failRes(*why);

    Stmtargs sa;
    struct Positional {
        Value v;
        bool bare;
    };
    std::vector<Positional> positional;
    for (size_t i = res.used; i < s.Args.size(); i++) {
        const Arg& a = s.Args[i];
        if (a.named()) {
            Value v;
            std::string text;
            if (!a.Val) {
                v = Value::str("");
            } else if (a.Val->kind == EK::Word) {
                v = a.Val->as<EWord>().V;
                text = a.Val->as<EWord>().S;
            } else if (a.Val->kind == EK::Brace) {
                text = trimSpace(a.Val->as<EBrace>().B->Text());
                v = Value::str(text);
            } else {
                Res e = eval(*a.Val, sc);
                if (!e.ok()) return e;
                v = std::move(e.v);
                text = a.Val->kind == EK::Cat ? v.String() : v.argString();
            }
            if (a.Op == '~') {
                sa.filters.push_back({a.Key, "~", std::move(v), std::move(text)});
            } else {
                sa.args[a.Key] = std::move(text);
                sa.typed[a.Key] = std::move(v);
            }
        } else if (a.Val) {
            Res e = eval(*a.Val, sc);
            if (!e.ok()) return e;
            positional.push_back({std::move(e.v), false});
        } else if (isFlagWord(a.Bare) && res.cmd != "find") {
            sa.flags.insert(a.Bare);
            sa.args[a.Bare] = "";
        } else {
            positional.push_back({Value::str(a.Bare), true});
        }
    }

    static const std::vector<std::string> none;
    static const std::vector<std::string> valueName = {"value-name"};
    const std::vector<std::string>* names = &none;
    if (m && m->Single) {
        if (res.cmd == "get") names = &valueName;
    } else if (auto p = positionalArgs.find(res.cmd); p != positionalArgs.end()) {
        names = &p->second;
    }
    for (size_t i = 0; i < positional.size(); i++) {
        if (i >= names->size()) {
            if (!listing && (res.cmd == "find" || res.cmd == "print")) break;
            // A listing's further bare words are conditions, as they are in a where clause;
            // anything else it cannot read, rather than pass every row.
            if (!listing || !positional[i].bare) return failRes("expected end of command");
            filter f{positional[i].v.S, "bool", Value(), positional[i].v.S};
            while (!f.key.empty() && f.key[0] == '!') {
                f.key.erase(0, 1);
                f.neg = !f.neg;
            }
            if (!m->hasProperty(f.key)) return failRes("unknown property " + f.key);
            sa.filters.push_back(std::move(f));
            continue;
        }
        const std::string& name = (*names)[i];
        if (name == "numbers" && m && !m->Single && emptyTargetVerb(res.cmd) &&
            emptyTarget(positional[i].v))
            return Value::nothing();
        sa.args[name] = positional[i].v.argString();
        sa.typed[name] = positional[i].v;
    }

    // What the command writes may be made of the values it names and of whatever this job (or
    // the import it runs for) has read: a file it writes keeps their hands.
    Hands named = c.read;
    for (const auto& [k, v] : sa.typed) named = joinHands(named, handsIn(v));
    Restore<Hands> readScope(c.read, joinHands(named, record()));

    CommandRun run(*this, sc);
    if (auto tool = scriptTools.find(full); tool != scriptTools.end()) {
        {
            // Script tools are answered here rather than by the command engine, so the
            // decision is asked here too.
            std::lock_guard<std::mutex> l(r.mu);
            if (Err e = decide(r, c.ctx(), full, sa.args)) return refused(*e);
        }
        return tool->second(*this, sa.args, sa.flags, top);
    }
    if (full == "/system/script/run") return run.scriptRun(sa.args);
    if (listing) {
        // What a listing cannot read it refuses before a row is read: a word that names no
        // property would otherwise match nothing, or in a where clause every row.
        for (const filter& f : sa.filters)
            if (!m->hasProperty(f.key)) return failRes("unknown parameter " + f.key);
        for (const auto& [k, text] : sa.args)
            if (k != "numbers" && !m->hasProperty(k) && (res.cmd == "find" || !listingOption(k)))
                return failRes("unknown parameter " + k);
        if (s.Where)
            if (auto why = unreadable(*m, *s.Where, sc, true)) return failRes(*why);
    }
    if (m && res.cmd == "find") {
        for (const auto& [k, text] : sa.args) {
            if (k == "numbers") continue;
            auto t = sa.typed.find(k);
            sa.filters.push_back({k, "=", t == sa.typed.end() ? Value() : t->second, text});
        }
        return run.find(*m, sa.filters, s.Where.get());
    }
    if (m && res.cmd == "get") return run.get(*m, sa.args);
    if (m && res.cmd == "print") {
        auto file = sa.args.find("file");
        if (sa.flags.count("as-value") || sa.flags.count("value-list") ||
            (file != sa.args.end() && !file->second.empty()) ||
            (!top && sa.flags.count("count-only")))
            return run.printValue(*m, sa.args, sa.flags, sa.filters, s.Where.get());
    }

    using Pred = std::function<bool(const Item&)>;
    Pred pred;
    if (m && res.cmd == "print" && (s.Where || !sa.filters.empty())) {
        const Expr* where = s.Where.get();
        pred = [this, m, where, &sa, &sc](const Item& it) {
            Match ok = matches(*m, it, sa.filters, where, sc);
            return ok.ok && !ok.err;
        };
    }
    Restore<Pred> predScope(c.pred, std::move(pred));
    Restore<std::string> cwdScope(c.cwd, cwd);
    // A text stored where the router will run it, a change of whom or with which rights such a
    // text runs, and a file imported now, run as text this job turned into code would: within
    // the rights of whoever the text came through and of whatever this job has read, as the one
    // of them whose rights bind it, whose rows they are.
    bool runsLater = full == "/import";
    Hands textHands;
    if (m && (res.cmd == "add" || res.cmd == "set" || res.cmd == "comment"))
        for (const auto& [k, v] : sa.typed)
            if (shapesRun(m->Store(), k)) {
                runsLater = true;
                textHands = joinHands(textHands, handsIn(v));
            }
    if (m && res.cmd == "unset" && shapesRun(m->Store(), argText(sa.args, "value-name")))
        runsLater = true;
    std::optional<IdentityScope> as;
    if (runsLater) {
        textHands = joinHands(textHands, record());
        if (textHands) as.emplace(c, within(textHands));
    }
    Restore<Hands> shownScope(c.shown, nullptr);
    Out out = c.execArgs(res.path, res.cmd, std::move(sa.args), sa.flags, top, {});
    // Output taken as a value or kept in a file holds the stored text a print or an export
    // showed, as a value taken out of those rows does.
    if (printed && c.shown) *printed = joinHands(*printed, c.shown);
    if (!out.ok()) return refused(*out.err);
    if (res.cmd == "add" && !out.text.empty() && out.text[0] == '*') return Value::id(out.text);
    if (out.text.empty()) return Value::nothing();
    return typeWord(out.text);
}

}  // namespace nelvar
