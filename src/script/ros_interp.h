// The script interpreter: runs parse trees statement by statement over scopes of variables,
// hands command statements to the console executor and answers the built-in ":" commands.
// Failures are values (Fail, Res) all the way up; nothing here throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "script/ros_parse.h"
#include "script/ros_value.h"

namespace nelvar {

struct Router;
struct CLI;
struct Menu;
struct Job;

using Writer = std::function<void(std::string_view)>;

// A variable: every holder of the cell sees an assignment.
using CellP = std::shared_ptr<Value>;

// One level of variables. Scopes live on the stack of the code that runs in them.
struct Scope {
    explicit Scope(Scope* up = nullptr) : parent(up) {}
    std::map<std::string, CellP, std::less<>> vars;
    std::unique_ptr<std::set<std::string, std::less<>>> glob;  // names declared global here
    Scope* parent = nullptr;
};

// The item that a where clause is evaluated against.
struct itemCtx {
    const Menu* m = nullptr;
    const Item* it = nullptr;
};

// One property condition of a find or print: op "=" or "~", or "bool" for a bare property
// word, which holds as the word would in a where clause (neg: a "!" before it).
struct filter {
    std::string key;
    std::string op;
    Value val;
    std::string raw;
    bool neg = false;
};

// Nested blocks, code runs and command substitutions that one interpreter may be inside at
// once; beyond it a script fails with "too deep recursion" instead of exhausting the stack.
constexpr int kMaxNest = 400;
// Stack kept free below the deepest level a script may start: enough for the statement that
// runs there, its expressions nested as deep as a parse allows included.
constexpr size_t kStackReserve = size_t(1) << 20;
// Function calls one interpreter may be inside at once (the call at depth 101 still runs).
constexpr int64_t kMaxCallDepth = 100;
// Nested /system/script/run calls.
constexpr int64_t kMaxRunDepth = 20;

// What the runs a job started have read since, for the job to take into its record: a run left
// running can write what it read where its starter reads it back (a file of :execute, a row).
struct Tally {
    std::mutex mu;
    Hands read;
};
// The tallies of the jobs still running that started a run, directly or through others.
using Tallies = std::vector<std::weak_ptr<Tally>>;

struct Interp {
    Interp(Router& router, CLI& cli);

    Router& r;
    CLI& c;
    Writer out;
    std::string cwd;      // current menu path; "" is the root
    std::string base;     // menu path of the running command statement
    std::string jobName;  // name of the stored script being run
    std::shared_ptr<Job> job;
    // Set while what this interpreter prints is captured as a value: gathers the hands of
    // what :put printed, and of whom it ran as then.
    Hands* printed = nullptr;
    // The job's record: the hands of every global it has read, and of the runs whose output
    // it took. Any text it turns into code runs within their rights too, whatever it did with
    // the values in between, and so does every run it starts, which begins with this record.
    // Read it through record(), which takes in what the runs it started have read since.
    mutable Hands seen;
    // The jobs that started this one and still run: whatever this job reads, they read too.
    Tallies up;
    int64_t depth = 0;
    std::shared_ptr<std::atomic<bool>> cancel;
    const itemCtx* item = nullptr;
    int nest = 0;

  private:
    // selfHand's answer, made again when whom the console acts as changes.
    mutable Hands selfHand_;
    // Whom the job itself acts as, before any text narrows it.
    const Identity jobWho_;
    // Where the runs this job started tell what they read; made with the first of them.
    mutable std::shared_ptr<Tally> tally_;

  public:
    void write(std::string_view text) const {
        if (out) out(text);
    }
    // Whom the job itself acts as, before any text narrows it.
    const Identity& own() const { return jobWho_; }

    // ---- statements and scopes (ros_interp.cpp) ----
    Fail RunText(std::string_view text);
    Fail execBlock(const Block& b, Scope& sc, bool top);
    Res execStmt(const Stmt& s, Scope& sc, bool top);
    bool cancelled() const;
    // Only the console's interruption (Ctrl-C, or the client gone), not the job's stop.
    bool interruptedByUser() const;

    CellP lookup(Scope& sc, std::string_view name, bool* global = nullptr);
    Value getVar(Scope& sc, std::string_view name);
    Fail setVar(Scope& sc, std::string_view name, Value v);
    // Puts a new local into sc; fails past the router's script memory.
    Fail newVar(Scope& sc, std::string_view name, Value v);

    // The code an argument stands for; a null code and no failure for none.
    struct CodeRes {
        CodeP code;
        Fail err;
    };
    CodeRes codeOf(const Expr* e, Scope& sc);
    Fail runCode(const CodeP& code, Scope& sc);
    // Runs code in sc itself (a loop's round, a handler's scope) as runCode runs it.
    Fail runCodeIn(const Code& code, Scope& sc);
    // Code this interpreter's own script holds, such as a brace block: it belongs to whom the
    // console acts as.
    CodeP newCode(std::shared_ptr<const Block> block) const;
    // Code made now from a text: it belongs to whom the console acts as, to every hand that
    // the text came through (from), and to the job's record.
    CodeP textCode(std::shared_ptr<const Block> block, std::string src, const Hands& from) const;
    // The makers of a text that this job runs or stores to be run: from, the job's record and
    // whom the console acts as.
    Hands textMakers(const Hands& from) const;
    // The code a value holds, with the hands the value came through among its makers.
    static CodeP codeFrom(const Value& v);
    // Who this interpreter acts as while it runs what these makers wrote: within the rights of
    // each, as the one whose rights bound it (actingFor). Takes the router lock for a maker
    // that is another user.
    Identity within(const Hands& makers) const;
    // The hand of whom the console acts as now, which whatever it writes into a global comes
    // through.
    const Hands& selfHand() const;
    // Called with the globals lock held in g before this interpreter changes the global name
    // held in cell: changing a global is a write, so it may while it holds the write right, and
    // without it only a global whose last writer it is. The lock is let go while the rights are
    // looked up; on return it is held again.
    Fail claimGlobal(std::unique_lock<std::mutex>& g, std::string_view name,
                     const Value& cell) const;
    // Called with the globals lock held: the job reads the global name, and takes the hands
    // of all it holds into its record.
    void readGlobal(std::string_view name);
    // The job's record, with what the runs it started have read up to now.
    const Hands& record() const;
    // Joins what was read into the record, and into that of every job still running that
    // started this one.
    void note(const Hands& read);
    // Whom a run this job starts tells what it reads.
    Tallies forRuns() const;
    // A console line begins a job of its own, with an empty record.
    void newJob();
    // Called with the globals lock held once a value v went into the global name, as its whole
    // value or as a part of it: what the global holds came through v's hands, this writer's
    // and those of this job's record.
    // in is handsIn of v, taken before v was stored.
    void heldIn(std::string_view name, const Hands& in, bool whole) const;
    // A refusal of what this job runs while it acts narrower than itself, named after the
    // users of fewer rights whose globals it has read: nothing in the command it wrote says
    // why the job may no longer do what it could.
    std::string refusal(const std::string& msg) const;
    // A command's trap as the statement's failure, a refusal named as refusal names it; an
    // interruption stays one.
    Res refused(const Trap& t) const;

    Res eval(const Expr& e, Scope& sc);
    Res argValue(const Arg& a, Scope& sc);
    Res evalCmd(const Block& b, Scope& sc);
    Res call(const CodeP& code, const std::vector<const Arg*>& args, Scope& sc);

    // ---- item properties, filters and menu paths (ros_items.cpp) ----
    struct Prop {
        Value v;
        bool found = false;
    };
    Prop prop(const std::string& name) const;
    struct Match {
        bool ok = false;
        Fail err;
    };
    Match matches(const Menu& m, const Item& it, const std::vector<filter>& filters,
                  const Expr* where, Scope& sc);
    // Why a listing of m cannot read e, part of its where clause or an argument, or nothing:
    // a word that stands as a condition, or as what a comparison compares, yet names no
    // property of m; a text or nothing standing as a condition; a variable that was never
    // declared. Each would test the same thing for every row, and with a "!" pass them all.
    // condition: e stands where a condition must.
    std::optional<std::string> unreadable(const Menu& m, const Expr& e, Scope& sc, bool condition);
    // The rows of a menu as this console may see them; from, when given, names the only ones
    // wanted.
    Err rows(const Menu& m, std::vector<Item>& out, const std::string& from = {});
    struct Resolved {
        std::string path;
        std::string cmd;
        size_t used = 0;
        Fail err;
    };
    Resolved resolve(const std::string& start, const std::vector<std::string>& words) const;

    // ---- command statements (ros_command.cpp) ----
    Res command(const Stmt& s, Scope& sc, bool top);

    // ---- jobs (ros_jobs.cpp) ----
    Res execute(const std::string& source, const std::string& file, bool asString);

    // ---- built-in ":" commands (ros_builtins*.cpp) ----
    Res builtin(std::string_view word, const Stmt& s, Scope& sc, bool top);
    Fail setElem(const EBin& target, Scope& sc, Value v);
};

// Makes a console's commands act as who for as long as it lives: code of another maker runs
// as within gives it.
class IdentityScope {
  public:
    IdentityScope(CLI& c, Identity who);
    ~IdentityScope();
    IdentityScope(const IdentityScope&) = delete;
    IdentityScope& operator=(const IdentityScope&) = delete;

  private:
    CLI& c_;
    Identity saved_;
};

// A copy of v whose arrays are all new; shared parts stay shared within the copy.
Value deepCopy(const Value& v);
// The router's global of that name, made (holding nothing) when missing; takes the globals
// lock.
CellP declareGlobal(Router& r, std::string_view name);
// A variable cell holding nothing, counted in mem for as long as it lives.
CellP newCell(const std::shared_ptr<ScriptMemory>& mem);
// Stores v into a cell, counting the difference in mem; publish for a global's cell, whose
// caller holds the globals lock. Fails, storing nothing, past the limit.
Fail storeCell(const std::shared_ptr<ScriptMemory>& mem, Value& cell, Value v, bool publish);

// The script value of one property text of a menu (null: no menu).
Value typedProp(const Menu* m, const std::string& name, const std::string& text);
// An item as a keyed array; names, when given, limit it to those properties and .id.
ArrP itemArray(const Menu* m, const Item& it, const std::set<std::string>* names = nullptr);

// The console entry: runs one typed line or finished block in the console's interpreter.
void runTerminal(CLI& c, const std::string& text);

// Registers the console entry and the job table's delete hook; called once by initProcess.
void registerScripting();

// Commands that scripts reach inside the interpreter rather than through the command engine
// (fetch, file read, certificate import), by full command path. Resolving a command statement
// knows their words even where the menu declares none.
using ScriptTool =
    std::function<Res(Interp&, Args& args, const std::set<std::string>& flags, bool top)>;
extern std::map<std::string, ScriptTool> scriptTools;
// Fills scriptTools; called once by registerScripting.
void registerScriptTools();

}  // namespace nelvar
