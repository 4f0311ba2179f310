// The built-in ":" commands: dispatch by exact name, control flow, errors, code and jobs.
#include <chrono>
#include <thread>
#include <unordered_map>

#include "core/text.h"
#include "core/values.h"
#include "script/ros_builtin_args.h"

namespace nelvar {

namespace {

// Returning and being interrupted travel as ScriptError values too. Error handlers must let them
// through, or a :return inside a guarded block would be swallowed as a failure.
bool passes(const ScriptError& e) { return e.isReturn() || e.isInterrupted(); }

// The body is the first positional argument or else command=. Body and handler are both resolved
// before anything runs, so a bad on-error is reported without side effects of the body.
Res doCmd(BArgs& a) {
    auto body = a.pos.empty() ? a.code(a.N("command")) : a.code(a.P(0));
    if (body.err) return *std::move(body.err);
    auto handler = a.code(a.N("on-error"));
    if (handler.err) return *std::move(handler.err);
    // The condition is tested after the body, which therefore runs at least once. A failure in
    // this form is returned directly; the handler serves the single run below.
    if (const Arg* cond = a.N("while")) {
        while (true) {
            if (a.in.cancelled()) return ScriptError::interrupted();
            if (Fail err = a.in.runCode(body.code, a.sc)) return *std::move(err);
            Res v = a.value(cond);
            if (!v.ok()) return v;
            if (!truthy(v.v)) return Value::nothing();
        }
    }
    Fail err = a.in.runCode(body.code, a.sc);
    if (!err) return Value::nothing();
    if (!a.N("on-error") || passes(*err)) return *std::move(err);
    if (Fail herr = a.in.runCode(handler.code, a.sc)) return *std::move(herr);
    return Value::nothing();
}

// Only the branch chosen by the condition is resolved and run, so a problem in the other one goes
// unnoticed.
Res ifCmd(BArgs& a) {
    Res cond = a.value(a.P(0));
    if (!cond.ok()) return cond;
    auto branch = a.code(a.N(truthy(cond.v) ? "do" : "else"));
    if (branch.err) return *std::move(branch.err);
    if (Fail err = a.in.runCode(branch.code, a.sc)) return *std::move(err);
    return Value::nothing();
}

// The body is resolved once, but the condition is evaluated before each round, so the body may not
// run at all. The cancel test comes first so that even a loop with an empty body can be stopped.
Res whileCmd(BArgs& a) {
    auto body = a.code(a.N("do"));
    if (body.err) return *std::move(body.err);
    while (true) {
        if (a.in.cancelled()) return ScriptError::interrupted();
        Res cond = a.value(a.P(0));
        if (!cond.ok()) return cond;
        if (!truthy(cond.v)) return Value::nothing();
        if (Fail err = a.in.runCode(body.code, a.sc)) return *std::move(err);
    }
}

Res forCmd(BArgs& a) {
    const std::string name = BArgs::nameOf(a.P(0));
    Res from = a.value(a.N("from"));
    if (!from.ok()) return from;
    Res to = a.value(a.N("to"));
    if (!to.ok()) return to;
    // A bound that is no number counts as 0. The default step runs toward the end value, and a
    // step of zero or one that is no number leaves that default in place.
    const int64_t lo = toNum(from.v).value_or(0), hi = toNum(to.v).value_or(0);
    int64_t step = hi < lo ? -1 : 1;
    if (const Arg* st = a.N("step"))
        if (auto n = toNum(a.valueOrNil(st)); n && *n != 0) step = *n;
    auto body = a.code(a.N("do"));
    if (body.err) return *std::move(body.err);
    if (!body.code || !body.code->B) return Value::nothing();
    // The sign of step decides the comparison. from=1 to=10 step=4 runs with 1, 5 and 9; from=1
    // to=10 step=-1 runs no round, since 1 >= 10 is false.
    for (int64_t i = lo; step > 0 ? i <= hi : i >= hi;) {
        if (a.in.cancelled()) return ScriptError::interrupted();
        // Each round has its own scope below the caller's, so the counter starts fresh from i and
        // an assignment to it in the body does not alter the count.
        Scope iter(&a.sc);
        if (Fail err = a.in.newVar(iter, name, Value::num(i))) return *std::move(err);
        if (Fail err = a.in.runCodeIn(*body.code, iter)) return *std::move(err);
        // A counter that would pass the end of the number range has run its last round.
        if (__builtin_add_overflow(i, step, &i)) break;
    }
    return Value::nothing();
}

// The first argument holds one name or two split by a comma, as in "k,v". A value that is no array
// is walked as a list of one element, while nothing at all gives no round.
Res foreachCmd(BArgs& a) {
    std::vector<std::string> names = splitAt(BArgs::nameOf(a.P(0)), ',');
    for (auto& n : names) n = trimSpace(n);
    Res in = a.value(a.N("in"));
    if (!in.ok()) return in;
    auto body = a.code(a.N("do"));
    if (body.err) return *std::move(body.err);
    if (!body.code || !body.code->B) return Value::nothing();
    if (in.v.none()) return Value::nothing();
    Arr items;
    if (in.v.K == VK::Array && in.v.A)
        items = *in.v.A;
    else
        items.List.push_back(in.v);
    // Each element came through the hands the array did.
    const Hands hands = in.v.K == VK::Array ? in.v.H : Hands();
    Fail err;
    // err carries the outcome out of the callback; returning false asks for the walk to end, on a
    // stop as well as on a failure.
    items.Each([&](const Value& key, const Value& v) {
        if (a.in.cancelled()) {
            err = ScriptError::interrupted();
            return false;
        }
        Scope iter(&a.sc);
        // Two names receive key and value, a single name just the value.
        if (names.size() >= 2) {
            err = a.in.newVar(iter, names[0], handed(key, hands));
            if (!err) err = a.in.newVar(iter, names[1], handed(v, hands));
        } else {
            err = a.in.newVar(iter, names[0], handed(v, hands));
        }
        if (!err) err = a.in.runCodeIn(*body.code, iter);
        return !err;
    });
    if (err) return *std::move(err);
    return Value::nothing();
}

// The pause between attempts runs its full length when the script is stopped (the attempt
// after it sees the stop), but the console's Ctrl-C ends it at once: a user at the prompt
// should not sit out a long delay. False when Ctrl-C ended it.
bool retryPause(const Interp& in, int64_t ns) {
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
    for (;;) {
        if (in.interruptedByUser()) return false;
        auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) return true;
        // Sleeping in slices of at most 50 ms bounds how long Ctrl-C goes unnoticed, and the
        // shorter remainder keeps the last slice from overshooting the end.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
}

// Runs command until it succeeds, at most max times, three by default. The pause, by default
// 1000000000 ns or one second, follows each failed attempt including the last, so three failures
// wait three times before the handler runs.
Res retryCmd(BArgs& a) {
    auto cmd = a.code(a.N("command"));
    if (cmd.err) return *std::move(cmd.err);
    auto handler = a.code(a.N("on-error"));
    // An on-error that cannot be resolved is treated as absent, and the last failure of the
    // command is then returned.
    if (handler.err) handler.code = nullptr;
    int64_t max = 3;
    if (const Arg* m = a.N("max")) max = toNum(a.valueOrNil(m)).value_or(3);
    // At least one attempt must be made, because the end of the function dereferences last, which
    // is set only inside the loop.
    if (max < 1) max = 1;
    int64_t delay = 1000000000;
    if (const Arg* d = a.N("delay"))
        if (auto t = toTime(a.valueOrNil(d))) delay = *t;
    Fail last;
    for (int64_t i = 0; i < max; i++) {
        last = a.in.runCode(cmd.code, a.sc);
        if (!last) return Value::nothing();
        if (passes(*last)) return *std::move(last);
        if (!retryPause(a.in, delay)) return ScriptError::interrupted();
    }
    if (handler.code) {
        if (Fail err = a.in.runCode(handler.code, a.sc)) return *std::move(err);
        return Value::nothing();
    }
    return *std::move(last);
}

// The result tells whether an error was caught: false when the body succeeded, true when the
// handler ran through or none was given. A failure inside the handler replaces the caught one.
Res onerrorCmd(BArgs& a) {
    const std::string name = BArgs::nameOf(a.P(0));
    auto body = a.code(a.N("in"));
    if (body.err) return *std::move(body.err);
    auto handler = a.code(a.N("do"));
    if (handler.err) return *std::move(handler.err);
    Fail err = a.in.runCode(body.code, a.sc);
    if (!err) return Value::boolean(false);
    if (passes(*err)) return *std::move(err);
    // The message variable lives in a scope of its own, seen by the handler and gone afterwards.
    Scope caught(&a.sc);
    if (!name.empty())
        if (Fail cerr = a.in.newVar(caught, name, handed(Value::str(err->Msg), err->H)))
            return *std::move(cerr);
    if (handler.code)
        if (Fail herr = a.in.runCodeIn(*handler.code, caught)) return *std::move(herr);
    return Value::boolean(true);
}

Res errorCmd(BArgs& a) {
    Res v = a.value(a.P(0));
    if (!v.ok()) return v;
    ScriptError e = ScriptError::error(v.v.String());
    e.User = true;
    // A handler may run the message: it is the text of whoever gave it and of who raised it.
    e.H = joinHands(handsIn(v.v), a.in.selfHand());
    return e;
}

// The value leaves as a ScriptError of the return kind, which ends the enclosing loops and blocks
// on its way up.
Res returnCmd(BArgs& a) {
    Res v = a.value(a.P(0));
    if (!v.ok()) return v;
    // What a function returns is the text of whoever it runs as, for a caller of more rights.
    return ScriptError::returning(handed(std::move(v.v), a.in.selfHand()));
}

// A syntax error is the failure of this command itself, raised before any of the text has run. On
// success nothing is executed yet; the result is a code value.
Res parseCmd(BArgs& a) {
    Res v = a.value(a.P(0));
    if (!v.ok()) return v;
    std::string text = v.v.String();
    Parsed p = parseScript(text);
    if (p.err) return *std::move(p.err);
    // Text that came through a global is the code of whoever put it there, not the parser's.
    return Value::code(a.in.textCode(std::move(p.block), std::move(text), handsIn(v.v)));
}

Res executeCmd(BArgs& a) {
    const Arg* src = a.N("script");
    if (!src) src = a.P(0);
    std::string text;
    Hands makers;  // whose text runs, when it came as a value
    // A literal block is taken as its source text without being evaluated, and makers stays empty
    // since no value brought it in.
    if (src && src->Val && src->Val->kind == EK::Brace) {
        text = std::string(src->Val->as<EBrace>().B->Text());
    } else if (src) {
        Res v = a.value(src);
        if (!v.ok()) return v;
        // A code value names its makers itself; they are joined with the hands the value passed
        // through, so neither source of rights is lost.
        if (v.v.K == VK::Code) makers = Interp::codeFrom(v.v)->Makers;
        makers = a.in.textMakers(joinHands(makers, handsIn(v.v)));
        text = v.v.String();
    }
    const Arg* fileArg = a.N("file");
    const std::string file = fileArg ? a.valueOrNil(fileArg).String() : std::string();
    // The mere presence of as-string counts, as a named argument whatever its value or as a bare
    // word.
    bool asString = a.N("as-string") != nullptr;
    for (const Arg* p : a.pos)
        if (p->bare() && p->Bare == "as-string") asString = true;
    // A function or a text kept by another user runs as a job within that user's rights, as a
    // call of it would.
    IdentityScope as(a.in.c, a.in.within(makers));
    // The identity set by the line above lasts until this scope ends, so the call has to stay
    // inside it.
    return a.in.execute(text, file, asString);
}

Res jobnameCmd(BArgs& a) { return Value::str(a.in.jobName); }

// Accepts a command without doing anything; its arguments are not even evaluated.
Res nothingCmd(BArgs&) { return Value::nothing(); }

using Table = std::unordered_map<std::string_view, Builtin>;

// Built once, on the first lookup. The keys are views, so the names each group adds must outlive
// the table, as string literals do. For a name added twice the first entry stays, which puts this
// list ahead of the other groups.
const Table& builtins() {
    static const Table table = [] {
        std::vector<std::pair<std::string_view, Builtin>> all = {
            {":do", doCmd},           {":if", ifCmd},
            {":while", whileCmd},     {":for", forCmd},
            {":foreach", foreachCmd}, {":retry", retryCmd},
            {":onerror", onerrorCmd}, {":error", errorCmd},
            {":return", returnCmd},   {":parse", parseCmd},
            {":execute", executeCmd}, {":jobname", jobnameCmd},
            {":nothing", nothingCmd}, {":beep", nothingCmd},
            {":blink", nothingCmd},   {":terminal", nothingCmd},
            {":grep", nothingCmd},
        };
        addVarBuiltins(all);
        addDataBuiltins(all);
        return Table(all.begin(), all.end());
    }();
    return table;
}

}  // namespace

// word still has its colon, which the table's keys include and the error message drops: ":foo"
// gives "bad command name foo". The arguments are sorted into positional and named only once the
// name is known.
Res Interp::builtin(std::string_view word, const Stmt& s, Scope& sc, bool) {
    const auto& table = builtins();
    auto it = table.find(word);
    if (it == table.end()) return failRes("bad command name " + std::string(word.substr(1)));
    BArgs a(*this, sc, s);
    return it->second(a);
}

}  // namespace nelvar
