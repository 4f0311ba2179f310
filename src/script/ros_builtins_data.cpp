// Built-ins that measure, cut, convert and encode values, and :resolve.
#include <random>

#include "core/values.h"
#include "script/ros_addr.h"
#include "script/ros_builtin_args.h"
#include "script/ros_convert.h"
#include "script/ros_resolve.h"

namespace nelvar {

namespace {

// Each thread owns one generator, seeded from random_device on that thread's first call. rndnumCmd
// and rndstrCmd can therefore draw at the same time on different threads without a lock.
std::mt19937_64& rng() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return gen;
}

Res lenCmd(BArgs& a) {
    Res v = a.value(a.P(0));
    if (!v.ok()) return v;
    if (v.v.none()) return Value::num(0);
    if (v.v.K == VK::Array) return Value::num(v.v.A ? int64_t(v.v.A->Len()) : 0);
    // Text is measured in bytes, so a UTF-8 character of three bytes adds 3.
    return Value::num(int64_t(v.v.String().size()));
}

// The caller must pass a start of at least 0, as pickCmd does by clamping; end is exclusive and
// may be any number. For "abcdef", start 1 alone gives "b", and start 1 with end 3 gives "bc". An
// array range is a new array built from the positional List alone, so entries held under keys in
// Map are not carried over.
Value pickOf(const Value& v, int64_t start, bool range, int64_t end) {
    if (v.K == VK::Array) {
        // Stands in for the list of an array value with a null pointer, so the code below needs no
        // null check and can bind a reference without copying.
        static const std::vector<Value> empty;
        const auto& list = v.A ? v.A->List : empty;
        const int64_t len = int64_t(list.size());
        if (!range) return start < len ? list[size_t(start)] : Value();
        ArrP out = newArr();
        for (int64_t i = start; i < std::min(end, len); i++) out->List.push_back(list[size_t(i)]);
        return Value::array(std::move(out));
    }
    const std::string text = v.String();
    const int64_t len = int64_t(text.size());
    if (!range) return Value::str(start < len ? text.substr(size_t(start), 1) : std::string());
    const int64_t stop = std::min(end, len);
    // Covers an end at or before start as well as a start past the text. It has to come before
    // substr, which throws when start exceeds the size, and before the cast, which would turn a
    // negative length into a huge one.
    if (stop <= start) return Value::str("");
    return Value::str(text.substr(size_t(start), size_t(stop - start)));
}

Res pickCmd(BArgs& a) {
    Res v = a.value(a.P(0));
    if (!v.ok()) return v;
    Res sv = a.value(a.P(1));
    if (!sv.ok()) return sv;
    int64_t start = std::max<int64_t>(toNum(sv.v).value_or(0), 0);
    // The presence of a third argument makes this a range, whatever its value: one that is not a
    // number leaves end at 0 and so picks nothing.
    const bool range = a.pos.size() >= 3;
    int64_t end = 0;
    if (range) {
        Res ev = a.value(a.P(2));
        if (!ev.ok()) return ev;
        end = toNum(ev.v).value_or(0);
    }
    // The picked part keeps the hands of the value it was cut from.
    return handed(pickOf(v.v, start, range, end), v.v.H);
}

Res findCmd(BArgs& a) {
    Res where = a.value(a.P(0));
    if (!where.ok()) return where;
    Res what = a.value(a.P(1));
    if (!what.ok()) return what;
    int64_t start = 0;
    if (a.pos.size() >= 3) {
        Res sv = a.value(a.P(2));
        if (!sv.ok()) return sv;
        // The search begins after the given position, so a script can pass the last hit back in to
        // get the next one. Finding "a" in "banana" gives 1; with 1 as the third argument, start
        // becomes 2 and the answer is 3. INT64_MAX is kept as it is because adding 1 would
        // overflow.
        if (auto n = toNum(sv.v)) start = *n == INT64_MAX ? INT64_MAX : *n + 1;
    }
    if (start < 0) start = 0;
    if (where.v.K == VK::Array) {
        if (!where.v.A) return Value();
        const auto& list = where.v.A->List;
        // Only positional elements are compared, and the answer is the index of the first equal
        // one.
        for (int64_t i = start; i < int64_t(list.size()); i++)
            if (valEqual(list[size_t(i)], what.v)) return Value::num(i);
        return Value();
    }
    const std::string text = where.v.String();
    if (start > int64_t(text.size())) return Value();
    size_t at = text.find(what.v.String(), size_t(start));
    if (at == std::string::npos) return Value();
    return Value::num(int64_t(at));
}

Res typeofCmd(BArgs& a) {
    // An argument that was not given is answered here, before any evaluation.
    if (!a.P(0)) return Value::str("nothing");
    Res v = a.value(a.P(0));
    if (!v.ok()) return v;
    return Value::str(kindName(v.v.K));
}

// The one conversion of each :to built-in.
template <Value (*Conv)(const Value&)>
Res convCmd(BArgs& a) {
    Res v = a.value(a.P(0));
    if (!v.ok()) return v;
    // Uses handsIn of the whole source rather than its H alone, because the result may be made
    // from an array's elements too.
    return handed(Conv(v.v), handsIn(v.v));
}

Value tonum(const Value& v) {
    auto n = toNum(v);
    // A value that cannot be converted gives an empty Value, not a failed Res, so the script goes
    // on; the other converters here that can fail do the same.
    return n ? Value::num(*n) : Value();
}
Value totime(const Value& v) {
    auto t = toTime(v);
    return t ? Value::time(*t) : Value();
}
Value tobool(const Value& v) {
    auto b = toBoolV(v);
    return b ? Value::boolean(*b) : Value();
}
Value tostr(const Value& v) { return Value::str(v.String()); }
Value toid(const Value& v) {
    std::string s = v.String();
    // Only the leading star is checked: "*1F" becomes an id, "1F" an empty Value.
    return !s.empty() && s[0] == '*' ? Value::id(std::move(s)) : Value();
}
Value toip(const Value& v) {
    IPAddr ip;
    // The address is parsed and then printed again from its number, so the result is in fmtIPv4's
    // form whatever spacing surrounded the input.
    if (!parseIP(trimSpace(v.String()), ip) || !ip.v4()) return Value();
    return Value::ip(fmtIPv4(ip.v4num()));
}
Value toip6(const Value& v) {
    IPAddr ip;
    if (!parseIP(trimSpace(v.String()), ip)) return Value();
    return Value::ip6(fmtIP(ip));
}
Value toarray(const Value& v) { return Value::array(toArray(v)); }
// Works in two passes so that line ends already in CRLF form are not doubled: the first drops each
// CR that stands right before an LF, the second puts a CR before every LF. "a\r\nb\nc" becomes
// "a\nb\nc" and then "a\r\nb\r\nc". A CR elsewhere is kept.
Value tocrlf(const Value& v) {
    const std::string s = v.String();
    std::string lf;
    lf.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) lf += s[i];
    std::string out;
    out.reserve(lf.size() + lf.size() / 8);
    for (char ch : lf) {
        if (ch == '\n') out += '\r';
        out += ch;
    }
    return Value::str(std::move(out));
}

Res rndnumCmd(BArgs& a) {
    int64_t from = toNum(a.valueOrNil(a.N("from"))).value_or(0);
    int64_t to = toNum(a.valueOrNil(a.N("to"))).value_or(0);
    // The distribution requires from <= to, and both bounds can be drawn. A bound left out counts
    // as 0, so from=10 alone draws from 0 to 10.
    if (from > to) std::swap(from, to);
    return Value::num(std::uniform_int_distribution<int64_t>(from, to)(rng()));
}

Res rndstrCmd(BArgs& a) {
    int64_t len = 16;
    if (const Arg* l = a.N("length")) len = toNum(a.valueOrNil(l)).value_or(16);
    // Bounds the work and memory of one call: 5000 is cut to 4096, and a negative length gives an
    // empty string.
    len = std::clamp<int64_t>(len, 0, 4096);
    std::string alphabet = a.valueOrNil(a.N("from")).String();
    // Must run before the distribution is built, since size() - 1 on an empty alphabet would wrap
    // around to the largest size_t.
    if (alphabet.empty())
        alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (int64_t i = 0; i < len; i++) out += alphabet[pick(rng())];
    return Value::str(std::move(out));
}

// P1, replaced by the named argument value when given.
Res subject(BArgs& a) {
    Res v = a.value(a.P(0));
    if (!v.ok()) return v;
    // The positional has been evaluated by now even if the named value replaces it, so an error in
    // it still ends the command.
    if (const Arg* named = a.N("value")) return a.valueOrNil(named);
    return v;
}

Res convertCmd(BArgs& a) {
    Res v = subject(a);
    if (!v.ok()) return v;
    auto text = [&](const char* k) { return a.valueOrNil(a.N(k)).String(); };
    Res out = convertValue(v.v, text("from"), text("to"), text("transform"));
    if (out.ok()) out.v = handed(std::move(out.v), handsIn(v.v));
    return out;
}

Res serializeCmd(BArgs& a) {
    Res v = subject(a);
    if (!v.ok()) return v;
    Res out = serializeJSON(v.v);
    if (out.ok()) out.v = handed(std::move(out.v), handsIn(v.v));
    return out;
}

Res deserializeCmd(BArgs& a) {
    Res v = subject(a);
    if (!v.ok()) return v;
    Res out = deserializeJSON(v.v.String());
    if (out.ok()) out.v = handed(std::move(out.v), v.v.H);
    return out;
}

Res resolveCmd(BArgs& a) {
    Res v = a.value(a.P(0));
    if (!v.ok()) return v;
    const std::string name = v.v.String();
    IPAddr ip;
    // A literal address is its own answer and needs no lookup.
    if (parseIP(name, ip)) return typeWord(name);
    const std::string server = a.valueOrNil(a.N("server")).String();
    // Static entries are asked first, so one that matches wins over lookupHost, whichever server
    // was named.
    if (std::string addr = staticDNS(a.in.r, name); !addr.empty()) return typeWord(addr);
    std::string addr = lookupHost(name, server);
    if (addr.empty()) return failRes("failure: dns name does not exist");
    IPAddr got;
    return parseIP(addr, got) && got.v4() ? Value::ip(addr) : Value::ip6(addr);
}

}  // namespace

void addDataBuiltins(std::vector<std::pair<std::string_view, Builtin>>& out) {
    out.insert(out.end(), {{":len", lenCmd},
                           {":pick", pickCmd},
                           {":find", findCmd},
                           {":typeof", typeofCmd},
                           {":tonum", convCmd<tonum>},
                           {":totime", convCmd<totime>},
                           {":tobool", convCmd<tobool>},
                           {":tostr", convCmd<tostr>},
                           {":toid", convCmd<toid>},
                           {":toip", convCmd<toip>},
                           {":toip6", convCmd<toip6>},
                           {":toarray", convCmd<toarray>},
                           {":tocrlf", convCmd<tocrlf>},
                           {":rndnum", rndnumCmd},
                           {":rndstr", rndstrCmd},
                           {":convert", convertCmd},
                           {":serialize", serializeCmd},
                           {":deserialize", deserializeCmd},
                           {":resolve", resolveCmd}});
}

}  // namespace nelvar
