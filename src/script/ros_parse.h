// The script parser and its parse tree. A finished tree is immutable: code values and stored
// scripts share it between tasks without locks. Parsing is a pure function of the text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "script/ros_ops.h"
#include "script/ros_value.h"

namespace nelvar {

struct Block;

// Nesting of blocks, brackets, parentheses and unary operators that the parser descends into,
// and the height of any finished tree; deeper input fails with "too deep nesting", so that
// neither the parser nor a walk over the tree can exhaust the stack.
constexpr int kMaxParseDepth = 256;
constexpr int kMaxTreeHeight = 1024;

// The text of one parse, shared by all its blocks and statements. Positions count
// characters (code points) of the text after every CR LF was made a single LF.
struct Source {
    std::string orig;              // the text as given
    std::string text;              // after CR LF -> LF
    std::vector<int64_t> lines;    // character offset at which each line starts
    std::vector<uint32_t> byteAt;  // byte offset in `text` of each character, and the end
    // 1-based (line, column) of a character offset.
    std::pair<int64_t, int64_t> lineCol(int64_t offset) const;
};
using SourceP = std::shared_ptr<const Source>;

enum class EK : uint8_t { Lit, Str, Cat, Var, Cmd, Brace, Un, Bin, Word };

struct Expr {
    const EK kind;
    int32_t height = 0;  // longest path to a leaf, counting nested blocks
    explicit Expr(EK k) : kind(k) {}
    virtual ~Expr() = default;
    template <class T>
    const T& as() const {
        return static_cast<const T&>(*this);
    }
};
using ExprP = std::unique_ptr<const Expr>;

// A constant: a quoted text without substitutions, the empty text, "$" or nothing "()".
struct ELit : Expr {
    Value V;
    ELit() : Expr(EK::Lit) {}
};
// A quoted text with substitutions: literal runs and substitutions, joined as texts.
struct EStr : Expr {
    std::vector<ExprP> Parts;
    EStr() : Expr(EK::Str) {}
};
// Parts written next to each other; an EWord part gives its text as written.
struct ECat : Expr {
    std::vector<ExprP> Parts;
    ECat() : Expr(EK::Cat) {}
};
struct EVar : Expr {
    std::string Name;
    EVar() : Expr(EK::Var) {}
};
// [ ... ]
struct ECmd : Expr {
    std::shared_ptr<const Block> B;
    ECmd() : Expr(EK::Cmd) {}
};
// { ... }: an array, or code where code is expected.
struct EBrace : Expr {
    std::shared_ptr<const Block> B;
    EBrace() : Expr(EK::Brace) {}
};
struct EUn : Expr {
    char Op = '!';  // '!' or '-'
    ExprP X;
    EUn() : Expr(EK::Un) {}
};
struct EBin : Expr {
    nelvar::Op Op = nelvar::Op::Add;
    ExprP L, R;
    EBin() : Expr(EK::Bin) {}
};
// A bare word. V is typeWord of S, typed once here since words are read again and again.
struct EWord : Expr {
    std::string S;
    bool Where = false;  // read inside a where clause, its parentheses included
    Value V;
    EWord() : Expr(EK::Word) {}
};

// One argument in one of three shapes: named (Key, Op, Val), expression (Val), or bare word
// (Bare, with BareV its typeWord).
struct Arg {
    int64_t Pos = 0;
    std::string Key;
    char Op = 0;  // '=' or '~' of a named argument
    ExprP Val;
    std::string Bare;
    Value BareV;
    bool named() const { return !Key.empty(); }
    bool bare() const { return Key.empty() && !Val; }
};

struct Stmt {
    int64_t Pos = 0;  // character offset of its first character in Src
    std::vector<Arg> Args;
    std::shared_ptr<const Block> B;  // set for a block statement { ... }; Args empty
    ExprP Where;                     // the where clause, or null
    SourceP Src;
};

struct Block {
    std::vector<Stmt> Stmts;
    SourceP Src;
    int32_t height = 0;
    // The outermost block: the whole text as given; a brace block: the characters between
    // its braces; a bracket block: empty.
    std::string_view Text() const;

    // Where the text lies in Src; whole marks the outermost block.
    uint32_t textBegin = 0, textEnd = 0;
    bool whole = false;
};
using BlockP = std::shared_ptr<const Block>;

struct Parsed {
    BlockP block;
    // Msg "%s (line %d column %d)", Line, Col and Syntax set.
    Fail err;
};
Parsed parseScript(std::string_view text);

// Not empty and only ASCII letters, digits, "-", "." and "_".
bool isKeyWord(std::string_view w);

// Whether the text is a whole script, or a console needs further lines (open brackets, an
// open quote, a line continuation at the end).
bool scriptComplete(std::string_view text);

}  // namespace nelvar
