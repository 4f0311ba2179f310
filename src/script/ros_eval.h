// The expression evaluator: walks expression nodes of the parse tree to typed values. What
// needs an interpreter (variables, command substitution, item properties in where clauses)
// comes from the subclass; everything else, operators and array braces included, is here.
#pragma once

#include "script/ros_parse.h"

namespace nelvar {

class ExprEval {
  public:
    virtual ~ExprEval() = default;

    Res eval(const Expr& e);
    // The array that a brace block stands for: block statements nest, named arguments set
    // keys, everything else is appended to the list.
    Res arrayOf(const Block& b);
    // The value of an argument: its expression, or the typed bare word.
    Res argValue(const Arg& a);

  protected:
    virtual Res variable(const EVar& v) = 0;
    virtual Res command(const ECmd& c) = 0;
    // A bare word; a where clause looks it up as a property of the item first.
    virtual Res word(const EWord& w) { return w.V; }
    // $name->key: the element of the variable's array, nil when it holds none.
    virtual Res element(const EVar& v, const Value& key);

  private:
    Res binary(const EBin& b);
    Res elementKey(const Expr& r);
    Res joinTexts(const std::vector<ExprP>& parts, bool wordsAsWritten);
};

}  // namespace nelvar
