/*
 * Runs parsed scripts: blocks execute statement by statement, and each statement goes to a
 * built-in, to the command executor or to an expression whose code value is called. Expressions
 * come back here through an evaluator that reads variables and runs bracketed commands. Variables
 * are shared cells, searched for from the inner scope outwards and then among the router's
 * globals, whose contents are read and written under r.gmu. Values carry the hands they came
 * through: reading a global adds its hands to the job's record, and running code narrows c.who to
 * what its makers allow until the run ends.
 */
#include "script/ros_interp.h"

#include <algorithm>
#include <unordered_map>

#include "cli/cli.h"
#include "core/access.h"
#include "core/platform.h"
#include "core/router.h"
#include "script/ros_eval.h"

namespace nelvar {

namespace {

// The evaluator of one scope: variables, command substitution and the item properties of a
// where clause come from the interpreter.
class ScopeEval : public ExprEval {
  public:
    ScopeEval(Interp& in, Scope& sc) : in_(in), sc_(sc) {}

  protected:
    Res variable(const EVar& v) override { return in_.getVar(sc_, v.Name); }
    // Only the element of a global leaves the globals lock, not a copy of its whole array.
    Res element(const EVar& v, const Value& key) override {
        bool global = false;
        CellP cell = in_.lookup(sc_, v.Name, &global);
        if (!cell) return Value();
        // Locked late because lookup may take the same mutex itself, and a std::mutex cannot be
        // locked twice by one thread.
        std::unique_lock<std::mutex> g(in_.r.gmu, std::defer_lock);
        if (global) {
            g.lock();
            in_.readGlobal(v.Name);
        }
        if (cell->K != VK::Array || !cell->A) return Value();
        // The result is built before g is destroyed, so a global's element is read under the lock.
        // The array's own hands go along with it.
        return handed(cell->A->Get(key), cell->H);
    }
    Res command(const ECmd& c) override { return in_.evalCmd(*c.B, sc_); }
    Res word(const EWord& w) override {
        // Inside a where clause a property of the current item wins over the literal word; a word
        // that names no property stays plain text.
        if (w.Where && in_.item) {
            Interp::Prop p = in_.prop(w.S);
            if (p.found) return p.v;
        }
        return w.V;
    }

  private:
    Interp& in_;
    Scope& sc_;
};

// The lowest stack address a script of this task may reach: what a statement needs below
// the last check stays free. Found once per task.
uintptr_t stackFloor() {
    // A floor of 0 means the stack's low end is unknown; NestGuard then relies on the nesting
    // count alone.
    thread_local const uintptr_t floor = [] {
        const uintptr_t low = stackLow();
        return low ? low + kStackReserve : 0;
    }();
    return floor;
}

// Counts one level of nesting for as long as it lives, and tells when the script went too
// deep: past the nesting limit, or so far down the stack that a further level could run out.
class NestGuard {
  public:
    explicit NestGuard(int& n) : n_(n) {
        // Counted before the test, so level 400 still runs and level 401 is too deep. The
        // destructor takes the level back in both cases, so a refused level leaves the count
        // balanced.
        ++n_;
        const uintptr_t floor = stackFloor();
        deep_ = n_ > kMaxNest || (floor && stackNow() < floor);
    }
    ~NestGuard() { --n_; }
    NestGuard(const NestGuard&) = delete;
    NestGuard& operator=(const NestGuard&) = delete;
    bool tooDeep() const { return deep_; }

  private:
    int& n_;
    bool deep_ = false;
};

// Gives a failure the position of the statement it came from. The innermost statement sees the
// failure first and sets the line; outer ones find it set and leave it. Returns, interruptions and
// syntax errors pass unchanged.
Fail posErr(const Stmt& s, Fail err) {
    if (!err || err->isReturn() || err->isInterrupted()) return err;
    if (err->Line <= 0 && !err->Syntax && s.Src) {
        auto [line, col] = s.Src->lineCol(s.Pos);
        err->Line = line;
        err->Col = col;
    }
    return err;
}

// Finds a global without creating it. The lock covers the map search alone: the returned cell
// stays alive through its shared pointer, but reading what it holds needs r.gmu again.
CellP routerGlobal(Router& r, std::string_view name) {
    std::lock_guard<std::mutex> g(r.gmu);
    auto it = r.globals.find(std::string(name));
    return it == r.globals.end() ? nullptr : it->second;
}

}  // namespace

CellP declareGlobal(Router& r, std::string_view name) {
    std::lock_guard<std::mutex> g(r.gmu);
    // Search and creation happen under one lock, so two tasks declaring the same name get the same
    // cell.
    CellP& cell = r.globals[std::string(name)];
    if (!cell) cell = newCell(r.scriptMem);
    return cell;
}

namespace {

// What one cell counts for in script memory: the value itself and its text. The contents of an
// array are not part of this figure.
int64_t cellBytes(const Value& v) { return static_cast<int64_t>(sizeof(Value) + v.S.size()); }

}  // namespace

CellP newCell(const std::shared_ptr<ScriptMemory>& mem) {
    // Added directly, without chargeScript's chance to fail, so making an empty cell succeeds even
    // at the limit.
    mem->used.fetch_add(cellBytes(Value::nothing()));
    // The deleter subtracts what the cell holds at its end, which balances only if changes of its
    // text go through storeCell. Holding mem keeps the counter alive as long as the last cell.
    return CellP(new Value(Value::nothing()), [mem](Value* v) {
        mem->used.fetch_sub(cellBytes(*v));
        delete v;
    });
}

Fail storeCell(const std::shared_ptr<ScriptMemory>& mem, Value& cell, Value v, bool publish) {
    // Both steps that can fail come before the assignment, so a failure leaves the old value in
    // place. Replacing a 5-byte text with one of 12 bytes charges 7.
    if (Fail err = adoptArrays(mem, v, publish)) return err;
    if (Fail err = chargeScript(*mem, cellBytes(v) - cellBytes(cell))) return err;
    cell = std::move(v);
    return std::nullopt;
}

Value deepCopy(const Value& v) {
    if (v.K != VK::Array || !v.A) return v;
    // Arrays reached more than once are copied once, so shared parts stay shared and a
    // cycle comes out as a cycle instead of an endless copy.
    std::unordered_map<const Arr*, ArrP> done;
    // A work list instead of recursion, so deeply nested arrays do not use up the stack.
    std::vector<std::pair<const Arr*, Arr*>> todo;
    auto copyOf = [&](const ArrP& a) {
        auto [it, fresh] = done.try_emplace(a.get());
        if (fresh) {
            // This copies one level; inner arrays still point at the originals until the loop
            // below replaces them. The copy is already in done by then, so an array that contains
            // itself finds its own copy.
            it->second = std::make_shared<Arr>(*a);
            todo.emplace_back(a.get(), it->second.get());
        }
        return it->second;
    };
    Value out = v;
    out.A = copyOf(v.A);
    while (!todo.empty()) {
        Arr* dst = todo.back().second;
        todo.pop_back();
        for (auto& e : dst->List)
            if (e.K == VK::Array && e.A) e.A = copyOf(e.A);
        for (auto& [k, e] : dst->Map)
            if (e.K == VK::Array && e.A) e.A = copyOf(e.A);
    }
    return out;
}

// jobWho_ keeps the identity from before any IdentityScope changes c.who; refusal later compares
// the two.
Interp::Interp(Router& router, CLI& cli)
    : r(router),
      c(cli),
      out(cli.out),
      cancel(std::make_shared<std::atomic<bool>>(false)),
      jobWho_(cli.who) {}

// True when the job was stopped, the console was interrupted or the parent console has closed. It
// is polled between statements, so a long command has to watch for this itself.
bool Interp::cancelled() const {
    return (cancel && cancel->load(std::memory_order_relaxed)) ||
           c.interrupt.load(std::memory_order_relaxed) || (c.parent && c.parent->closed());
}

bool Interp::interruptedByUser() const { return c.interrupt.load(std::memory_order_relaxed); }

Fail Interp::RunText(std::string_view text) {
    // The whole text is parsed first, so a syntax error near the end keeps the first statement
    // from running.
    Parsed p = parseScript(text);
    if (p.err) return p.err;
    Scope root;
    Fail err = execBlock(*p.block, root, true);
    // A return outside any function ends the script as a success, and its value is dropped.
    if (err && err->isReturn()) return std::nullopt;
    return err;
}

Fail Interp::execBlock(const Block& b, Scope& sc, bool top) {
    NestGuard g(nest);
    if (g.tooDeep()) return ScriptError::error("too deep recursion");
    for (const Stmt& s : b.Stmts) {
        if (cancelled()) return ScriptError::interrupted();
        Res res = execStmt(s, sc, top);
        // A return travels as a failure too, so it ends this block and the enclosing ones until
        // call or RunText takes it.
        if (res.err) return std::move(res.err);
    }
    return std::nullopt;
}

Res Interp::execStmt(const Stmt& s, Scope& sc, bool top) {
    if (s.B) {
        // A nested block gets its own scope: its new locals end with it, while assignments to
        // outer variables stay.
        Scope child(&sc);
        if (Fail err = execBlock(*s.B, child, top)) return *posErr(s, std::move(err));
        return Value::nothing();
    }
    if (s.Args.empty()) return Value::nothing();
    const Arg& first = s.Args[0];
    Res res;
    if (first.bare() && !first.Bare.empty() && first.Bare[0] == ':') {
        res = builtin(first.Bare, s, sc, top);
    } else if (first.named() || first.bare()) {
        res = command(s, sc, top);
    } else {
        res = eval(*first.Val, sc);
        // A code value is called with the remaining arguments. Another value standing alone is the
        // statement's result, which evalCmd can pass on; followed by arguments it is an error.
        if (res.ok()) {
            if (res.v.K == VK::Code) {
                std::vector<const Arg*> rest;
                rest.reserve(s.Args.size() - 1);
                for (size_t i = 1; i < s.Args.size(); i++) rest.push_back(&s.Args[i]);
                res = call(codeFrom(res.v), rest, sc);
            } else if (s.Args.size() > 1) {
                res = failRes("expected command name");
            }
        }
    }
    if (res.err) res.err = posErr(s, std::move(res.err));
    return res;
}

// Finds the cell a name means, or null. Within one scope a local comes before a global
// declaration, and an undeclared name still reaches an existing global. The caller must not hold
// r.gmu, which is taken here for globals.
CellP Interp::lookup(Scope& sc, std::string_view name, bool* global) {
    if (global) *global = false;
    for (Scope* s = &sc; s; s = s->parent) {
        if (auto it = s->vars.find(name); it != s->vars.end()) return it->second;
        if (s->glob && s->glob->count(name)) {
            if (global) *global = true;
            return declareGlobal(r, name);
        }
    }
    CellP cell = routerGlobal(r, name);
    if (cell && global) *global = true;
    return cell;
}

Value Interp::getVar(Scope& sc, std::string_view name) {
    bool global = false;
    CellP cell = lookup(sc, name, &global);
    if (!cell) return Value::nothing();
    if (!global) return *cell;
    // The array is shared, not copied: published arrays are never changed under a holder.
    std::lock_guard<std::mutex> g(r.gmu);
    // Noted under the same lock as the copy below, so the hands recorded belong to the value read.
    readGlobal(name);
    return *cell;
}

Fail Interp::setVar(Scope& sc, std::string_view name, Value v) {
    for (Scope* s = &sc; s; s = s->parent) {
        if (auto it = s->vars.find(name); it != s->vars.end())
            return storeCell(r.scriptMem, *it->second, std::move(v), false);
        // A global declaration ends the search, so a local of the same name further out is not
        // assigned.
        if (s->glob && s->glob->count(name)) break;
    }
    {
        std::unique_lock<std::mutex> g(r.gmu);
        if (auto it = r.globals.find(std::string(name)); it != r.globals.end()) {
            // A holder of its own, since claimGlobal may let the lock go and the map entry could
            // vanish meanwhile.
            const CellP cell = it->second;
            if (Fail err = claimGlobal(g, name, *cell)) return err;
            v.H = writtenBy(v.H, selfHand());
            // Taken before v is moved into the cell, after which it could no longer tell.
            const Hands in = handsIn(v);
            if (Fail err = storeCell(r.scriptMem, *cell, std::move(v), true)) return err;
            heldIn(name, in, true);
            return std::nullopt;
        }
    }
    // A name found nowhere becomes a local of the innermost scope.
    return newVar(sc, name, std::move(v));
}

Fail Interp::newVar(Scope& sc, std::string_view name, Value v) {
    // The cell is filled before it enters the scope, so running out of memory leaves an earlier
    // local of that name untouched. On success the name gets a new cell, and holders of the old
    // one keep the old value.
    CellP cell = newCell(r.scriptMem);
    if (Fail err = storeCell(r.scriptMem, *cell, std::move(v), false)) return err;
    sc.vars[std::string(name)] = std::move(cell);
    return std::nullopt;
}

CodeP Interp::newCode(std::shared_ptr<const Block> block) const {
    auto code = std::make_shared<Code>();
    code->B = std::move(block);
    code->Makers = selfHand();
    return code;
}

Hands Interp::textMakers(const Hands& from) const {
    return joinHands(joinHands(selfHand(), from), record());
}

CodeP Interp::textCode(std::shared_ptr<const Block> block, std::string src,
                       const Hands& from) const {
    auto code = std::make_shared<Code>();
    code->B = std::move(block);
    code->Src = std::move(src);
    // A text carries no mark of where it came from once it has been taken apart and put
    // together again, so every text this job turns into code is taken as coming through
    // whatever the job has read.
    code->Makers = textMakers(from);
    return code;
}

CodeP Interp::codeFrom(const Value& v) {
    if (!v.C || !v.H) return v.C;
    // The Code object may be shared with other holders, so the hands are added to a copy.
    auto code = std::make_shared<Code>(*v.C);
    code->Makers = joinHands(code->Makers, v.H);
    return code;
}

// The reference points into a cache that is remade when user, limit or row of c.who changes; copy
// it to keep it across an IdentityScope.
const Hands& Interp::selfHand() const {
    if (!selfHand_ || selfHand_->size() != 1 || selfHand_->front().User != c.who.User ||
        selfHand_->front().Limit != c.who.Limit || selfHand_->front().Row != c.who.Row)
        selfHand_ = handOf(c.who);
    return selfHand_;
}

Identity Interp::within(const Hands& makers) const {
    Identity who = c.who;
    if (!makers) return who;
    bool others = false;
    for (const Identity& m : *makers) {
        // Makers of the same user are narrowed here without the router lock. One maker of another
        // user is enough to hand the whole list to withinHands, which starts again from c.who. The
        // caller must not hold r.mu.
        if (sameUser(m, who))
            narrowBy(who, m);
        else
            others = true;
    }
    if (!others) return who;
    std::lock_guard<std::mutex> l(r.mu);
    return withinHands(r, c.who, makers);
}

Fail Interp::claimGlobal(std::unique_lock<std::mutex>& g, std::string_view name,
                         const Value& cell) const {
    // A user may always change what it wrote itself, also from a job of fewer rights.
    auto own = [&] { return !cell.H || cell.H->empty() || sameUser(cell.H->back(), c.who); };
    if (own()) return std::nullopt;
    // Released so that r.mu is not taken while r.gmu is held.
    g.unlock();
    bool writes = false;
    {
        std::lock_guard<std::mutex> l(r.mu);
        writes = (heldRights(r, c.who) & rightWrite) != 0;
    }
    g.lock();
    // Ownership is asked again because another task may have written the global while the lock was
    // free.
    if (writes || own()) return std::nullopt;
    return ScriptError::error("not enough permissions (9): global " + std::string(name) +
                              " was last written by another user");
}

void Interp::readGlobal(std::string_view name) {
    auto it = r.globalHands.find(name);
    if (it != r.globalHands.end()) note(it->second);
}

const Hands& Interp::record() const {
    if (tally_) {
        Hands read;
        {
            std::lock_guard<std::mutex> l(tally_->mu);
            // Swapped out under the lock and joined outside it. Runs write to the tally from their
            // own tasks, while seen has no lock and belongs to this interpreter's task.
            read.swap(tally_->read);
        }
        if (read) seen = joinHands(seen, read);
    }
    return seen;
}

void Interp::note(const Hands& read) {
    if (!read) return;
    seen = joinHands(seen, read);
    // If A starts B and B starts C, C holds the tallies of both, so what C reads reaches A and B.
    // A starter that has ended is skipped.
    for (const auto& w : up)
        if (std::shared_ptr<Tally> t = w.lock()) {
            std::lock_guard<std::mutex> l(t->mu);
            t->read = joinHands(t->read, read);
        }
}

Tallies Interp::forRuns() const {
    if (!tally_) tally_ = std::make_shared<Tally>();
    // A job that ended reads nothing back; dropping it keeps a long line of runs that each
    // start the next from growing.
    Tallies out;
    for (const auto& w : up)
        if (!w.expired()) out.push_back(w);
    out.push_back(tally_);
    return out;
}

// Runs hold the tally weakly, so dropping it also cuts off those started by earlier lines: what
// they read from now on does not enter the new record.
void Interp::newJob() {
    seen = nullptr;
    tally_ = nullptr;
}

void Interp::heldIn(std::string_view name, const Hands& in, bool whole) const {
    Hands& held = r.globalHands[std::string(name)];
    // What this job has read may be in v however it was taken apart and put together again:
    // a later job that reads the global reads that too.
    const Hands now = joinHands(joinHands(in, selfHand()), record());
    // A new whole value replaces the old hands. A changed part joins them, because the rest of the
    // value still came through the earlier ones.
    held = whole ? now : joinHands(held, now);
}

std::string Interp::refusal(const std::string& msg) const {
    if (msg != "not enough permissions (9)" || !record()) return msg;
    // Without narrowing, the refusal comes from the job's own rights and needs no explanation.
    if (sameUser(c.who, jobWho_) && c.who.Limit == jobWho_.Limit) return msg;
    std::string names;
    {
        std::lock_guard<std::mutex> l(r.mu);
        const Rights own = heldRights(r, jobWho_);
        for (const Identity& m : *seen) {
            // Names just those who lack a right the job has: with own 0b111 and a maker's 0b101,
            // 0b010 remains and the maker is named; with 0b1111 nothing remains.
            if ((own & ~heldRights(r, m)) == 0) continue;
            names += (names.empty() ? "" : ", ") + handName(m);
            // The job's own user holds back only from a run it held to fewer rights, such as
            // a scheduler entry of narrow policy, or from the text of stored code of its own
            // that such a policy holds, which the name says already.
            if (sameUser(m, jobWho_) && !m.Bounds) names += " from a run of fewer rights";
        }
    }
    if (names.empty()) return msg;
    return msg + ": this job has read text written by " + names +
           ", so text it runs or stores holds only their rights";
}

Interp::CodeRes Interp::codeOf(const Expr* e, Scope& sc) {
    if (!e) return {};
    // A brace block is taken as it stands, without evaluation; other expressions are evaluated,
    // and a text result is parsed into code.
    if (e->kind == EK::Brace) return {newCode(e->as<EBrace>().B), std::nullopt};
    Res v = eval(*e, sc);
    if (!v.ok()) return {nullptr, std::move(v.err)};
    switch (v.v.K) {
        case VK::Nil:
        case VK::Nothing:
            return {};
        case VK::Str: {
            Parsed p = parseScript(v.v.S);
            if (p.err) return {nullptr, std::move(p.err)};
            return {textCode(std::move(p.block), std::move(v.v.S), v.v.H), std::nullopt};
        }
        case VK::Code:
            return {codeFrom(v.v), std::nullopt};
        default:
            return {nullptr, ScriptError::error("expected code block")};
    }
}

// Scopes must end in reverse order of their making, as locals do, since each restores the identity
// it found.
IdentityScope::IdentityScope(CLI& c, Identity who) : c_(c), saved_(std::move(c.who)) {
    c.who = std::move(who);
}
IdentityScope::~IdentityScope() { c_.who = std::move(saved_); }

Fail Interp::runCode(const CodeP& code, Scope& sc) {
    if (!code || !code->B) return std::nullopt;
    Scope child(&sc);
    return runCodeIn(*code, child);
}

Fail Interp::runCodeIn(const Code& code, Scope& sc) {
    if (!code.B) return std::nullopt;
    // The new identity is worked out from the present c.who before it is replaced, and holds until
    // the block ends, also on failure.
    IdentityScope as(c, within(code.Makers));
    return execBlock(*code.B, sc, true);
}

Res Interp::eval(const Expr& e, Scope& sc) {
    ScopeEval ev(*this, sc);
    return ev.eval(e);
}

Res Interp::argValue(const Arg& a, Scope& sc) {
    if (a.Val) return eval(*a.Val, sc);
    return a.BareV;
}

// Runs a bracketed command and gives the value of its last statement, or nothing when empty. It
// works in the caller's scope, so variables made inside remain there, and guards nesting itself
// because it bypasses execBlock.
Res Interp::evalCmd(const Block& b, Scope& sc) {
    NestGuard g(nest);
    if (g.tooDeep()) return failRes("too deep recursion");
    Value last = Value::nothing();
    for (const Stmt& s : b.Stmts) {
        if (cancelled()) return ScriptError::interrupted();
        Res res = execStmt(s, sc, false);
        if (!res.ok()) return res;
        last = std::move(res.v);
    }
    return last;
}

Res Interp::call(const CodeP& code, const std::vector<const Arg*>& args, Scope& sc) {
    if (!code || !code->B) return Value::nothing();
    // Starting from depth 0, 101 calls can be nested; the next finds depth at 101 and fails.
    if (depth > kMaxCallDepth) return failRes("too deep recursion");
    // No parent scope: the body sees its arguments and the globals, but not the caller's locals.
    Scope fn;
    int n = 0;
    for (const Arg* a : args) {
        if (a->named() && !a->Val) return failRes("syntax error");
        Res v = argValue(*a, sc);
        if (!v.ok()) return v;
        // Only unnamed arguments advance the number: 5 x=6 7 gives "1" as 5, "x" as 6 and "2" as
        // 7.
        const std::string name = a->named() ? a->Key : std::to_string(++n);
        if (Fail err = newVar(fn, name, std::move(v.v))) return *std::move(err);
    }
    // The body must not inherit the menu path of the command that called it. The failure is kept
    // in err until base and depth are restored.
    std::string savedBase = std::move(base);
    base.clear();
    depth++;
    // Set after the arguments are evaluated, so those run with the caller's rights and just the
    // body with the narrowed ones.
    IdentityScope as(c, within(code->Makers));
    Fail err = execBlock(*code->B, fn, true);
    depth--;
    base = std::move(savedBase);
    if (err && err->isReturn()) return err->ret ? *err->ret : Value::nothing();
    if (err) return *std::move(err);
    return Value::nothing();
}

}  // namespace nelvar
