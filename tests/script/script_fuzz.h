// A bounded random-input driver for the script parser and expression evaluator, shared by the
// short run in the tests and the long run in the benchmarks. It reports the first broken
// promise it finds; a crash or a hang shows by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "script_util.h"

namespace nelvar::testing {

// run fills one of these. The input that breaks a promise is still counted in inputs, while parsed
// counts just those that came back as a tree with their text intact. evaluated counts expressions
// and not inputs, so a single script can add many.
struct FuzzResult {
    size_t inputs = 0;
    size_t parsed = 0;
    size_t evaluated = 0;
    std::string failure;  // empty when every input behaved
    std::string input;    // the input that broke a promise
};

// A text with one to four of its characters inserted, removed or replaced by one of bits;
// pick(n) draws from 0 to n - 1.
template <class Pick>
std::string mutateText(std::string s, const std::string& bits, Pick pick) {
    size_t n = 1 + pick(4);
    for (size_t i = 0; i < n; i++) {
        // The position may equal the size, which lets an insertion append at the end. Erasing and
        // replacing need a character there and do nothing at the end, so a round can leave the
        // text as it was. bits must hold at least one character, because pick has no valid answer
        // for 0.
        size_t at = s.empty() ? 0 : pick(s.size() + 1);
        switch (pick(3)) {
            case 0:
                s.insert(at, 1, bits[pick(bits.size())]);
                break;
            case 1:
                if (at < s.size()) s.erase(at, 1);
                break;
            default:
                if (at < s.size()) s[at] = bits[pick(bits.size())];
        }
    }
    return s;
}

// The seed fixes the sequence of inputs for a given standard library, and the time budget decides
// only how far along it a run gets. To see a failure again, use the same seed or feed the reported
// input to the parser. One evaluator with the same four variables serves every input.
class ScriptFuzzer {
  public:
    explicit ScriptFuzzer(uint64_t seed) : rng_(seed) {
        // The array has list elements and a named one, so both $a->0 and $a->"k" find a value.
        ArrP a = newArr();
        a->List = {Value::num(1), Value::str("x"), Value::time(1000000000)};
        a->Map["k"] = Value::ip("10.0.0.1");
        ev_.vars["a"] = Value::array(a);
        // The smallest 64-bit number, written as a subtraction because its digits alone do not fit
        // a signed literal. Dividing it by -1 has no 64-bit result, which is what the seed script
        // with $b / -1 tries.
        ev_.vars["b"] = Value::num(-9223372036854775807 - 1);
        ev_.vars["s"] = Value::str("text,1,2");
        ev_.vars["t"] = Value::time(-1);
    }

    FuzzResult run(std::chrono::milliseconds budget, size_t maxInputs) {
        FuzzResult res;
        // The steady clock keeps the budget right when the system time is changed. The time is
        // looked at only between inputs, so one slow input can run past the budget, and a budget
        // of zero tries nothing.
        auto until = std::chrono::steady_clock::now() + budget;
        while (res.inputs < maxInputs && std::chrono::steady_clock::now() < until) {
            std::string in = next();
            res.inputs++;
            if (!check(in, res)) {
                res.input = in;
                break;
            }
        }
        return res;
    }

    // One random input: characters, tokens, or a mutated seed script.
    std::string next() {
        switch (pick(3)) {
            case 0:
                return randomChars();
            case 1:
                return randomTokens();
            default:
                return mutate(seeds()[pick(seeds().size())]);
        }
    }

  private:
    std::mt19937_64 rng_;
    MapEval ev_;

    // Both ends of the distribution are inclusive, hence n - 1. n must be at least 1, since 0
    // would wrap round to the largest size_t and give positions far outside any text.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    std::string randomChars() {
        static const std::string alphabet =
            "{}[]()\"$\\;:=~!-<>.,*/+&|^#%? \t\n\rabcdwhmsx019_@\x00\xc3\xa9\xff";
        std::string s;
        // Draws 0 to 119 characters, so the empty text comes up too.
        size_t n = pick(120);
        for (size_t i = 0; i < n; i++) s += alphabet[pick(alphabet.size())];
        return s;
    }

    std::string randomTokens() {
        // Whole words and operators get deeper into the grammar than single characters do. Lone
        // quotes, brackets and dollar signs leave constructs open, and the longest two numbers are
        // the largest and the smallest that 64 bits hold.
        static const char* const tokens[] = {":put",
                                             ":if",
                                             ":local",
                                             "(",
                                             ")",
                                             "{",
                                             "}",
                                             "[",
                                             "]",
                                             "\"",
                                             "\"a$s\"",
                                             "$a",
                                             "$b",
                                             "$s",
                                             "$t",
                                             "$",
                                             "$\"x y\"",
                                             "->",
                                             "where",
                                             "and",
                                             "or",
                                             "in",
                                             "!",
                                             "-",
                                             "+",
                                             "*",
                                             "/",
                                             "%",
                                             "<<",
                                             ">>",
                                             "=",
                                             "!=",
                                             "~",
                                             ",",
                                             ".",
                                             "&&",
                                             "||",
                                             "1",
                                             "0",
                                             "-1",
                                             "0x7fffffffffffffff",
                                             "1h",
                                             "1.5s",
                                             "10.0.0.1",
                                             "10.0.0.0/8",
                                             "fe80::1",
                                             "*1A",
                                             "do=",
                                             "name=",
                                             "k",
                                             " ",
                                             "\n",
                                             ";",
                                             "#",
                                             "\\\n",
                                             "\\41",
                                             "true",
                                             "()",
                                             "64",
                                             "-9223372036854775808"};
        std::string s;
        size_t n = pick(40);
        for (size_t i = 0; i < n; i++) {
            s += tokens[pick(sizeof tokens / sizeof tokens[0])];
            // A blank follows about one token in three, so neighbours often run together into new
            // words: 1 and 0 become 10, and - before 1h becomes a negative time.
            if (pick(3) == 0) s += ' ';
        }
        return s;
    }

    static const std::vector<std::string>& seeds() {
        // Built once and handed out by reference, so a seed must be copied before it is changed.
        // Backslashes are doubled for C++: the script in the foreach seed sees \n and \41.
        static const std::vector<std::string> s = {
            ":put (1 + 2 * 3)",
            ":if ($a->0 = 1) do={ :put \"yes $[:len $s]\" } else={ :put no }",
            "/ip address print where interface=ether1 and !disabled",
            ":local x {1;2;a=(3 . \"x\")}; :put ($x->\"a\")",
            ":put (($b / -1) . ($b % -1) . (1 << 70) . (-8 >> 99))",
            ":put (10.0.0.1 in 10.0.0.0/8, 1h + 30, 1.2.3.4 - 1.2.3.0)",
            ":foreach k,v in=$a do={ :put \"$k=$v\\n\\41\" }",
            "{ :local y ($a, $s); :put [:typeof $y] }",
            ":put (\"abc\" ~ \"^(a|b)+\" || !$t)",
        };
        return s;
    }

    std::string mutate(std::string s) {
        // The replacement characters are those that open, close or separate constructs, so a small
        // change to a valid script tends to move its nesting or its statement ends.
        return mutateText(std::move(s), "{}[]()\"$\\; =-\n", [this](size_t n) { return pick(n); });
    }

    // Evaluates every expression of the tree; failures are fine, they are values.
    void walk(const Block& b, FuzzResult& res) {
        // A statement may hold a nested block, arguments and a where clause. Bare words have no
        // Val and are passed over, as there is nothing to evaluate.
        for (const auto& st : b.Stmts) {
            if (st.B) walk(*st.B, res);
            for (const auto& a : st.Args)
                if (a.Val) visit(*a.Val, res);
            if (st.Where) visit(*st.Where, res);
        }
    }

    void visit(const Expr& e, FuzzResult& res) {
        (void)ev_.eval(e);
        res.evaluated++;
        // Evaluating a command substitution reaches just the last argument of each statement, see
        // MapEval::command, and stops at the first failure. Walking its block as well covers the
        // other arguments.
        if (e.kind == EK::Cmd) walk(*e.as<ECmd>().B, res);
    }

    bool check(const std::string& in, FuzzResult& res) {
        (void)scriptComplete(in);
        Parsed p = parseScript(in);
        if (p.err) {
            const ScriptError& e = *p.err;
            // A refusal is good behaviour only if it can be shown to a user: it must be marked as
            // a syntax error, count line and column from 1 and carry the position in its message.
            // Such an input passes without adding to parsed.
            if (!e.Syntax || e.Line < 1 || e.Col < 1 ||
                e.Msg.find(" (line ") == std::string::npos) {
                res.failure = "malformed syntax error: " + e.Msg;
                return false;
            }
            return true;
        }
        // The outermost block must give back the input byte for byte, including blanks and
        // comments.
        if (!p.block || p.block->Text() != in) {
            res.failure = "outermost block lost its text";
            return false;
        }
        res.parsed++;
        walk(*p.block, res);
        return true;
    }
};

}  // namespace nelvar::testing
