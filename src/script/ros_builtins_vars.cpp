// Built-ins for variables, output, the log and time.
#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "core/router.h"
#include "script/ros_builtin_args.h"

namespace nelvar {

namespace {

// The value of a declaration or assignment: the code of do, else the second positional.
Res declValue(BArgs& a) {
    if (const Arg* d = a.N("do")) {
        auto code = a.code(d);
        if (code.err) return *std::move(code.err);
        // A do that yields neither an error nor code becomes nothing, so no code value with a null
        // pointer is stored.
        if (!code.code) return Value::nothing();
        return Value::code(std::move(code.code));
    }
    return a.value(a.P(1));
}

// Whether the array target can be reached from v: storing v inside target would then make
// the array hold itself.
bool reaches(const Value& v, const Arr* target) {
    if (v.K != VK::Array || !v.A) return false;
    // An array can hang under several parents; remembering the visited ones walks each just once
    // and ends the loop even on a cycle. The explicit stack keeps deep nesting off the call stack.
    std::unordered_set<const Arr*> seen;
    std::vector<const Arr*> todo = {v.A.get()};
    while (!todo.empty()) {
        const Arr* a = todo.back();
        todo.pop_back();
        // The starting array is tested too, so storing an array directly into itself is caught.
        if (a == target) return true;
        if (!seen.insert(a).second) continue;
        for (const auto& e : a->List)
            if (e.K == VK::Array && e.A) todo.push_back(e.A.get());
        for (const auto& [k, e] : a->Map)
            if (e.K == VK::Array && e.A) todo.push_back(e.A.get());
    }
    return false;
}

Res setCmd(BArgs& a) {
    if (a.pos.empty()) return failRes("expected variable name");
    Res v = declValue(a);
    if (!v.ok()) return v;
    const Arg* target = a.P(0);
    // A target such as $a->"k" names an element rather than a variable and goes to setElem, which
    // walks the key chain.
    if (target->Val && target->Val->kind == EK::Bin && target->Val->as<EBin>().Op == Op::Arrow) {
        if (Fail err = a.in.setElem(target->Val->as<EBin>(), a.sc, std::move(v.v)))
            return *std::move(err);
        return Value::nothing();
    }
    const std::string name = BArgs::nameOf(target);
    if (name.empty()) return failRes("expected variable name");
    if (Fail err = a.in.setVar(a.sc, name, std::move(v.v))) return *std::move(err);
    return Value::nothing();
}

Res globalCmd(BArgs& a) {
    const std::string name = BArgs::nameOf(a.P(0));
    if (name.empty()) return failRes("expected variable name");
    // Tells a bare declaration from one with a value: without a value the global is only made
    // visible here and its content stays as it is.
    const bool has = a.N("do") || a.pos.size() >= 2;
    Value v;
    if (has) {
        // Evaluated before the name is declared, so the expression still sees the old meaning of
        // the name, and an error leaves the scope unchanged.
        Res r = declValue(a);
        if (!r.ok()) return r;
        v = std::move(r.v);
    }
    CellP cell = declareGlobal(a.in.r, name);
    if (!a.sc.glob) a.sc.glob = std::make_unique<std::set<std::string, std::less<>>>();
    a.sc.glob->insert(name);
    // Drops a local of the same name from this scope, since the name is to mean the global from
    // here on.
    a.sc.vars.erase(name);
    if (has) {
        // Held across the claim, the store and heldIn, so that other users of gmu do not meet a
        // global whose value and recorded hands disagree.
        std::unique_lock<std::mutex> g(a.in.r.gmu);
        if (Fail err = a.in.claimGlobal(g, name, *cell)) return *std::move(err);
        v.H = writtenBy(v.H, a.in.selfHand());
        // Taken before v is moved into the cell; afterwards there would be nothing reliable to
        // read them from.
        const Hands in = handsIn(v);
        if (Fail err = storeCell(a.in.r.scriptMem, *cell, std::move(v), true))
            return *std::move(err);
        a.in.heldIn(name, in, true);
    }
    return Value::nothing();
}

Res localCmd(BArgs& a) {
    const std::string name = BArgs::nameOf(a.P(0));
    if (name.empty()) return failRes("expected variable name");
    Value v = Value::nothing();
    if (a.N("do") || a.pos.size() >= 2) {
        Res r = declValue(a);
        if (!r.ok()) return r;
        v = std::move(r.v);
    }
    if (Fail err = a.in.newVar(a.sc, name, std::move(v))) return *std::move(err);
    // Done only after newVar has succeeded, so a failed :local leaves the name bound to the
    // global.
    if (a.sc.glob) a.sc.glob->erase(name);
    return Value::nothing();
}

Res putCmd(BArgs& a) {
    std::string text;
    for (size_t i = 0; i < a.pos.size(); i++) {
        Res v = a.value(a.pos[i]);
        if (!v.ok()) return v;
        if (i) text += ' ';
        text += v.v.String();
        // While output is being captured, the hands of each printed value are gathered along with
        // its text, so whoever takes the output as a value can attach them.
        if (a.in.printed) *a.in.printed = joinHands(*a.in.printed, handsIn(v.v));
        if (text.size() > kMaxText) return failRes("string too long");
    }
    std::string out;
    out.reserve(text.size() + 1);
    // A line feed inside the text gets a CR in front, while the closing one added after the loop
    // stays bare: "a\nb" is written as "a\r\nb\n".
    for (char ch : text) {
        if (ch == '\n') out += '\r';
        out += ch;
    }
    out += '\n';
    if (a.in.printed) *a.in.printed = joinHands(*a.in.printed, a.in.selfHand());
    a.in.write(out);
    return Value::nothing();
}

Res logCmd(BArgs& a) {
    if (a.pos.empty()) return failRes("expected log level");
    const std::string level = BArgs::nameOf(a.P(0));
    if (level != "info" && level != "debug" && level != "warning" && level != "error")
        return failRes("bad log level " + level);
    std::string msg;
    for (size_t i = 1; i < a.pos.size(); i++) {
        Res v = a.value(a.pos[i]);
        if (!v.ok()) return v;
        if (i > 1) msg += ' ';
        msg += v.v.String();
    }
    // Locked only once the message is complete: evaluating an argument can run commands that lock
    // this same mutex, which is not recursive.
    std::lock_guard<std::mutex> l(a.in.r.mu);
    // The message is passed as an argument, not as the format, so a percent sign in script text is
    // printed literally.
    a.in.r.log("script," + level, "%s", msg);
    return Value::nothing();
}

Res delayCmd(BArgs& a) {
    Res v = a.value(a.P(0));
    if (!v.ok()) return v;
    // One second applies both when no argument is given and when the argument is not a time.
    int64_t ns = 1000000000;
    if (a.P(0))
        if (auto t = toTime(v.v)) ns = *t;
    using namespace std::chrono;
    // The deadline is on the steady clock, so setting the wall clock does not stretch or cut the
    // wait.
    auto until = steady_clock::now() + nanoseconds(ns);
    while (true) {
        auto left = until - steady_clock::now();
        if (left <= nanoseconds(0)) return Value::nothing();
        if (a.in.cancelled()) return ScriptError::interrupted();
        // Sleeps at most 50 ms at a time so that a cancel is noticed soon. A 120 ms delay takes
        // slices of about 50, 50 and the rest; the extra millisecond carries the last one past the
        // deadline instead of waking just short of it.
        std::this_thread::sleep_for(
            std::min<steady_clock::duration>(left + milliseconds(1), milliseconds(50)));
    }
}

Res timeCmd(BArgs& a) {
    auto code = a.code(a.P(0));
    if (code.err) return *std::move(code.err);
    // Started after the argument has been turned into code, so only the run is measured.
    auto start = std::chrono::steady_clock::now();
    if (Fail err = a.in.runCode(code.code, a.sc)) return *std::move(err);
    return Value::time(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count());
}

Res timestampCmd(BArgs& a) {
    // Reads the router's own clock through r.now(), not the system clock directly.
    return Value::time(
        std::chrono::duration_cast<std::chrono::nanoseconds>(a.in.r.now().time_since_epoch())
            .count());
}

Res environmentCmd(BArgs& a) {
    std::string text;
    {
        std::lock_guard<std::mutex> g(a.in.r.gmu);
        for (const auto& [name, cell] : a.in.r.globals) {
            // Printed, every global is read, and whoever takes the print takes its text.
            a.in.readGlobal(name);
            text += name + "=" + (cell ? cell->String() : std::string()) + "\n";
        }
    }
    // Walks from the innermost scope outwards, so a name declared in several scopes is listed once
    // for each.
    for (Scope* s = &a.sc; s; s = s->parent)
        for (const auto& [name, cell] : s->vars)
            text += name + "=" + (cell ? cell->String() : std::string()) + " (local)\n";
    // Written after gmu is released, so slow output does not hold up other jobs that use globals.
    a.in.write(text);
    return Value::nothing();
}

}  // namespace

// Stores v under a chain of keys in three stages: collect and evaluate the keys, find the variable
// or value at the root, then walk down to the array that takes the last key. A root variable that
// does not exist is created in sc as an empty array. Inner levels are not created: if one is
// missing or is not an array, the call fails with a syntax error.
Fail Interp::setElem(const EBin& target, Scope& sc, Value v) {
    // The chain base->k1->...->kn, keys evaluated before anything is looked up or stored.
    std::vector<const Expr*> keyExprs;
    const Expr* root = &target;
    while (root->kind == EK::Bin && root->as<EBin>().Op == Op::Arrow) {
        keyExprs.push_back(root->as<EBin>().R.get());
        root = root->as<EBin>().L.get();
    }
    // The tree nests to the left, so the outermost arrow holds the last key: $a->"x"->1 is
    // collected as 1, "x" and turned round here.
    std::reverse(keyExprs.begin(), keyExprs.end());
    std::vector<Value> keys;
    for (const Expr* k : keyExprs) {
        // A bare word is taken as the key itself without evaluation; it stays a number if it was
        // read as one, and is text otherwise.
        if (k->kind == EK::Word) {
            const auto& w = k->as<EWord>();
            keys.push_back(w.V.K == VK::Num ? w.V : Value::str(w.S));
            continue;
        }
        Res kv = eval(*k, sc);
        if (!kv.ok()) return std::move(kv.err);
        keys.push_back(std::move(kv.v));
    }

    Value holder;  // keeps an evaluated base alive
    Value* base = nullptr;
    CellP cell;
    bool global = false;
    if (root->kind == EK::Var) {
        const std::string& name = root->as<EVar>().Name;
        cell = lookup(sc, name, &global);
        if (!cell) {
            if (Fail err = newVar(sc, name, Value::array(newArr()))) return err;
            cell = sc.vars.find(name)->second;
        }
        base = cell.get();
    } else if (keys.size() >= 2) {
        Res bv = eval(*root, sc);
        if (!bv.ok()) return std::move(bv.err);
        // base is a raw pointer used to the end of the function, so the evaluated value must be
        // owned by something that lives as long.
        holder = std::move(bv.v);
        base = &holder;
    } else {
        return ScriptError::error("syntax error");
    }

    const auto& mem = r.scriptMem;
    // Taken only for a global, and then held until return, so the walk, the store and the record
    // of hands form one step for other jobs.
    std::unique_lock<std::mutex> g(r.gmu, std::defer_lock);
    const std::string& rootName = root->kind == EK::Var ? root->as<EVar>().Name : std::string();
    if (global) {
        g.lock();
        if (Fail err = claimGlobal(g, rootName, *base)) return err;
    }
    if (base->K != VK::Array || !base->A) {
        // With one key, a value that is not an array is replaced by an empty array and its old
        // content is lost. With more keys there is no inner array to enter, so it is an error.
        if (keys.size() >= 2) return ScriptError::error("syntax error");
        if (Fail err = storeCell(mem, *base, Value::array(newArr()), global)) return err;
    }
    // Every level on the way is made this variable's own before it changes: a published
    // level that someone else holds too is copied (its elements stay shared), so that no
    // other job or variable ever sees a change in an array it holds.
    ArrP* slot = &base->A;
    for (size_t i = 0;; i++) {
        if ((*slot)->published.load(std::memory_order_relaxed) && slot->use_count() > 1) {
            Value copy = Value::array(std::make_shared<Arr>(**slot));
            // The copy is adopted before it replaces the slot, so a failure here leaves the
            // variable with the array it had.
            if (Fail err = adoptArrays(mem, copy, global)) return err;
            *slot = std::move(copy.A);
        }
        // The last key is not followed, because it is where v goes. With two keys the loop handles
        // the root array, enters the one under the first key, makes that its own too and stops.
        if (i + 1 == keys.size()) break;
        // The pointer leads into the array just made private; taken before the copy, it would lead
        // into the shared one and the change would show there.
        Value* inner = (*slot)->Ref(keys[i]);
        if (!inner || inner->K != VK::Array || !inner->A) return ScriptError::error("syntax error");
        slot = &inner->A;
    }
    Arr& arr = **slot;
    // On a global's path every level is published and only the slot holds it, so nothing
    // that v holds can be one of them.
    if (!global && reaches(v, &arr)) v = deepCopy(v);
    // Read before v is moved into the array. Only the global branch below uses them, so a local
    // skips the work.
    const Hands in = global ? handsIn(v) : Hands();
    Fail err = arr.Set(keys.back(), std::move(v));
    // The whole global comes through this hand from now on, as a part of it does.
    if (!err && global) {
        base->H = writtenBy(base->H, selfHand());
        heldIn(rootName, in, false);
    }
    return err;
}

void addVarBuiltins(std::vector<std::pair<std::string_view, Builtin>>& out) {
    // Appends to the caller's list and leaves earlier entries in place; the names are views of
    // string literals, so they stay valid for the whole run.
    out.insert(out.end(), {{":set", setCmd},
                           {":local", localCmd},
                           {":global", globalCmd},
                           {":put", putCmd},
                           {":log", logCmd},
                           {":delay", delayCmd},
                           {":time", timeCmd},
                           {":timestamp", timestampCmd},
                           {":environment", environmentCmd}});
}

}  // namespace nelvar
