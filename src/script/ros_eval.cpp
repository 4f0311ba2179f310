/*
 * Evaluates an expression tree by recursion: eval picks a handler by node kind, the handler
 * evaluates its children through eval again, and the first failure goes straight up to the caller.
 * Variables, commands and bare words pass through virtual hooks, so one walk serves each subclass
 * that supplies them. Joined texts, array elements and operator results also take on the H of the
 * values they came from, and a new operation of that sort has to pass it on too.
 */
#include "script/ros_eval.h"

namespace nelvar {

Res ExprEval::eval(const Expr& e) {
    switch (e.kind) {
        case EK::Lit:
            return e.as<ELit>().V;
        case EK::Var:
            return variable(e.as<EVar>());
        case EK::Str:
            return joinTexts(e.as<EStr>().Parts, false);
        case EK::Cat:
            return joinTexts(e.as<ECat>().Parts, true);
        case EK::Word:
            return word(e.as<EWord>());
        case EK::Cmd:
            return command(e.as<ECmd>());
        case EK::Brace:
            return arrayOf(*e.as<EBrace>().B);
        case EK::Un: {
            const auto& u = e.as<EUn>();
            Res x = eval(*u.X);
            if (!x.ok()) return x;
            return unaryOp(u.Op, x.v);
        }
        case EK::Bin:
            return binary(e.as<EBin>());
    }
    return failRes("syntax error");
}

Res ExprEval::joinTexts(const std::vector<ExprP>& parts, bool wordsAsWritten) {
    std::string out;
    Hands hands;
    for (const auto& part : parts) {
        // In a concatenation a bare word contributes its source text, not its typed value, and
        // does not reach the word hook.
        if (wordsAsWritten && part->kind == EK::Word) {
            out += part->as<EWord>().S;
        } else {
            Res r = eval(*part);
            if (!r.ok()) return r;
            if (r.v.K == VK::Str)
                out += r.v.S;
            else
                out += r.v.String();
            hands = joinHands(hands, handsIn(r.v));
        }
        if (out.size() > kMaxText) return failRes("string too long");
    }
    return handed(Value::str(std::move(out)), hands);
}

Res ExprEval::elementKey(const Expr& r) {
    // A bare word after the arrow names a key and is not looked up through word(): a number stays
    // a number, and other words become text as written.
    if (r.kind == EK::Word) {
        const auto& w = r.as<EWord>();
        return w.V.K == VK::Num ? w.V : Value::str(w.S);
    }
    return eval(r);
}

Res ExprEval::element(const EVar& v, const Value& key) {
    Res base = variable(v);
    if (!base.ok()) return base;
    if (base.v.K != VK::Array || !base.v.A) return Value();
    return handed(base.v.A->Get(key), base.v.H);
}

Res ExprEval::binary(const EBin& b) {
    // A variable on the left is not evaluated here but handed to element with the key, which a
    // subclass may override. Its key is therefore evaluated before the variable is read.
    if (b.Op == Op::Arrow && b.L->kind == EK::Var) {
        Res key = elementKey(*b.R);
        if (!key.ok()) return key;
        return element(b.L->as<EVar>(), key.v);
    }
    Res l = eval(*b.L);
    if (!l.ok()) return l;
    switch (b.Op) {
        case Op::AndAnd:
        case Op::And:
        case Op::OrOr:
        case Op::Or: {
            bool isOr = b.Op == Op::OrOr || b.Op == Op::Or;
            // A true left side settles an or, a false one an and. The right side is then not
            // evaluated, so its commands do not run and its failures do not show.
            if (truthy(l.v) == isOr) return Value::boolean(isOr);
            Res r = eval(*b.R);
            if (!r.ok()) return r;
            return Value::boolean(truthy(r.v));
        }
        case Op::Arrow: {
            Res key = elementKey(*b.R);
            if (!key.ok()) return key;
            if (l.v.K != VK::Array || !l.v.A) return Value();
            return handed(l.v.A->Get(key.v), l.v.H);
        }
        default: {
            Res r = eval(*b.R);
            if (!r.ok()) return r;
            Res v = binOp(b.Op, l.v, r.v);
            if (v.ok()) v.v = handed(std::move(v.v), joinHands(l.v.H, r.v.H));
            return v;
        }
    }
}

Res ExprEval::argValue(const Arg& a) {
    if (a.Val) return eval(*a.Val);
    return a.BareV;
}

Res ExprEval::arrayOf(const Block& b) {
    ArrP a = newArr();
    for (const auto& s : b.Stmts) {
        if (s.B) {
            Res sub = arrayOf(*s.B);
            if (!sub.ok()) return sub;
            a->List.push_back(std::move(sub.v));
            continue;
        }
        for (const auto& arg : s.Args) {
            Res v = argValue(arg);
            if (!v.ok()) return v;
            // A repeated name keeps its last value.
            if (arg.named())
                a->Map[arg.Key] = std::move(v.v);
            else
                a->List.push_back(std::move(v.v));
        }
    }
    return Value::array(std::move(a));
}

}  // namespace nelvar
