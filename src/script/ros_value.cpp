/*
 * Builds, converts, compares and prints script values, and counts the memory of the arrays they
 * hold. typeWord turns a written word into a typed Value; toNum, toTime, toBoolV and toArray
 * convert between kinds, and cmpValues and valEqual rest on such conversions. Arrays are shared
 * through ArrP, so copying a Value does not copy its elements. Once adoptArrays has tied an array
 * to a ScriptMemory, Arr::Set charges growth there before it changes the array, and the destructor
 * gives the bytes back. A value also carries H, a list of identities that handsIn gathers across
 * nested arrays.
 */
#include "script/ros_value.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "core/access.h"
#include "core/values.h"
#include "script/ros_addr.h"
#include "script/ros_text.h"

namespace nelvar {

namespace {

constexpr int64_t kSec = 1000000000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool allOf(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

// A decimal integer with an optional sign (and, when plus is set, an optional "+"); false
// when it leaves the 64-bit range.
bool decInt(std::string_view s, int64_t& out, bool plus) {
    size_t i = 0;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || (plus && s[0] == '+'))) neg = s[i++] == '-';
    if (!allOf(s.substr(i), isDigit)) return false;
    uint64_t v = 0;
    const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; i < s.size(); i++) {
        uint64_t d = uint64_t(s[i] - '0');
        // Tested before multiplying, so v cannot wrap. The limit for negative numbers is one
        // higher, which lets -9223372036854775808 through while 9223372036854775808 is refused.
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    out = neg ? int64_t(uint64_t(0) - v) : int64_t(v);
    return true;
}

// "0x" and hexadecimal digits that fit a signed 64-bit number.
bool hexInt(std::string_view s, int64_t& out) {
    if (s.size() < 3 || s[0] != '0' || s[1] != 'x' || !allOf(s.substr(2), isHex)) return false;
    uint64_t v = 0;
    for (char c : s.substr(2)) {
        if (v > uint64_t(INT64_MAX) >> 4) return false;
        v = v << 4 | uint64_t(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    out = int64_t(v);
    return true;
}

// Multiplied as unsigned, where overflow wraps by definition; for signed numbers it would be
// undefined.
int64_t wrapMul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

void appendText(std::string& out, const Value& v, int depth);

// Joins elements with ";" and puts "name=" before those under a text key. Nested arrays get no
// brackets, so an array of 1 and an array of 2 and 3 gives "1;2;3". At kMaxValueDepth an array
// adds nothing, which bounds the recursion.
void appendArray(std::string& out, const Arr& a, int depth) {
    if (depth >= kMaxValueDepth) return;
    bool first = true;
    a.Each([&](const Value& key, const Value& el) {
        if (!first) out += ';';
        first = false;
        if (key.K == VK::Str) {
            out += key.S;
            out += '=';
        }
        appendText(out, el, depth + 1);
        return out.size() <= kMaxText;
    });
}

void appendText(std::string& out, const Value& v, int depth) {
    switch (v.K) {
        case VK::Nil:
        case VK::Nothing:
            return;
        case VK::Str:
        case VK::IP:
        case VK::IP6:
        case VK::Prefix:
        case VK::ID:
            out += v.S;
            return;
        case VK::Num:
            out += std::to_string(v.N);
            return;
        case VK::Bool:
            out += v.N ? "true" : "false";
            return;
        case VK::Time:
            out += fmtROSTime(v.D);
            return;
        case VK::Array:
            if (v.A) appendArray(out, *v.A, depth);
            return;
        case VK::Code:
            if (v.C) out += v.C->Src;
            return;
    }
}

// Like appendArray, but with "," between elements, keys left out and each element in its argument
// form: true and false give "yes,no".
void appendArg(std::string& out, const Value& v, int depth) {
    if (v.K != VK::Array) {
        out += v.argString();
        return;
    }
    if (!v.A || depth >= kMaxValueDepth) return;
    bool first = true;
    v.A->Each([&](const Value&, const Value& el) {
        if (!first) out += ',';
        first = false;
        appendArg(out, el, depth + 1);
        return out.size() <= kMaxText;
    });
}

template <class T>
int cmp3(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

std::string ScriptError::Where() const {
    // The message of a syntax error already carries its position, and a Line of 0 or less gives
    // none to print.
    if (Syntax || Line <= 0) return Msg;
    char buf[64];
    std::snprintf(buf, sizeof buf, " (line %lld column %lld)", static_cast<long long>(Line),
                  static_cast<long long>(Col));
    return Msg + buf;
}

ScriptError ScriptError::error(std::string msg) {
    ScriptError e;
    e.Msg = std::move(msg);
    return e;
}

ScriptError ScriptError::interrupted() {
    ScriptError e;
    e.kind = Kind::Interrupted;
    e.Msg = "interrupted";
    return e;
}

ScriptError ScriptError::returning(Value v) {
    ScriptError e;
    e.kind = Kind::Return;
    e.Msg = "return outside of a function";
    e.ret = std::make_shared<const Value>(std::move(v));
    return e;
}

Res failRes(std::string msg) { return ScriptError::error(std::move(msg)); }

const char* kindName(VK k) {
    // Indexed by the numeric value of VK, so the table has to keep the order of that enum.
    static const char* const names[] = {"nil", "nothing", "str",       "num", "bool",  "time",
                                        "ip",  "ip6",     "ip-prefix", "id",  "array", "code"};
    auto i = static_cast<size_t>(k);
    return i < sizeof names / sizeof names[0] ? names[i] : "nil";
}

Value Value::nothing() {
    Value v;
    v.K = VK::Nothing;
    return v;
}

Value Value::str(std::string s) {
    Value v;
    v.K = VK::Str;
    v.S = std::move(s);
    return v;
}

Value Value::num(int64_t n) {
    Value v;
    v.K = VK::Num;
    v.N = n;
    return v;
}

Value Value::boolean(bool b) {
    Value v;
    v.K = VK::Bool;
    v.N = b ? 1 : 0;
    return v;
}

Value Value::time(int64_t ns) {
    Value v;
    v.K = VK::Time;
    v.D = ns;
    return v;
}

static Value textKind(VK k, std::string s) {
    Value v;
    v.K = k;
    v.S = std::move(s);
    return v;
}

Value Value::ip(std::string s) { return textKind(VK::IP, std::move(s)); }
Value Value::ip6(std::string s) { return textKind(VK::IP6, std::move(s)); }
Value Value::prefix(std::string s) { return textKind(VK::Prefix, std::move(s)); }
Value Value::id(std::string s) { return textKind(VK::ID, std::move(s)); }

Value Value::array(ArrP a) {
    Value v;
    v.K = VK::Array;
    v.A = a ? std::move(a) : newArr();
    return v;
}

Value Value::code(CodeP c) {
    Value v;
    v.K = VK::Code;
    v.C = std::move(c);
    return v;
}

Value handed(Value v, const Hands& h) {
    v.H = joinHands(v.H, h);
    return v;
}

Hands handsIn(const Value& v) {
    Hands out = v.H;
    // Code's text is its makers' as much as the text of a value is its writers'.
    if (v.K == VK::Code && v.C) return joinHands(out, v.C->Makers);
    if (v.K != VK::Array || !v.A) return out;
    // The walk keeps its own stack instead of recursing, and seen makes an array that is reachable
    // in several ways count once; it would also end a cycle.
    std::unordered_set<const Arr*> seen;
    std::vector<const Arr*> todo = {v.A.get()};
    while (!todo.empty()) {
        const Arr* a = todo.back();
        todo.pop_back();
        if (!seen.insert(a).second) continue;
        a->Each([&](const Value&, const Value& e) {
            out = joinHands(out, e.H);
            if (e.K == VK::Code && e.C) out = joinHands(out, e.C->Makers);
            if (e.K == VK::Array && e.A) todo.push_back(e.A.get());
            return true;
        });
    }
    return out;
}

// Puts the writer last in the list and folds earlier entries of the same login name into it by
// and-ing their limits. With from = [A 7, B 3] and writer B 6 the result is [A 7, B 2], since 6 &
// 3 is 2. When from is set and is another list, writer must be set and not empty, as its first
// entry is read.
Hands writtenBy(const Hands& from, const Hands& writer) {
    if (!from || from == writer) return writer;
    const Identity& who = writer->front();
    Identity last = who;
    std::vector<Identity> out;
    out.reserve(from->size() + 1);
    for (const Identity& h : *from) {
        if (loginName(h.User) == loginName(who.User))
            last.Limit &= h.Limit;
        else
            out.push_back(h);
    }
    if (out.empty() && last.Limit == who.Limit) return writer;
    out.push_back(std::move(last));
    return std::make_shared<const std::vector<Identity>>(std::move(out));
}

std::string Value::String() const {
    switch (K) {
        case VK::Str:
        case VK::IP:
        case VK::IP6:
        case VK::Prefix:
        case VK::ID:
            return S;
        default:
            break;
    }
    std::string out;
    appendText(out, *this, 0);
    return out;
}

std::string Value::argString() const {
    switch (K) {
        case VK::Bool:
            return N ? "yes" : "no";
        case VK::Time:
            return D == 0 ? "0s" : fmtDur(D);
        case VK::Array: {
            std::string out;
            appendArg(out, *this, 0);
            return out;
        }
        default:
            return String();
    }
}

namespace {

constexpr int64_t kMapNode = 48;  // a map node's own bytes beside its key and value

int64_t textBytes(const Value& v) { return static_cast<int64_t>(v.S.size()); }

int64_t entryBytes(const std::string& key, const Value& v) {
    return kMapNode + static_cast<int64_t>(key.size() + sizeof(Value)) + textBytes(v);
}

// The list counts by its capacity, the memory really held, and not by its size. Arrays inside are
// left out because each carries its own charge.
int64_t ownBytes(const Arr& a) {
    int64_t n = static_cast<int64_t>(sizeof(Arr) + a.List.capacity() * sizeof(Value));
    for (const auto& v : a.List) n += textBytes(v);
    for (const auto& [k, v] : a.Map) n += entryBytes(k, v);
    return n;
}

}  // namespace

const char* const kNoScriptMemory = "not enough memory for script variables";

Fail chargeScript(ScriptMemory& mem, int64_t bytes) {
    if (bytes <= 0) {
        mem.used.fetch_add(bytes);
        return std::nullopt;
    }
    // Adding first and testing the sum afterwards keeps two tasks from both passing on the same
    // remaining room; a refused charge is taken back.
    if (mem.used.fetch_add(bytes) + bytes > kMaxScriptMemory) {
        mem.used.fetch_sub(bytes);
        return ScriptError::error(kNoScriptMemory);
    }
    return std::nullopt;
}

// Ties v's array and those below it to mem, and marks them published when asked. The arrays are
// first collected, then charged in a single sum and only then marked, so a refused charge leaves
// them as they were. An array that already has a mem keeps it.
Fail adoptArrays(const std::shared_ptr<ScriptMemory>& mem, const Value& v, bool publish) {
    auto needs = [publish](const Arr& a) {
        return !a.mem || (publish && !a.published.load(std::memory_order_relaxed));
    };
    if (!v.A || !needs(*v.A)) return std::nullopt;
    // Counted arrays hold only counted ones and published ones only published ones, so the
    // walk stops at every array that needs nothing: storing a large array that is counted
    // already costs nothing.
    std::vector<Arr*> found;
    std::vector<Arr*> todo = {v.A.get()};
    std::unordered_set<const Arr*> seen = {v.A.get()};
    int64_t bytes = 0;
    while (!todo.empty()) {
        Arr* a = todo.back();
        todo.pop_back();
        found.push_back(a);
        if (!a->mem) bytes += ownBytes(*a);
        auto visit = [&](const Value& e) {
            if (e.A && needs(*e.A) && seen.insert(e.A.get()).second) todo.push_back(e.A.get());
        };
        for (const auto& e : a->List) visit(e);
        for (const auto& [k, e] : a->Map) visit(e);
    }
    if (Fail err = chargeScript(*mem, bytes)) return err;
    for (Arr* a : found) {
        if (!a->mem) {
            a->mem = mem;
            a->charged = ownBytes(*a);
        }
        if (publish) a->published.store(true, std::memory_order_relaxed);
    }
    return std::nullopt;
}

// Gives back the charge and takes nested arrays apart in a loop. An array held only here is moved
// to pending and emptied of its own such children before it dies, so a chain of many thousand
// levels does not recurse through as many destructors. Arrays with other owners just lose one
// reference.
Arr::~Arr() {
    if (mem) mem->used.fetch_sub(charged);
    std::vector<ArrP> pending;
    auto take = [&pending](Value& v) {
        if (v.A && v.A.use_count() == 1) pending.push_back(std::move(v.A));
    };
    auto takeAll = [&take](Arr& a) {
        for (auto& v : a.List) take(v);
        for (auto& [k, v] : a.Map) take(v);
    };
    takeAll(*this);
    while (!pending.empty()) {
        ArrP a = std::move(pending.back());
        pending.pop_back();
        takeAll(*a);
    }
}

std::vector<std::string> Arr::keys() const {
    std::vector<std::string> out;
    out.reserve(Map.size());
    for (const auto& [k, v] : Map) out.push_back(k);
    return out;
}

Value Arr::Get(const Value& key) const {
    if (key.K == VK::Num) {
        if (key.N >= 0 && uint64_t(key.N) < List.size()) return List[size_t(key.N)];
        return Value();
    }
    std::string text = key.String();
    int64_t n;
    // A key of another kind whose text is a number can index the list, such as an array holding
    // just 1, whose text is "1". A Str key skips this and is looked up as a name, even when it is
    // "1".
    if (key.K != VK::Str && decInt(text, n, false) && n >= 0 && uint64_t(n) < List.size())
        return List[size_t(n)];
    auto it = Map.find(text);
    return it == Map.end() ? Value() : it->second;
}

// Finds the same place as Get but gives a pointer into the array, null when there is none, and
// adds no entry. A Set that grows List moves its elements and leaves earlier pointers into it
// invalid.
Value* Arr::Ref(const Value& key) {
    if (key.K == VK::Num)
        return key.N >= 0 && uint64_t(key.N) < List.size() ? &List[size_t(key.N)] : nullptr;
    std::string text = key.String();
    int64_t n;
    if (key.K != VK::Str && decInt(text, n, false) && n >= 0 && uint64_t(n) < List.size())
        return &List[size_t(n)];
    auto it = Map.find(text);
    return it == Map.end() ? nullptr : &it->second;
}

Fail Arr::Set(const Value& key, Value v) {
    // What this level holds more afterwards; the elements' own arrays count for themselves.
    auto count = [&](int64_t delta) -> Fail {
        if (!mem) return std::nullopt;
        // What goes into a counted array has to be counted too, and published if the array is,
        // because adoptArrays stops its walk on that rule.
        if (Fail err = adoptArrays(mem, v, published.load(std::memory_order_relaxed))) return err;
        if (Fail err = chargeScript(*mem, delta)) return err;
        charged += delta;
        return std::nullopt;
    };
    if (key.K != VK::Num) {
        std::string k = key.String();
        auto it = Map.find(k);
        if (Fail err =
                count(it == Map.end() ? entryBytes(k, v) : textBytes(v) - textBytes(it->second)))
            return err;
        Map[std::move(k)] = std::move(v);
        return std::nullopt;
    }
    if (key.N < 0 || uint64_t(key.N) >= kMaxList)
        return ScriptError::error("array index out of range");
    const size_t n = size_t(key.N), cap = List.capacity();
    // Grown here rather than by resize, so that what is counted is what was taken.
    const size_t want = n < cap ? cap : std::max(n + 1, std::min(cap * 2, kMaxList));
    int64_t delta = textBytes(v) - (n < List.size() ? textBytes(List[n]) : 0);
    // Only added slots are charged: with capacity 4, index 4 makes want 8 and adds four slots,
    // while index 20 makes it 21 and adds 17.
    if (want > cap) delta += static_cast<int64_t>((want - cap) * sizeof(Value));
    if (Fail err = count(delta)) return err;
    if (want > cap) List.reserve(want);
    if (n >= List.size()) List.resize(n + 1);
    List[n] = std::move(v);
    return std::nullopt;
}

ArrP newArr() { return std::make_shared<Arr>(); }

// Gives a bare word its kind by trying the forms in turn: boolean, integer, hexadecimal, IPv4
// address or prefix, id, time, IPv6 address. A word that fits none becomes a Str with its text
// unchanged, so there is no failure to report.
Value typeWord(std::string_view w) {
    if (w == "true") return Value::boolean(true);
    if (w == "false") return Value::boolean(false);
    if (w.empty()) return Value::str("");
    int64_t n;
    if (allOf(w.substr(w[0] == '-' ? 1 : 0), isDigit)) {
        // A number too large for 64 bits is no time either: it has no unit.
        return decInt(w, n, false) ? Value::num(n) : Value::str(std::string(w));
    }
    if (w.size() > 2 && w[0] == '0' && w[1] == 'x' && allOf(w.substr(2), isHex))
        return hexInt(w, n) ? Value::num(n) : Value::str(std::string(w));
    uint32_t a;
    if (isDigit(w[0])) {
        size_t slash = w.find('/');
        if (slash == std::string_view::npos) {
            if (parseIPv4(w, a)) return Value::ip(std::string(w));
        } else {
            std::string_view len = w.substr(slash + 1);
            if (len.size() <= 2 && allOf(len, isDigit) && std::stoi(std::string(len)) <= 32 &&
                parseIPv4(w.substr(0, slash), a))
                return Value::prefix(std::string(w));
        }
    }
    if (w[0] == '*' && allOf(w.substr(1), isHex)) {
        std::string id(w);
        for (auto& c : id) c = char(std::toupper(static_cast<unsigned char>(c)));
        return Value::id(std::move(id));
    }
    int64_t ns;
    if (w.find_first_of("wdhms:") != std::string_view::npos && parseROSTime(w, ns))
        return Value::time(ns);
    IPAddr ip6;
    if (w.find(':') != std::string_view::npos && parseIPv6(w, ip6) && !ip6.v4())
        return Value::ip6(std::string(w));
    return Value::str(std::string(w));
}

std::optional<int64_t> toNum(const Value& v) {
    switch (v.K) {
        case VK::Str: {
            std::string s = trimSpace(v.S);
            int64_t n;
            if (decInt(s, n, true) || hexInt(s, n)) return n;
            return std::nullopt;
        }
        case VK::Num:
        case VK::Bool:
            return v.N;
        case VK::Time:
            return v.D / kSec;
        case VK::IP: {
            uint32_t a;
            if (parseIPv4(v.S, a)) return int64_t(a);
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

std::optional<int64_t> toTime(const Value& v) {
    switch (v.K) {
        case VK::Str: {
            std::string s = trimSpace(v.S);
            int64_t n;
            // A bare integer means seconds, so "90" gives the same as "1m30s". parseROSTime would
            // refuse it for lack of a unit.
            if (decInt(s, n, true)) return wrapMul(n, kSec);
            if (parseROSTime(s, n)) return n;
            return std::nullopt;
        }
        case VK::Num:
            return wrapMul(v.N, kSec);
        case VK::Time:
            return v.D;
        default:
            return std::nullopt;
    }
}

std::optional<bool> toBoolV(const Value& v) {
    switch (v.K) {
        case VK::Str: {
            std::string s = trimSpace(v.S);
            for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (s == "true" || s == "yes") return true;
            if (s == "false" || s == "no") return false;
            return std::nullopt;
        }
        case VK::Num:
        case VK::Bool:
            return v.N != 0;
        default:
            return std::nullopt;
    }
}

bool truthy(const Value& v) {
    switch (v.K) {
        case VK::Str: {
            auto b = toBoolV(v);
            // Words such as "no" are false; other text is true unless empty, so the text "0" is
            // true while the number 0 is false.
            return b ? *b : !v.S.empty();
        }
        case VK::Num:
        case VK::Bool:
            return v.N != 0;
        case VK::Array:
            return v.A && v.A->Len() > 0;
        case VK::Nil:
        case VK::Nothing:
            return false;
        default:
            return true;
    }
}

ArrP toArray(const Value& v) {
    // An array comes back itself and not as a copy, so a change made through the result shows in
    // v.
    if (v.K == VK::Array && v.A) return v.A;
    ArrP a = newArr();
    if (v.none() || (v.K == VK::Str && v.S.empty())) return a;
    if (v.K != VK::Str) {
        a->List.push_back(v);
        return a;
    }
    std::string_view s = v.S;
    size_t start = 0;
    while (true) {
        size_t comma = s.find(',', start);
        // At the last part comma is npos, and substr cuts the oversized length to what is left.
        // "1,a,,2" gives the number 1, the texts "a" and "", and the number 2.
        a->List.push_back(typeWord(s.substr(start, comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return a;
}

// Orders two values by the first reading that fits both: times when either is one, two IPv4
// addresses by number, numbers when either is one, else text. So the text "9" is less than the
// number 10, but greater than the text "10". ok is false when the comparison falls back to text
// with an array and no id taking part.
Order cmpValues(const Value& a, const Value& b) {
    if (a.K == VK::Time || b.K == VK::Time) {
        auto x = toTime(a), y = toTime(b);
        if (x && y) return {cmp3(*x, *y), true};
    }
    if (a.K == VK::IP && b.K == VK::IP) {
        auto x = toNum(a), y = toNum(b);
        if (x && y) return {cmp3(*x, *y), true};
    }
    if (auto x = toNum(a); x && (a.K == VK::Num || b.K == VK::Num)) {
        if (auto y = toNum(b)) return {cmp3(*x, *y), true};
    }
    int c = a.String().compare(b.String());
    bool arr = a.K == VK::Array || b.K == VK::Array;
    bool id = a.K == VK::ID || b.K == VK::ID;
    return {cmp3(c, 0), !arr || id};
}

bool valEqual(const Value& a, const Value& b) {
    if (a.none() && b.none()) return true;
    if (a.K == VK::Bool || b.K == VK::Bool) {
        auto x = toBoolV(a), y = toBoolV(b);
        // "yes" equals true, while a value that reads as no boolean equals neither true nor false.
        return x && y && *x == *y;
    }
    if (a.K != VK::Array && b.K != VK::Array) {
        // The case of an id does not count, also against a text: the id "*1F" equals the text
        // "*1f".
        if (a.K == VK::ID || b.K == VK::ID) return equalFold(a.String(), b.String());
        if (a.K == VK::Time || a.K == VK::Num || b.K == VK::Time || b.K == VK::Num) {
            Order o = cmpValues(a, b);
            if (o.ok) return o.order == 0;
        }
        if (a.K == VK::Prefix || b.K == VK::Prefix)
            return normPrefix(a.String()) == normPrefix(b.String());
    }
    // Arrays are compared by their text, so an array of 1 and 2 equals the text "1;2". Nil against
    // an empty text also ends here, and they are equal because both print as nothing.
    return a.String() == b.String();
}

}  // namespace nelvar
