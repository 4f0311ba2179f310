/*
 * Computes script operators on operands that are already values. binOp picks a helper by operator;
 * for arithmetic the helper tries the pairs of kinds with a meaning of their own, such as times
 * and addresses, and then turns both sides into numbers. Operands that do not fit come back as a
 * failed Res, not as an exception. The one shared state is the pattern cache behind reMatch, which
 * a mutex guards. The parser uses opPrec to group operators.
 */
#include "script/ros_ops.h"

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "script/ros_addr.h"

namespace nelvar {

namespace {

// Signed overflow is undefined in C++, so the three sums run unsigned and are cast back: the
// largest int64_t plus 1 gives the smallest.
int64_t wadd(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
int64_t wsub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
int64_t wmul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }
// Truncating division; the most negative number divided by -1 is itself.
int64_t wdiv(int64_t a, int64_t b) { return b == -1 ? wsub(0, a) : a / b; }
// The most negative number % -1 overflows just as its division does, so -1 is answered apart.
// Callers of wdiv and wmod must rule out b == 0 first.
int64_t wmod(int64_t a, int64_t b) { return b == -1 ? 0 : a % b; }

Res cannot(Op op, const Value& l, const Value& r) {
    return failRes(std::string("cannot ") + opText(op) + " " + kindName(l.K) + " and " +
                   kindName(r.K));
}

Res divZero() { return failRes("division by zero"); }

// Compiled patterns are kept, since where clauses test one pattern against every row.
std::shared_ptr<const RE2> compiled(std::string_view pattern) {
    static std::mutex mu;
    static std::unordered_map<std::string, std::shared_ptr<const RE2>> cache;
    constexpr size_t kCacheSize = 256;
    std::string key(pattern);
    {
        // The lock is not held while a pattern compiles, so a slow one does not hold up other
        // threads. Two threads may then compile the same pattern; emplace keeps the first, and
        // each still returns a usable one.
        std::lock_guard<std::mutex> lock(mu);
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
    }
    RE2::Options opt;
    opt.set_log_errors(false);
    auto re = std::make_shared<const RE2>(key, opt);
    std::lock_guard<std::mutex> lock(mu);
    // A full cache is emptied whole. Patterns in use survive, since their callers hold a
    // shared_ptr.
    if (cache.size() >= kCacheSize) cache.clear();
    cache.emplace(std::move(key), re);
    return re;
}

bool inNet(const Value& l, const Value& r) {
    CIDR a, n;
    return !parseCIDRish(l.String(), a) && !parseCIDRish(r.String(), n) && n.net.contains(a.addr);
}

Res addSub(Op op, const Value& l, const Value& r) {
    bool sub = op == Op::Sub;
    if (l.K == VK::Time || r.K == VK::Time) {
        auto x = toTime(l), y = toTime(r);
        if (!x || !y) return cannot(op, l, r);
        return Value::time(sub ? wsub(*x, *y) : wadd(*x, *y));
    }
    // Only an address on the left moves by a number. Subtraction adds the negated offset, and a
    // move that ipAdd refuses yields an empty Value, not a failure.
    if (l.K == VK::IP && r.K == VK::Num) {
        auto moved = ipAdd(l.S, sub ? wsub(0, r.N) : r.N);
        return moved ? *moved : Value();
    }
    if (sub && l.K == VK::IP && r.K == VK::IP) {
        auto x = toNum(l), y = toNum(r);
        if (!x || !y) return cannot(op, l, r);
        return Value::num(*x - *y);
    }
    // A missing left operand counts as 0, so adding 1 to an unset counter gives 1; the right side
    // gets no such default here.
    auto x = l.none() ? std::optional<int64_t>(0) : toNum(l);
    auto y = toNum(r);
    if (!x || !y) return cannot(op, l, r);
    return Value::num(sub ? wsub(*x, *y) : wadd(*x, *y));
}

Res mulDiv(Op op, const Value& l, const Value& r) {
    if (l.K == VK::Time && r.K == VK::Num && op != Op::Mod) {
        if (op == Op::Mul) return Value::time(wmul(l.D, r.N));
        if (r.N == 0) return divZero();
        return Value::time(wdiv(l.D, r.N));
    }
    auto x = toNum(l), y = toNum(r);
    if (!x || !y) return cannot(op, l, r);
    if (op == Op::Mul) return Value::num(wmul(*x, *y));
    // Tested after the conversion, so operands of the wrong kind are reported as such even when
    // the divisor is zero.
    if (*y == 0) return divZero();
    return Value::num(op == Op::Div ? wdiv(*x, *y) : wmod(*x, *y));
}

Res bits(Op op, const Value& l, const Value& r) {
    auto x = toNum(l), y = toNum(r);
    if (!x || !y) return cannot(op, l, r);
    // Shifting by 64 or more is undefined in C++. As unsigned, a negative count is huge and falls
    // under the same limit: 1 << -1 gives 0, and -8 >> 70 shifts by 63 and gives -1.
    uint64_t count = uint64_t(*y);
    switch (op) {
        case Op::BitAnd:
            return Value::num(*x & *y);
        case Op::BitOr:
            return Value::num(*x | *y);
        case Op::Xor:
            return Value::num(*x ^ *y);
        case Op::Shl:
            return Value::num(count >= 64 ? 0 : int64_t(uint64_t(*x) << count));
        default:
            return Value::num(*x >> (count >= 64 ? 63 : count));
    }
}

}  // namespace

const char* opText(Op op) {
    // Indexed by the value of Op, as is the table in opPrec: a new operator needs its entry at the
    // same place in both.
    static const char* const texts[] = {"->", "*", "/",  "%",   "+",  "-",  ".", "<<", ">>",
                                        "<",  ">", "<=", ">=",  "in", "~",  "=", "!=", "&",
                                        "^",  "|", "&&", "and", "||", "or", ","};
    return texts[static_cast<size_t>(op)];
}

int opPrec(Op op) {
    static const int precs[] = {100, 70, 70, 70, 60, 60, 60, 55, 55, 50, 50, 50, 50,
                                50,  50, 45, 45, 40, 35, 30, 20, 20, 10, 10, 5};
    return precs[static_cast<size_t>(op)];
}

bool reMatch(std::string_view text, std::string_view pattern) {
    auto re = compiled(pattern);
    return re->ok() && RE2::PartialMatch(text, *re);
}

Res arrJoin(const Value& l, const Value& r) {
    ArrP out = newArr();
    // Counts list elements before anything is copied; named elements are not part of the limit.
    // Joining (1,2) with 3 gives a total of 3.
    size_t total = 0;
    for (const Value* side : {&l, &r})
        total += side->K == VK::Array && side->A ? side->A->List.size() : side->none() ? 0 : 1;
    if (total > kMaxList) return failRes("array too large");
    out->List.reserve(total);
    for (const Value* side : {&l, &r}) {
        if (side->none()) continue;
        if (side->K != VK::Array || !side->A) {
            out->List.push_back(*side);
            continue;
        }
        const Arr& a = *side->A;
        out->List.insert(out->List.end(), a.List.begin(), a.List.end());
        for (const auto& [k, v] : a.Map) out->Map[k] = v;
    }
    return Value::array(std::move(out));
}

Res binOp(Op op, const Value& l, const Value& r) {
    switch (op) {
        case Op::Eq:
            return Value::boolean(valEqual(l, r));
        case Op::Ne:
            return Value::boolean(!valEqual(l, r));
        case Op::Lt:
        case Op::Gt:
        case Op::Le:
        case Op::Ge: {
            Order o = cmpValues(l, r);
            // Values without an order make all four comparisons false, so a >= b is not the same
            // as !(a < b).
            if (!o.ok) return Value::boolean(false);
            bool b = op == Op::Lt   ? o.order < 0
                     : op == Op::Gt ? o.order > 0
                     : op == Op::Le ? o.order <= 0
                                    : o.order >= 0;
            return Value::boolean(b);
        }
        case Op::Match:
            return Value::boolean(reMatch(l.String(), r.String()));
        case Op::In:
            return Value::boolean(inNet(l, r));
        case Op::Add:
        case Op::Sub:
            return addSub(op, l, r);
        case Op::Mul:
        case Op::Div:
        case Op::Mod:
            return mulDiv(op, l, r);
        case Op::BitAnd:
        case Op::BitOr:
        case Op::Xor:
        case Op::Shl:
        case Op::Shr:
            return bits(op, l, r);
        case Op::Dot: {
            if (l.K == VK::Array || r.K == VK::Array) return arrJoin(l, r);
            std::string s = l.String();
            std::string t = r.String();
            // Checked before the append, so an oversized text is not built first.
            if (s.size() + t.size() > kMaxText) return failRes("string too long");
            s += t;
            return Value::str(std::move(s));
        }
        case Op::Comma:
            return arrJoin(l, r);
        default:
            return cannot(op, l, r);
    }
}

Res unaryOp(char op, const Value& x) {
    if (op == '!') return Value::boolean(!truthy(x));
    // A negated time stays a time, where toNum would lose its kind.
    if (x.K == VK::Time) return Value::time(wsub(0, x.D));
    auto n = toNum(x);
    if (!n) return failRes(std::string("cannot negate ") + kindName(x.K));
    return Value::num(wsub(0, *n));
}

}  // namespace nelvar
