/*
 * Turns script text into a tree by recursive descent. parseScript normalizes line ends and has the
 * text decoded into characters, then Parser walks them with one position, p_: block reads
 * statements, stmt their arguments and where clause, expr the operators by precedence, and term
 * the quoted and bracketed forms, which lead back to block or expr. A syntax error is thrown from
 * any depth and becomes a message with line and column in parseScript. Nodes keep the shared
 * Source, from which Block::Text cuts its text. scriptComplete is a separate, rougher scan that
 * builds no tree.
 */
#include "script/ros_parse.h"

#include <algorithm>
#include <cstdio>

#include "script/ros_text.h"

namespace nelvar {

namespace {

// Ends the whole parse; caught in parseScript, never outside this file.
struct SyntaxErr {
    // Counted in characters, not bytes, which is the unit Source::lineCol expects.
    int64_t pos;
    const char* msg;
};

bool isAlnum(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isNameChar(char32_t c) { return isAlnum(c) || c == '_'; }
// What must follow "$" to start a variable; before anything else the "$" is plain text.
bool isVarStart(char32_t c) { return isNameChar(c) || c == '"' || c == '(' || c == '['; }
// 0 stands for the end of the text, as peek returns it. The test keeps words such as "whereabouts"
// or "order" from being taken for "where" or "or".
bool isWordEnd(char32_t c) {
    return c == 0 || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '!' || c == '(' ||
           c == ';' || c == ']';
}
int hexVal(char32_t c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}
// The first digit of a hex escape; lower-case a, b and f are letter escapes instead.
bool isHexFirst(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == 'c' || c == 'd' || c == 'e';
}

// Bytes that are no valid UTF-8 become the code points U+DC80..U+DCFF, which valid UTF-8
// never yields, so that they come back out unchanged in strings and words.
constexpr char32_t kRawBase = 0xDC00;

// Undoes what decode did to a stray byte: 0xE9 was read as U+DCE9 and goes out as the single byte
// 0xE9, not as the UTF-8 form of that code point.
void appendChar(std::string& out, char32_t c) {
    if (c >= kRawBase + 0x80 && c <= kRawBase + 0xff)
        out += char(c - kRawBase);
    else
        appendUTF8(out, c);
}

// Each reading method starts at p_ and leaves it behind what it read, except block, which stops on
// its closing character for the caller to step over. close is the character that ends the
// enclosing construct, or 0 at the top level.
class Parser {
  public:
    Parser(SourceP src, std::vector<char32_t> cs) : src_(std::move(src)), cs_(std::move(cs)) {}

    std::shared_ptr<Block> block(char32_t close) {
        WhereWords plain(*this, false);
        auto b = std::make_shared<Block>();
        b->Src = src_;
        int32_t h = 0;
        while (true) {
            skipSpace();
            char32_t c = peek();
            if (c == '\n' || c == ';') {
                p_++;
                continue;
            }
            if (c == 0) {
                if (close == '}') fail("missing }");
                if (close == ']') fail("missing ]");
                break;
            }
            if (close != 0 && c == close) break;
            // A comment starts only where a statement could; further on, "#" is an ordinary
            // character of a word.
            if (c == '#') {
                while (peek() != 0 && peek() != '\n') p_++;
                continue;
            }
            b->Stmts.push_back(stmt(close));
            h = std::max(h, stmtHeight(b->Stmts.back()));
        }
        // One more than the tallest statement, so an empty block has height 1.
        b->height = checkHeight(h + 1);
        return b;
    }

    size_t pos() const { return p_; }
    size_t size() const { return cs_.size(); }
    // Reports the current position, so a caller that wants to point elsewhere must set p_ first,
    // as variable does.
    [[noreturn]] void fail(const char* msg) { throw SyntaxErr{int64_t(p_), msg}; }

  private:
    SourceP src_;
    std::vector<char32_t> cs_;
    size_t p_ = 0;
    // Levels of nesting open right now. It bounds the recursion of the parser itself, while
    // checkHeight bounds the finished tree.
    int depth_ = 0;
    // Set while a where clause is read: its words may name the item's properties. Unlike the
    // where mode of expr, in which a line end closes the clause, it holds inside parentheses
    // too, so that !(name~"^g_") negates a match of the property and not of the word "name".
    // A nested block clears it: its statements have where clauses of their own.
    bool whereWords_ = false;

    // whereWords_ set to a value for as long as it lives.
    struct WhereWords {
        Parser& ps;
        bool was;
        WhereWords(Parser& p, bool on) : ps(p), was(p.whereWords_) { ps.whereWords_ = on; }
        ~WhereWords() { ps.whereWords_ = was; }
        WhereWords(const WhereWords&) = delete;
        WhereWords& operator=(const WhereWords&) = delete;
    };

    // One level of nesting for as long as it lives.
    struct Deeper {
        Parser& ps;
        explicit Deeper(Parser& p) : ps(p) {
            // When this throws, the destructor does not run and depth_ stays raised; that does no
            // harm, since the error ends the whole parse.
            if (++ps.depth_ > kMaxParseDepth) ps.fail("too deep nesting");
        }
        ~Deeper() { --ps.depth_; }
        Deeper(const Deeper&) = delete;
        Deeper& operator=(const Deeper&) = delete;
    };

    // Reading past the end gives 0, so lookahead needs no bounds check. A NUL character in the
    // text looks the same, which is why parseScript compares pos with size afterwards.
    char32_t peek(size_t k = 0) const { return p_ + k < cs_.size() ? cs_[p_ + k] : 0; }

    // A chain such as 1 + 1 + 1 is built by the loop in expr without deeper nesting, so depth_
    // does not notice it, yet each operator makes the tree one level taller. Whatever descends the
    // tree recursively, its destruction included, needs this limit.
    int32_t checkHeight(int32_t h) {
        if (h > kMaxTreeHeight) fail("too deep nesting");
        return h;
    }

    static int32_t stmtHeight(const Stmt& s) {
        int32_t h = s.B ? s.B->height : 0;
        for (const auto& a : s.Args)
            if (a.Val) h = std::max(h, a.Val->height);
        if (s.Where) h = std::max(h, s.Where->height);
        return h;
    }

    // Turns character positions into bytes. to may be the end of the text, because byteAt has one
    // entry more than there are characters.
    std::string textOf(size_t from, size_t to) const {
        return src_->text.substr(src_->byteAt[from], src_->byteAt[to] - src_->byteAt[from]);
    }

    void setText(Block& b, size_t from, size_t to) const {
        b.textBegin = src_->byteAt[from];
        b.textEnd = src_->byteAt[to];
    }

    bool at(const char* s) const {
        for (size_t k = 0; s[k]; k++)
            if (peek(k) != char32_t(static_cast<unsigned char>(s[k]))) return false;
        return true;
    }

    void skipSpace() {
        while (true) {
            char32_t c = peek();
            if (c == ' ' || c == '\t' || c == '\r') {
                p_++;
            } else if (c == '\\' && peek(1) == '\n') {
                p_ += 2;
            } else if (c == '\\' && peek(1) == '\r' && peek(2) == '\n') {
                p_ += 3;
            } else {
                return;
            }
        }
    }

    void skipSpaceNL() {
        while (true) {
            skipSpace();
            if (peek() != '\n') return;
            p_++;
        }
    }

    // In a where clause a line end must stay, as it ends the clause; elsewhere an expression may
    // run over several lines.
    void skipExpr(bool where) { where ? skipSpace() : skipSpaceNL(); }

    Stmt stmt(char32_t close) {
        Stmt s;
        s.Pos = int64_t(p_);
        s.Src = src_;
        // A statement that opens with a brace is that block alone; whatever follows the closing
        // brace on the same line is read as the next statement.
        if (peek() == '{') {
            Deeper d(*this);
            p_++;
            size_t from = p_;
            auto b = block('}');
            setText(*b, from, p_);
            p_++;
            s.B = std::move(b);
            return s;
        }
        while (true) {
            skipSpace();
            char32_t c = peek();
            if (c == 0 || c == '\n' || c == ';' || c == close) break;
            // The closer of this block has ended the loop above, so one that arrives here belongs
            // to nothing open.
            if (c == ')' || c == ']' || c == '}') fail("syntax error");
            // "where" is a keyword only as a whole word after at least one argument; as the first
            // word of a statement it is an ordinary argument.
            if (!s.Args.empty() && at("where") && isWordEnd(peek(5))) {
                p_ += 5;
                WhereWords clause(*this, true);
                s.Where = expr(0, true, close);
                continue;
            }
            s.Args.push_back(arg(close));
        }
        return s;
    }

    // Reads up to a character that ends a word, and returns an empty text when the first one
    // already does; callers treat that as a syntax error. Without keepEq it also stops where a key
    // may end: at "=", or at "~" before a quote, so name~"x" splits but a~b stays one word.
    std::string word(bool keepEq) {
        size_t start = p_;
        while (true) {
            char32_t c = peek();
            if (c == 0 || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '(' ||
                c == ')' || c == ';' || c == '[' || c == ']' || c == '{' || c == '}')
                break;
            if (c == '$' && isVarStart(peek(1))) break;
            if (c == '\\' && (peek(1) == '\n' || peek(1) == '\r')) break;
            if (!keepEq && p_ > start && (c == '=' || (c == '~' && peek(1) == '"'))) break;
            p_++;
        }
        return textOf(start, p_);
    }

    static ExprP lit(Value v) {
        auto e = std::make_unique<ELit>();
        e->V = std::move(v);
        return e;
    }

    static ExprP wordNode(std::string s, bool where) {
        auto e = std::make_unique<EWord>();
        // Must come before the move, which empties s.
        e->V = typeWord(s);
        e->S = std::move(s);
        e->Where = where;
        return e;
    }

    // ECat or EStr over parts.
    template <class T>
    ExprP joined(std::vector<ExprP> parts) {
        auto e = std::make_unique<T>();
        int32_t h = 0;
        // The heights are read while parts still owns the nodes.
        for (const auto& part : parts) h = std::max(h, part->height);
        e->Parts = std::move(parts);
        e->height = checkHeight(h + 1);
        return e;
    }

    // Reads one of three forms: a quoted, variable or bracketed value; key=value or key~value; or
    // a bare word. name=$x gives the key "name" with a variable as Val, and print gives just Bare
    // and BareV, with no Val.
    Arg arg(char32_t close) {
        Arg a;
        a.Pos = int64_t(p_);
        char32_t c = peek();
        if (c == '"' || c == '$' || c == '(' || c == '[' || c == '{') {
            a.Val = adjacent(close);
            return a;
        }
        std::string w = word(false);
        if (w.empty()) fail("syntax error");
        c = peek();
        if ((c == '=' || c == '~') && isKeyWord(w)) {
            a.Key = std::move(w);
            a.Op = char(c);
            p_++;
            char32_t n = peek();
            // A key with nothing behind its operator, as in comment= at the end of a line, gets
            // the empty string, so Val is set for each keyed argument.
            if (n == 0 || n == ' ' || n == '\t' || n == '\n' || n == '\r' || n == ';' || n == close)
                a.Val = lit(Value::str(""));
            else
                a.Val = adjacent(close);
            return a;
        }
        // Text glued to a variable or string is one argument: ether$i becomes an ECat of a word
        // and a variable. A bracket does not glue here, so if($x) still yields the word and then
        // the parenthesis.
        if (c == '"' || (c == '$' && isVarStart(peek(1)))) {
            std::vector<ExprP> parts;
            parts.push_back(wordNode(std::move(w), false));
            adjacentParts(close, parts);
            a.Val = joined<ECat>(std::move(parts));
            return a;
        }
        a.BareV = typeWord(w);
        a.Bare = std::move(w);
        return a;
    }

    // Gathers pieces that touch each other, up to a blank, a closer or a line continuation. Here
    // "=" belongs to the word, so a=b=c has the key a and the value b=c.
    void adjacentParts(char32_t close, std::vector<ExprP>& parts) {
        while (true) {
            char32_t c = peek();
            if (c == 0 || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ')' || c == ';' ||
                c == ']' || c == '}' || c == close)
                return;
            if (c == '\\' && (peek(1) == '\n' || peek(1) == '\r')) return;
            if (c == '"' || c == '(' || c == '[' || c == '{' || (c == '$' && isVarStart(peek(1)))) {
                parts.push_back(term());
                continue;
            }
            std::string w = word(true);
            if (w.empty()) fail("syntax error");
            parts.push_back(wordNode(std::move(w), false));
        }
    }

    ExprP adjacent(char32_t close) {
        std::vector<ExprP> parts;
        adjacentParts(close, parts);
        if (parts.empty()) return lit(Value::str(""));
        // A lone piece stands for itself, with no ECat around it.
        if (parts.size() == 1) return std::move(parts[0]);
        return joined<ECat>(std::move(parts));
    }

    ExprP term() {
        switch (peek()) {
            case '"':
                return str();
            case '$':
                return variable();
            case '(': {
                Deeper d(*this);
                p_++;
                skipSpaceNL();
                if (peek() == ')') {
                    p_++;
                    return lit(Value::nothing());
                }
                // Reads with where off, so line ends are allowed inside the parentheses even
                // within a where clause.
                ExprP e = expr(0, false, ')');
                skipSpaceNL();
                if (peek() != ')') fail("syntax error");
                p_++;
                return e;
            }
            case '[': {
                Deeper d(*this);
                p_++;
                auto e = std::make_unique<ECmd>();
                auto b = block(']');
                p_++;
                e->height = checkHeight(b->height + 1);
                e->B = std::move(b);
                return e;
            }
            case '{': {
                Deeper d(*this);
                p_++;
                size_t from = p_;
                auto e = std::make_unique<EBrace>();
                auto b = block('}');
                // Set while p_ is still on the closing brace, so the recorded text leaves out both
                // braces.
                setText(*b, from, p_);
                p_++;
                e->height = checkHeight(b->height + 1);
                e->B = std::move(b);
                return e;
            }
            default: {
                std::string w = word(true);
                if (w.empty()) fail("syntax error");
                return wordNode(std::move(w), false);
            }
        }
    }

    // Starts on the opening quote. Plain text gathers in buf and is flushed to parts before each
    // variable, so "a$b" yields the literal a and the variable b. A string without variables comes
    // back as one literal, which variable relies on for quoted names.
    ExprP str() {
        p_++;
        std::string buf;
        std::vector<ExprP> parts;
        while (true) {
            char32_t c = peek();
            if (c == 0) fail("syntax error");
            if (c == '"') {
                p_++;
                break;
            }
            if (c == '$' && isVarStart(peek(1))) {
                if (!buf.empty()) parts.push_back(lit(Value::str(std::move(buf))));
                buf.clear();
                parts.push_back(variable());
                continue;
            }
            if (c != '\\') {
                appendChar(buf, c);
                p_++;
                continue;
            }
            char32_t n = peek(1);
            // A backslash before a line end joins the lines and adds nothing to the text.
            if (n == '\n') {
                p_ += 2;
                continue;
            }
            if (n == '\r' && peek(2) == '\n') {
                p_ += 3;
                continue;
            }
            // 0 means that n is no letter escape; none of them produces that byte.
            char esc = 0;
            switch (n) {
                case 'n':
                    esc = '\n';
                    break;
                case 'r':
                    esc = '\r';
                    break;
                case 't':
                    esc = '\t';
                    break;
                case 'a':
                    esc = 7;
                    break;
                case 'b':
                    esc = 8;
                    break;
                case 'f':
                    esc = 12;
                    break;
                case 'v':
                    esc = 11;
                    break;
                case '_':
                    esc = ' ';
                    break;
                default:
                    break;
            }
            if (esc) {
                buf += esc;
                p_ += 2;
            } else if (isHexFirst(n) && hexVal(peek(2)) >= 0) {
                // \41 gives 4 * 16 + 1 = 65, the letter A. The byte is appended as it is, so
                // several escapes can spell one UTF-8 character, as \C3\A9 does for é.
                buf += char(hexVal(n) * 16 + hexVal(peek(2)));
                p_ += 3;
            } else if (n == 0) {
                // Steps onto the end of the text, where the next turn reports the unclosed string.
                p_++;
            } else {
                // Any other character stands for itself, so \" does not close the string and \$x
                // is text, not a variable.
                appendChar(buf, n);
                p_ += 2;
            }
        }
        if (parts.empty()) return lit(Value::str(std::move(buf)));
        if (!buf.empty()) parts.push_back(lit(Value::str(std::move(buf))));
        return joined<EStr>(std::move(parts));
    }

    ExprP variable() {
        p_++;
        char32_t c = peek();
        if (c == '"') {
            size_t quote = p_;
            ExprP name = str();
            // The name must be fixed text: a string with a variable inside is refused, and p_ goes
            // back so that the error points at the quote.
            if (name->kind != EK::Lit) {
                p_ = quote;
                fail("syntax error");
            }
            auto e = std::make_unique<EVar>();
            e->Name = name->as<ELit>().V.S;
            return e;
        }
        // $( and $[ are just the bracketed form itself, which lets a string embed an expression or
        // a command.
        if (c == '(' || c == '[') return term();
        // A name takes letters, digits and underscores only, so $a-b ends the name at the minus; a
        // name with other characters needs the quoted form.
        size_t start = p_;
        while (isNameChar(peek())) p_++;
        if (p_ == start) return lit(Value::str("$"));
        auto e = std::make_unique<EVar>();
        e->Name = textOf(start, p_);
        return e;
    }

    // The operator at the current position and its length in characters, or length 0.
    std::pair<Op, size_t> peekOp(char32_t close) const {
        char32_t c = peek();
        if (c == 0 || c == ')' || c == close || c == '\n' || c == ';' || c == ']' || c == '}')
            return {Op::Add, 0};
        static const std::pair<const char*, Op> twos[] = {
            {"->", Op::Arrow}, {"&&", Op::AndAnd}, {"||", Op::OrOr}, {"!=", Op::Ne},
            {"<=", Op::Le},    {">=", Op::Ge},     {"<<", Op::Shl},  {">>", Op::Shr}};
        // The longer operators are tried first, or "<=" would be read as "<" followed by "=".
        for (const auto& [s, op] : twos)
            if (at(s)) return {op, 2};
        switch (c) {
            case '%':
                return {Op::Mod, 1};
            case '&':
                return {Op::BitAnd, 1};
            case '*':
                return {Op::Mul, 1};
            case '+':
                return {Op::Add, 1};
            case ',':
                return {Op::Comma, 1};
            case '-':
                return {Op::Sub, 1};
            case '.':
                return {Op::Dot, 1};
            case '/':
                return {Op::Div, 1};
            case '<':
                return {Op::Lt, 1};
            case '=':
                return {Op::Eq, 1};
            case '>':
                return {Op::Gt, 1};
            case '^':
                return {Op::Xor, 1};
            case '|':
                return {Op::BitOr, 1};
            case '~':
                return {Op::Match, 1};
            default:
                break;
        }
        static const std::pair<const char*, Op> words[] = {
            {"and", Op::And}, {"or", Op::Or}, {"in", Op::In}};
        for (const auto& [s, op] : words) {
            size_t n = std::char_traits<char>::length(s);
            char32_t after = peek(n);
            // The word must end here, so "input" is not taken for "in"; a following variable,
            // string or command may touch it, as in and$b.
            if (at(s) && (isWordEnd(after) || after == '$' || after == '"' || after == '['))
                return {op, n};
        }
        return {Op::Add, 0};
    }

    // Precedence climbing: takes operators of at least minPrec and leaves looser ones to the
    // caller. In 2 + 3 * 4 the right side of + is read with minimum 61, so * with 70 goes into it
    // and the sum is 14.
    ExprP expr(int minPrec, bool where, char32_t close) {
        ExprP left = unary(where, close);
        while (true) {
            skipExpr(where);
            auto [op, len] = peekOp(close);
            if (len == 0 || opPrec(op) < minPrec) return left;
            p_ += len;
            ExprP right;
            if (op == Op::Arrow) {
                skipExpr(where);
                right = primary(where, close);
            } else {
                // One above the operator's own level makes equals group to the left: in 10 - 4 - 3
                // the right side stops before the second minus, giving (10 - 4) - 3 = 3.
                right = expr(opPrec(op) + 1, where, close);
            }
            auto b = std::make_unique<EBin>();
            b->height = checkHeight(std::max(left->height, right->height) + 1);
            b->Op = op;
            b->L = std::move(left);
            b->R = std::move(right);
            left = std::move(b);
        }
    }

    ExprP unary(bool where, char32_t close) {
        skipExpr(where);
        char32_t c = peek(), n = peek(1);
        // In a where clause "!" and "not" negate the condition that follows, a comparison
        // included: !name=x keeps every row but x, as the console grammar reads it, rather
        // than comparing the negated name.
        const bool notWord = whereWords_ && at("not") && isWordEnd(peek(3));
        // A minus is an operator here only before a variable or bracket; before a digit it belongs
        // to the word that primary reads, so -5 is a single word.
        if ((c == '!' && n != '=') || notWord || (c == '-' && (n == '$' || n == '(' || n == '['))) {
            Deeper d(*this);
            p_ += notWord ? 3 : 1;
            auto e = std::make_unique<EUn>();
            e->Op = notWord ? '!' : char(c);
            // The minimum is the level of "=", so the operand takes the comparison but stops at
            // looser operators: !name=x and y=z negates only name=x. Outside where clauses, and
            // for a minus, only the next operand is taken.
            e->X =
                c != '-' && whereWords_ ? expr(opPrec(Op::Eq), where, close) : unary(where, close);
            e->height = checkHeight(e->X->height + 1);
            return e;
        }
        return primary(where, close);
    }

    ExprP primary(bool where, char32_t close) {
        (void)close;
        skipExpr(where);
        char32_t c = peek();
        if (c == 0 || c == '\n' || c == ')' || c == ';' || c == ']' || c == '}')
            fail("syntax error");
        if (c == '"' || c == '$' || c == '(' || c == '[' || c == '{') return term();
        size_t start = p_;
        if (c == '-') p_++;
        while (true) {
            c = peek();
            if (isAlnum(c) || c == '_' || c == ':' || c == '@' || c == '#' || c == '?') {
                p_++;
            } else if (c == '.' || c == '-' || c == '/' || c == '*') {
                // "->" after a word is element access: $a->k->0.
                if (p_ > start &&
                    (peek(1) == ' ' || peek(1) == '\t' || (c == '-' && peek(1) == '>')))
                    break;
                p_++;
            } else {
                break;
            }
        }
        if (p_ == start) fail("syntax error");
        return wordNode(textOf(start, p_), whereWords_);
    }
};

// Decodes the text into characters, keeping the byte offset of each.
void decode(const std::string& text, std::vector<char32_t>& cs, std::vector<uint32_t>& byteAt) {
    cs.reserve(text.size());
    byteAt.reserve(text.size() + 1);
    size_t i = 0;
    while (i < text.size()) {
        // The offsets have 32 bits, which is why parseScript refuses longer texts beforehand.
        byteAt.push_back(uint32_t(i));
        char32_t c;
        size_t len = utf8Next(text, i, c);
        cs.push_back(len ? c : kRawBase + static_cast<unsigned char>(text[i]));
        i += len ? len : 1;
    }
    // One entry past the last character, so that a range may reach the end of the text.
    byteAt.push_back(uint32_t(text.size()));
}

}  // namespace

std::pair<int64_t, int64_t> Source::lineCol(int64_t offset) const {
    auto it = std::upper_bound(lines.begin(), lines.end(), offset);
    size_t idx = it == lines.begin() ? 0 : size_t(it - lines.begin()) - 1;
    return {int64_t(idx) + 1, offset - lines[idx] + 1};
}

// A whole script returns its text as given, carriage returns included; a nested block is cut from
// the normalized text its offsets refer to. The view is valid only while Src lives.
std::string_view Block::Text() const {
    if (whole) return Src->orig;
    return std::string_view(Src->text).substr(textBegin, textEnd - textBegin);
}

Parsed parseScript(std::string_view text) {
    if (text.size() >= UINT32_MAX) {
        ScriptError err = ScriptError::error("script too long (line 1 column 1)");
        err.Line = err.Col = 1;
        err.Syntax = true;
        return {nullptr, std::move(err)};
    }
    auto src = std::make_shared<Source>();
    src->orig = std::string(text);
    src->text.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        // Only a carriage return right before a line feed is dropped, so both styles of line end
        // parse alike and give the same positions.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        src->text += text[i];
    }
    std::vector<char32_t> cs;
    decode(src->text, cs, src->byteAt);
    // Must be filled before cs is moved into the parser, since lineCol needs the starts for any
    // error.
    src->lines.push_back(0);
    for (size_t i = 0; i < cs.size(); i++)
        if (cs[i] == '\n') src->lines.push_back(int64_t(i) + 1);
    Parser ps(src, std::move(cs));
    try {
        auto b = ps.block(0);
        // The top-level block stops where peek gives 0, which may be a NUL character in the text
        // and not its end.
        if (ps.pos() < ps.size()) ps.fail("syntax error");
        b->whole = true;
        return {std::move(b), std::nullopt};
    } catch (const SyntaxErr& e) {
        auto [line, col] = src->lineCol(e.pos);
        char where[64];
        std::snprintf(where, sizeof where, " (line %lld column %lld)", static_cast<long long>(line),
                      static_cast<long long>(col));
        ScriptError err = ScriptError::error(std::string(e.msg) + where);
        err.Line = line;
        err.Col = col;
        err.Syntax = true;
        return {nullptr, std::move(err)};
    }
}

bool isKeyWord(std::string_view w) {
    if (w.empty()) return false;
    for (char c : w)
        if (!isAlnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            return false;
    return true;
}

// Tells whether the text can stand as it is or needs more input. Brackets are counted without
// matching their kinds, and surplus closers count as complete, because more text could not mend
// them; parseScript reports such errors.
bool scriptComplete(std::string_view s) {
    int depth = 0;
    bool inQuote = false, atStart = true;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (inQuote) {
            if (c == '\\')
                i++;
            else if (c == '"')
                inQuote = false;
            atStart = false;
            continue;
        }
        if (c == '"') {
            inQuote = true;
        } else if (c == '#' && atStart) {
            while (i + 1 < s.size() && s[i + 1] != '\n') i++;
            continue;
        } else if (c == '(' || c == '[' || c == '{') {
            depth++;
        } else if (c == ')' || c == ']' || c == '}') {
            depth--;
        } else if (c == '\\') {
            if (i + 1 == s.size()) return false;
            if (s[i + 1] == '\n') {
                i++;
                atStart = false;
                continue;
            }
        }
        // Blanks leave atStart as it was, so an indented "#" still opens a comment.
        if (c != ' ' && c != '\t') atStart = c == '\n' || c == ';' || c == '{';
    }
    size_t end = s.find_last_not_of(" \t\r\n");
    // The loop steps over a backslash and its line end, so a text that ends in such a continuation
    // is caught here.
    bool trailingBackslash = end != std::string_view::npos && s[end] == '\\';
    return depth <= 0 && !inQuote && !trailingBackslash;
}

}  // namespace nelvar
