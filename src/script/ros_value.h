// Script values: the typed Value that scripts compute, store and print, the arrays they
// build, code values, failures, and the rules by which words become values and values
// convert, compare and test for truth.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hands.h"
#include "core/types.h"
#include "script/ros_time.h"

namespace nelvar {

struct Value;
struct Arr;
struct Block;

// The hands of a value written into a global by writer (the one hand of who writes it): those
// it came through, with the writer last, whose rights decide who may change it next.
Hands writtenBy(const Hands& from, const Hands& writer);

// How a script, a statement or one operation ends early. Failures travel as values and are
// never thrown.
struct ScriptError {
    enum class Kind : uint8_t {
        Error,        // a failure with a message
        Return,       // the signal of :return, carrying its value in `ret`
        Interrupted,  // the one shared cancellation, recognised by its kind
    };
    Kind kind = Kind::Error;
    std::string Msg;
    int64_t Line = 0;  // 1-based position of the failing statement; 0 until set
    int64_t Col = 0;
    bool Syntax = false;  // made by the parser; Msg already ends with the position
    bool User = false;    // raised by the script itself
    std::shared_ptr<const Value> ret;
    // Whose text the message of a script's own error is: it runs within their rights as code.
    Hands H;

    const std::string& Error() const { return Msg; }
    // Msg followed by " (line %d column %d)" unless the position is in Msg or unknown.
    std::string Where() const;
    bool isReturn() const { return kind == Kind::Return; }
    bool isInterrupted() const { return kind == Kind::Interrupted; }

    static ScriptError error(std::string msg);
    static ScriptError interrupted();
    static ScriptError returning(Value v);
};
using Fail = std::optional<ScriptError>;

enum class VK : uint8_t { Nil, Nothing, Str, Num, Bool, Time, IP, IP6, Prefix, ID, Array, Code };
// The name that :typeof prints: "nil", "nothing", "str", ... "ip-prefix", "id", "array", "code".
const char* kindName(VK k);

using ArrP = std::shared_ptr<Arr>;


// Script code as a value. Src is set for code made from a text and empty for code
// written as a brace block. Code outlives the script that made it (a function kept in a
// global), so it remembers who made it, and whose text it was made from: whoever calls it
// later runs it within the rights of each.
struct Code {
    std::shared_ptr<const Block> B;
    std::string Src;
    Hands Makers;
};
using CodeP = std::shared_ptr<const Code>;

// A value is copied as a whole; the array and code it points to are shared by every copy, and
// so are its hands.
// Fields that the kind does not use stay zero.
struct Value {
    VK K = VK::Nil;
    std::string S;  // str, ip, ip6, ip-prefix, id
    int64_t N = 0;  // num; bool as 1 or 0
    int64_t D = 0;  // time, nanoseconds
    ArrP A;
    CodeP C;
    // The hands the value came through, when it came out of a global: text made from it,
    // or made from what it holds, runs within their rights as code.
    Hands H;

    static Value nil() { return Value(); }
    static Value nothing();
    static Value str(std::string s);
    static Value num(int64_t n);
    static Value boolean(bool b);
    static Value time(int64_t ns);
    static Value ip(std::string s);
    static Value ip6(std::string s);
    static Value prefix(std::string s);
    static Value id(std::string s);
    static Value array(ArrP a);
    static Value code(CodeP c);

    // nil or nothing
    bool none() const { return K == VK::Nil || K == VK::Nothing; }
    // The general text: printed, joined and compared as text.
    std::string String() const;
    // The text handed to a router command as an argument value.
    std::string argString() const;
};

// An array: a list under the keys 0, 1, 2 ... and named elements under text keys. A named
// element "0" is not list element 0.
//
// Arrays are shared by reference. One that a router's globals reach is published: other jobs
// may read it without a lock, so nothing changes it in place while anyone else holds it
// (element assignment copies that level first). An array held by a variable counts against
// its router's script memory from then on, and gives its bytes back when it ends.
struct Arr {
    std::vector<Value> List;
    std::map<std::string, Value> Map;  // std::string orders keys by bytes

    std::shared_ptr<ScriptMemory> mem;  // none until a variable holds the array
    int64_t charged = 0;                // this level's bytes counted in mem
    std::atomic<bool> published{false};

    Arr() = default;
    // A copy of the elements only: it is nobody's yet and counts nowhere.
    Arr(const Arr& o) : List(o.List), Map(o.Map) {}
    Arr& operator=(const Arr& o) {
        List = o.List;
        Map = o.Map;
        return *this;
    }
    // Takes nested arrays apart without recursion, so a very deep nesting cannot exhaust
    // the stack when it is dropped.
    ~Arr();

    size_t Len() const { return List.size() + Map.size(); }
    std::vector<std::string> keys() const;
    // f(key, value) for the list (num keys), then the named elements in key order (str keys),
    // until f returns false.
    template <class F>
    void Each(F&& f) const {
        for (size_t i = 0; i < List.size(); i++)
            if (!f(Value::num(static_cast<int64_t>(i)), List[i])) return;
        for (const auto& [k, v] : Map)
            if (!f(Value::str(k), v)) return;
    }
    Value Get(const Value& key) const;
    // The element itself, null when there is none.
    Value* Ref(const Value& key);
    // Fails on a negative list position or one that would grow the list past kMaxList, and
    // for a counted array when its router's script memory would go past its limit.
    Fail Set(const Value& key, Value v);
};
ArrP newArr();

// The most that the script variables of one router may hold, in bytes (counted as the
// values' own sizes, without the allocator's overhead).
constexpr int64_t kMaxScriptMemory = int64_t(128) << 20;
// The failure of a store past that limit.
extern const char* const kNoScriptMemory;
// Counts bytes (or gives them back, when negative) in mem; fails, counting nothing, when
// the limit would be passed.
Fail chargeScript(ScriptMemory& mem, int64_t bytes);
// Makes every array that v reaches and that counts nowhere yet count in mem, and with
// publish marks them published; fails, changing nothing, past the limit.
Fail adoptArrays(const std::shared_ptr<ScriptMemory>& mem, const Value& v, bool publish);

// Growth limits that keep a script from exhausting memory.
constexpr size_t kMaxText = size_t(64) << 20;  // bytes of one text a script builds
constexpr size_t kMaxList = size_t(1) << 20;   // elements of one array
// Nesting walked when an array is printed or encoded; deeper parts print as nothing.
constexpr int kMaxValueDepth = 256;

// A value together with the failure of the operation that made it; the value carries no
// meaning when err is set.
struct Res {
    Value v;
    Fail err;
    Res() = default;
    Res(Value val) : v(std::move(val)) {}      // NOLINT: a value is a success
    Res(ScriptError e) : err(std::move(e)) {}  // NOLINT: an error is a failure
    bool ok() const { return !err; }
};
// A failed result with a plain message.
Res failRes(std::string msg);

// v, with the hands h among those it came through: what is taken or made out of a value came
// through the hands that value did.
Value handed(Value v, const Hands& h);
// The hands of a value and of everything it holds: those of the text made of it as a whole.
Hands handsIn(const Value& v);

// The typed value of a bare word: bool, num, ip, ip-prefix, id, time, ip6, else str.
Value typeWord(std::string_view word);

std::optional<int64_t> toNum(const Value& v);
std::optional<int64_t> toTime(const Value& v);
std::optional<bool> toBoolV(const Value& v);
// The test of conditions and of !, && and ||.
bool truthy(const Value& v);
// An array is returned itself, not copied.
ArrP toArray(const Value& v);

// Three-way order; ok is false when the two are not comparable.
struct Order {
    int order = 0;
    bool ok = false;
};
Order cmpValues(const Value& a, const Value& b);
// Equality across kinds (=, != and item filters).
bool valEqual(const Value& a, const Value& b);

}  // namespace nelvar
