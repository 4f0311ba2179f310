// The operators of script expressions over every pair of value kinds. Integer arithmetic
// wraps in 64-bit two's complement and never traps.
#pragma once

#include <cstdint>
#include <string_view>

#include "script/ros_value.h"

namespace nelvar {

// The 25 binary operators, tightest first.
enum class Op : uint8_t {
    Arrow,  // ->
    Mul,
    Div,
    Mod,
    Add,
    Sub,
    Dot,  // .
    Shl,
    Shr,
    Lt,
    Gt,
    Le,
    Ge,
    In,
    Match,  // ~
    Eq,
    Ne,
    BitAnd,
    Xor,
    BitOr,
    AndAnd,  // &&
    And,     // and
    OrOr,    // ||
    Or,      // or
    Comma,
};
const char* opText(Op op);
// Higher binds tighter: 100 for ->, down to 5 for ",".
int opPrec(Op op);

// The operator table for two evaluated operands. The short-circuit operators and "->" need
// their right operand unevaluated and are settled by the evaluator; given here, they fail
// like any operator missing from the table.
Res binOp(Op op, const Value& l, const Value& r);
// "!" or "-".
Res unaryOp(char op, const Value& x);
// A new array: the list elements of each side in order, then their named elements (the right
// side's replace equal keys); nil and nothing add nothing, other values one element.
Res arrJoin(const Value& l, const Value& r);
// The text contains a match of the pattern (unanchored); false when it does not compile.
bool reMatch(std::string_view text, std::string_view pattern);

}  // namespace nelvar
