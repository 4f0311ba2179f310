// Command execution: binding the words of a console command to arguments, and running it
// through Exec with the console's context, or through the console's own commands.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "cli/cli.h"
#include "core/access.h"
#include "core/command_args.h"
#include "core/engine.h"
#include "core/files.h"
#include "core/hands.h"
#include "core/hooks.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/text.h"

namespace nelvar {

namespace {

const std::vector<std::string> kNumbers = {"numbers"};

}  // namespace

const std::map<std::string, std::vector<std::string>> positionalArgs = {
    {"set", kNumbers},
    {"remove", kNumbers},
    {"enable", kNumbers},
    {"disable", kNumbers},
    {"reset-counters", kNumbers},
    {"monitor", kNumbers},
    {"run", kNumbers},
    {"make-static", kNumbers},
    {"login", kNumbers},
    {"logout", kNumbers},
    {"connect", kNumbers},
    {"disconnect", kNumbers},
    {"plug", kNumbers},
    {"unplug", kNumbers},
    {"sign", kNumbers},
    {"cable-test", kNumbers},
    {"blink", kNumbers},
    {"reset-html", kNumbers},
    {"comment", {"numbers", "comment"}},
    {"get", {"numbers", "value-name"}},
    {"unset", {"numbers", "value-name"}},
    {"edit", {"numbers", "value-name"}},
    {"move", {"numbers", "destination"}},
    {"monitor-traffic", {"interface"}},
    {"ping", {"address"}},
    {"traceroute", {"address"}},
    {"bandwidth-test", {"address"}},
    {"save", {"name"}},
    {"load", {"name"}},
    {"import", {"file-name"}},
};

const std::set<std::string> printFlags = {"detail", "terse",          "brief",      "count-only",
                                          "stats",  "without-paging", "value-list", "as-value",
                                          "follow", "follow-only",    "where",      "show-ids",
                                          "once",   "stats-detail",   "oid"};

namespace {

// Flag words that execCmd takes besides the print options.
const std::set<std::string> kMoreFlags = {"compact", "verbose", "hide-sensitive", "show-sensitive",
                                          "dry-run"};

const std::map<std::string, std::string> kQuestions = {
    {"/system/reboot", "Reboot, yes? [y/N]: "},
    {"/system/shutdown", "Shutdown, yes? [y/N]: "},
    {"/system/reset-configuration", "Dangerous! Reset anyway? [y/N]: "},
};

// Puts ctxPath back on every way out of a command.
class CtxPathScope {
  public:
    CtxPathScope(CLI& c, const std::string& path) : c_(c), saved_(c.ctxPath) { c.ctxPath = path; }
    ~CtxPathScope() { c_.ctxPath = saved_; }
    CtxPathScope(const CtxPathScope&) = delete;
    CtxPathScope& operator=(const CtxPathScope&) = delete;

  private:
    CLI& c_;
    std::string saved_;
};

// Hands the warnings a command left in its context to the console on every way out: an
// import reports them with its line, any other console shows them after the command.
class WarningsScope {
  public:
    WarningsScope(CLI& c, Ctx& ctx) : c_(c), ctx_(ctx) {}
    ~WarningsScope() {
        if (c_.lenient)
            c_.warnings.insert(c_.warnings.end(), ctx_.Warnings.begin(), ctx_.Warnings.end());
        else
            for (const std::string& w : ctx_.Warnings) c_.write(w + "\n");
    }
    WarningsScope(const WarningsScope&) = delete;
    WarningsScope& operator=(const WarningsScope&) = delete;

  private:
    CLI& c_;
    Ctx& ctx_;
};

bool isBoolField(const Menu* m, const std::string& name) {
    const Field* f = m ? m->field(name) : nullptr;
    return f && f->Kind == "bool";
}

}  // namespace

Out CLI::execCmd(const std::string& path, const std::string& cmd, const std::vector<tok>& words,
                 bool top) {
    const Menu* m = menuAt(path);
    CtxPathScope scope(*this, path);

    Args args;
    std::set<std::string> flags;
    std::vector<tok> where;
    static const std::vector<std::string> none;
    static const std::vector<std::string> valueName = {"value-name"};
    const std::vector<std::string>* names = &none;
    if (m && m->Single) {
        if (cmd == "get") names = &valueName;
    } else if (auto p = positionalArgs.find(cmd); p != positionalArgs.end()) {
        names = &p->second;
    }
    const bool listing = cmd == "print" || cmd == "find";
    size_t next = 0;
    for (size_t i = 0; i < words.size(); i++) {
        const tok& w = words[i];
        if (listing && !w.quote && w.s == "where") {
            // A where that is given must say something: an empty one would pass every row.
            if (i + 1 == words.size())
                return trap("expected condition after where (line 1 column %d)", w.pos + 1);
            where.assign(words.begin() + i + 1, words.end());
            break;
        }
        if (w.hasKV) {
            // What a listing matches must read whole: a variable never set is refused.
            Out v = expand(w.val, w.valQ, listing);
            if (!v.ok()) return v;
            args[w.key] = v.text;
            continue;
        }
        // A find has no options: its bare words are conditions, as in a where clause.
        if (cmd == "find" && m && !m->Single) {
            where.assign(words.begin() + i, words.end());
            break;
        }
        if (!w.quote && (printFlags.count(w.s) || kMoreFlags.count(w.s))) {
            flags.insert(w.s);
            args[w.s] = "";
            continue;
        }
        Out v = expand(w.s, w.quote);
        if (!v.ok()) return v;
        if (next >= names->size()) {
            if (listing) {
                where.assign(words.begin() + i, words.end());
                break;
            }
            return trap("expected end of command (line 1 column %d)", w.pos + 1);
        }
        args[(*names)[next++]] = v.text;
    }
    return execArgs(path, cmd, std::move(args), flags, top, where);
}

Out CLI::execArgs(const std::string& path, const std::string& cmd, Args args,
                  const std::set<std::string>& flags, bool top, const std::vector<tok>& where) {
    const Menu* m = menuAt(path);
    CtxPathScope scope(*this, path);

    if (m) {
        if (auto n = args.find("numbers"); n != args.end()) {
            Out ids = resolveNums(*m, n->second);
            if (!ids.ok()) return ids;
            n->second = ids.text;
        }
        for (const char* key : {"place-before", "destination"}) {
            auto a = args.find(key);
            if (a == args.end() || (a->second.empty() && a->first == "place-before")) continue;
            if (Out ids = resolveNums(*m, a->second); ids.ok()) a->second = ids.text;
        }
    }

    const std::string full = (path == "/" ? std::string() : path) + "/" + cmd;
    Ctx c = ctx();
    WarningsScope warn(*this, c);

    if (m && cmd == "print") return print(*m, args, flags, where);
    if (m && cmd == "find") return findIDs(*m, args, where);

    if (cmd == "export") {
        Args fa;
        const bool secrets = showSensitive(args);
        if (secrets) fa["show-sensitive"] = "";
        const std::string root = path == "/" ? std::string() : path;
        std::string file;
        if (auto f = args.find("file"); f != args.end() && !f->second.empty()) file = f->second;
        if (!file.empty() && root.empty()) {
            fa["file"] = file;
            return Out(r.Exec("/export", std::move(fa), {}, c).err);
        }
        if (!menuExport) return trap("no such command");
        // Asked with the file, so that writing it needs what writing any file does.
        if (!file.empty()) fa["file"] = file;
        std::string text;
        {
            // A command directory such as /ip exports every menu under it, which no single
            // command of the engine does; its rights are those of the whole export.
            ExecLock lock(r);
            if (Err e = decide(r, c, "/export", fa)) return e;
            text = menuExport(r, root, secrets);
            // A menu's export kept in a file holds that menu, as the one printed does.
            if (!file.empty()) return Out(storeExport(r, c, file, text, secrets));
            shown = joinHands(shown, codeUnder(r, root));
        }
        write(text);
        return Out();
    }

    if (cmd == "edit") return trap("edit is not supported in this terminal, use set");

    if (cmd == "quit" && (path.empty() || path == "/")) {
        write("interrupted\n");
        exit = true;
        return Out();
    }

    auto question = kQuestions.find(full);
    if (question != kQuestions.end() && interactive) {
        // An argument the command would refuse is told before the question, not after a yes.
        if (Err e = unsupportedArgs(full, args)) return *e;
        write(question->second);
        unsigned char k = readKey();
        write(fmt::format("{}\n", k < 32 ? ' ' : static_cast<char>(k)));
        if (k != 'y' && k != 'Y') {
            write("action cancelled\n");
            return Out();
        }
        if (full != "/system/shutdown") write("system will reboot shortly\n");
    } else {
        const bool monitors =
            cmd == "monitor-traffic" ||
            (cmd == "monitor" &&
             (path == "/interface/ethernet" || path == "/system/resource" || path == "/radius"));
        if (monitors || cmd == "ping" || cmd == "traceroute") {
            const ConsoleCommand& fn = monitors ? monitorCommand : pingCommand;
            if (!fn) return trap("no such command");
            return fn(*this, full, args);
        }
    }

    bool valid;
    if (m) {
        auto words = commandsAt(path);
        valid = cmd == "getall" || cmd == "listen" ||
                std::find(words.begin(), words.end(), cmd) != words.end();
    } else {
        valid = specialCommands.count(full) > 0;
    }
    if (!valid) return trap("bad command name %s", cmd.c_str());

    // The bandwidth test and listen run for as long as they are let; on a console a key
    // (Ctrl-C among them) stops them, as it stops a monitor.
    std::function<void()> stopTest = [] {};
    if ((full == "/tool/bandwidth-test" || cmd == "listen") && interactive)
        std::tie(c.done, stopTest) = stopper();
    std::vector<Item> rows;
    Emit keep = [&rows](const Item& it) { rows.push_back(it); };
    // A listen never ends by itself: its changes show as they come, and are not kept.
    if (cmd == "listen")
        keep = [this, top](const Item& it) {
            if (top) printSingle(nullptr, &it);
        };
    Out res = r.Exec(full, args, {}, c, keep);
    stopTest();
    if (!res.ok()) return res;

    auto valueName = args.find("value-name");
    const bool boolGet =
        cmd == "get" && valueName != args.end() && isBoolField(m, valueName->second);
    if (top) {
        for (const Item& it : rows) {
            if (full != "/import") {
                printSingle(nullptr, &it);
                continue;
            }
            const std::string& status = it.get("status");
            std::string head = "line " + it.get("line") + ": " + it.get("message");
            if (color && status == "error")
                head = colRed + head + colReset;
            else if (color && status == "warning")
                head = colYellow + head + colReset;
            write(head + "\n    " + paint(colGrey, it.get("command")) + "\n");
        }
        if (cmd == "get" && !res.text.empty())
            write((boolGet ? (res.text == "true" ? "yes" : "no") : res.text) + "\n");
        if (full == "/import") write(res.text + "\n");
    }
    if (boolGet) res.text = res.text == "true" ? "yes" : "no";
    return res;
}

}  // namespace nelvar
