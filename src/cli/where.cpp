// Item numbers of the last print, and the console's where clauses over the shown items.
#include <re2/re2.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>

#include "cli/cli.h"
#include "cli/rows.h"
#include "core/engine.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/text.h"
#include "core/values.h"

namespace nelvar {

namespace {

std::shared_ptr<const re2::RE2> compile(const std::string& pattern) {
    re2::RE2::Options o;
    o.set_log_errors(false);
    return std::make_shared<const re2::RE2>(pattern, o);
}

bool holds(const cond& c, const Item& it) {
    if (c.op == "group") return matchWhere(c.group, it);
    auto found = it.find(c.field);
    const bool has = found != it.end();
    static const std::string empty;
    const std::string& v = has ? found->second : empty;
    const std::string& t = c.val;
    const std::string t2 = t == "no" ? "false" : t == "yes" ? "true" : t;
    if (c.op == "=") return v == t2 || v == t;
    if (c.op == "!=") return v != t2 && v != t;
    if (c.op == ">") return has && cmpVals(v, t2) > 0;
    if (c.op == "<") return has && cmpVals(v, t2) < 0;
    if (c.op == ">=") return has && cmpVals(v, t2) >= 0;
    if (c.op == "<=") return has && cmpVals(v, t2) <= 0;
    if (c.op == "~") {
        auto re = c.re ? c.re : compile(t);
        return re->ok() && re2::RE2::PartialMatch(v, *re);
    }
    return v == "true" || (has && !v.empty() && v != "false");
}

}  // namespace

Out CLI::resolveNums(const Menu& m, const std::string& refs) {
    std::lock_guard<std::mutex> l(r.mu);
    std::vector<std::string> stored;
    const std::vector<std::string>* list = nullptr;
    if (auto n = nums.find(m.Path); n != nums.end() && !n->second.empty()) list = &n->second;
    // Without a print to number them, the rows are numbered only for a reference that is a
    // number: a script's get of each row by its id must not list the whole table each time.
    auto numbered = [&]() -> const std::vector<std::string>& {
        if (!list) {
            r.table(m.Store());
            for (const auto& it : r.itemsOf(m)) stored.push_back(it->get(".id"));
            list = &stored;
        }
        return *list;
    };
    if (ItemP kept = r.keptName(m, refs)) return kept->get(".id");

    std::string ids;
    auto add = [&](const std::string& id) {
        if (!ids.empty()) ids += ',';
        ids += id;
    };
    size_t start = 0;
    while (start <= refs.size()) {
        size_t end = refs.find_first_of(",;", start);
        if (end == std::string::npos) end = refs.size();
        std::string piece = trimSpace(std::string_view(refs).substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        if (size_t dash = piece.find('-'); dash != std::string::npos && piece[0] != '*') {
            int64_t a, b;
            if (wholeNumber(piece.substr(0, dash), a) && wholeNumber(piece.substr(dash + 1), b)) {
                const auto& rows = numbered();
                const int64_t len = static_cast<int64_t>(rows.size());
                for (int64_t i = std::max<int64_t>(a, 0); i <= b && i < len; i++) add(rows[i]);
                continue;
            }
        }
        if (int64_t n; wholeNumber(piece, n)) {
            const auto& rows = numbered();
            if (n < 0 || n >= static_cast<int64_t>(rows.size())) return trap("no such item");
            add(rows[n]);
            continue;
        }
        ItemP it = r.findRef(m, piece);
        if (!it) return trap("no such item");
        add(it->get(".id"));
    }
    return ids;
}

namespace {

// Parentheses nest no deeper than this: a clause that needs more is refused rather than
// costing deep recursion when it is matched or dropped.
constexpr size_t kMaxWhereDepth = 64;

// The parentheses a word carries around its own condition, as written: the word begins
// with lead characters that are "(" and "!" (up to its last "(" there), and ends with closes
// characters ")" that no "(" of the word itself opened. A pattern such as name~(a|b) keeps
// its parentheses, and so does a quoted value.
struct Framing {
    size_t lead = 0;
    size_t closes = 0;
};

Framing framing(const std::string& raw) {
    Framing f;
    for (size_t k = 0; k < raw.size() && (raw[k] == '(' || raw[k] == '!'); k++)
        if (raw[k] == '(') f.lead = k + 1;
    int64_t balance = 0;
    bool quoted = false;
    for (size_t k = f.lead; k < raw.size(); k++) {
        const char c = raw[k];
        if (c == '"')
            quoted = !quoted;
        else if (quoted && c == '\\')
            k++;
        else if (!quoted)
            balance += (c == '(') - (c == ')');
    }
    size_t trailing = 0;
    while (trailing < raw.size() - f.lead && raw[raw.size() - 1 - trailing] == ')') trailing++;
    f.closes = balance < 0 ? std::min(trailing, static_cast<size_t>(-balance)) : 0;
    return f;
}

const char* const kOps[] = {"!=", "~", ">=", "<=", "=", ">", "<"};

// One condition from a word without its parentheses.
cond condition(const std::string& text) {
    cond c;
    c.op = "bool";
    c.field = text;
    for (const char* op : kOps) {
        size_t at = text.find(op);
        if (at == std::string::npos || at == 0) continue;
        c.field = text.substr(0, at);
        c.op = op;
        c.val = text.substr(at + std::char_traits<char>::length(op));
        size_t a = c.val.find_first_not_of('"');
        c.val = a == std::string::npos ? std::string()
                                       : c.val.substr(a, c.val.find_last_not_of('"') - a + 1);
        break;
    }
    return c;
}

bool isOperator(const std::string& text) {
    return std::any_of(std::begin(kOps), std::end(kOps),
                       [&](const char* op) { return text == op; });
}

Trap at(const tok& w, const std::string& what) {
    return trap("%s (line 1 column %d)", what.c_str(), w.pos + 1);
}

// A clause being read: the one at the top level, or one opened by "(" with the negation
// that stood before it.
struct Level {
    WhereClause groups = WhereClause(1);
    bool neg = false;       // the pending mark of "!" and "not"
    bool groupNeg = false;  // the mark that stood before the "(" that opened this level
    const tok* opened = nullptr;
    // What a word here may be: a condition is expected at the start and after "and", "or"
    // and a negation; after a condition, a further one joins it as with "and".
    bool expect = true;
    const tok* last = nullptr;    // the word that left it expecting a condition
    const tok* joined = nullptr;  // the first condition that followed another without "and"
    const tok* orWord = nullptr;  // the first "or" here
};

// Reads the words of a where clause into groups of conditions, refusing what it cannot read:
// a clause the script language would read otherwise must not select other rows here.
class WhereReader {
  public:
    Err read(const std::vector<tok>& words, WhereClause& out) {
        levels_.assign(1, Level());
        for (const tok& w : words)
            if (Err e = word(w)) return e;
        if (levels_.size() > 1) return at(*levels_.back().opened, "missing )");
        if (Err e = ended(levels_.back())) return e;
        out = std::move(levels_.back().groups);
        return std::nullopt;
    }

  private:
    std::vector<Level> levels_;

    // A new condition, group or negation begins at w.
    Err starts(const tok& w) {
        Level& l = levels_.back();
        if (!l.expect) {
            if (l.orWord) return at(w, "expected and or or before " + w.s);
            if (!l.joined) l.joined = &w;
        }
        l.expect = true;
        l.last = &w;
        return std::nullopt;
    }

    // The level's words are over: it must not end waiting for a condition.
    static Err ended(const Level& l) {
        if (!l.expect || !l.last) return std::nullopt;
        return at(*l.last, "expected condition after " + l.last->s);
    }

    Err open(const tok& w) {
        if (Err e = starts(w)) return e;
        if (levels_.size() > kMaxWhereDepth) return at(w, "too deep nesting");
        Level inner;
        inner.groupNeg = levels_.back().neg;
        inner.opened = &w;
        inner.last = &w;
        levels_.back().neg = false;
        levels_.push_back(std::move(inner));
        return std::nullopt;
    }

    Err close(const tok& w) {
        Level& inner = levels_.back();
        if (inner.expect) return at(w, "expected condition before )");
        cond c;
        c.op = "group";
        c.neg = inner.groupNeg;
        c.pos = inner.opened->pos;
        c.group = std::move(inner.groups);
        levels_.pop_back();
        Level& outer = levels_.back();
        outer.groups.back().push_back(std::move(c));
        outer.expect = false;
        return std::nullopt;
    }

    Err negate(const tok& w) {
        if (Err e = starts(w)) return e;
        levels_.back().neg = !levels_.back().neg;
        return std::nullopt;
    }

    Err word(const tok& w) {
        const Framing f = framing(w.raw);
        for (size_t k = 0; k < f.lead; k++)
            if (Err e = w.raw[k] == '!' ? negate(w) : open(w)) return e;
        // A ")" that closes no group is the word's own, as it is without parentheses. The
        // framing was read off the word as written: the bounds keep it within the unquoted
        // text, whatever the escapes did to its length.
        const size_t closes = std::min(f.closes, levels_.size() - 1);
        const size_t lead = std::min(f.lead, w.s.size());
        std::string text =
            w.s.substr(lead, w.s.size() - lead - std::min(closes, w.s.size() - lead));
        if (!text.empty() || (f.lead == 0 && closes == 0))
            if (Err e = words(w, std::move(text))) return e;
        for (size_t k = 0; k < closes; k++)
            if (Err e = close(w)) return e;
        return std::nullopt;
    }

    // One word, its parentheses taken off.
    Err words(const tok& w, std::string text) {
        Level& l = levels_.back();
        if (!w.quote && (text == "!" || text == "not")) return negate(w);
        const bool andWord = text == "&&" || text == "and";
        if (!w.quote && (andWord || text == "or" || text == "||")) {
            if (l.expect) return at(w, "expected condition before " + text);
            l.expect = true;
            l.last = &w;
            if (!andWord) {
                if (l.joined) return at(*l.joined, "expected and or or before " + l.joined->s);
                if (!l.orWord) l.orWord = &w;
                l.groups.emplace_back();
            }
            return std::nullopt;
        }
        if (!w.quote && text == "in")
            return at(w, "operator in is not supported by the simulator's import");
        if (!w.quote && isOperator(text)) return at(w, "expected property name before " + text);
        if (Err e = starts(w)) return e;
        while (!w.quote && !text.empty() && text[0] == '!') {
            text.erase(0, 1);
            l.neg = !l.neg;
        }
        cond c = condition(text);
        c.neg = l.neg;
        c.pos = w.pos;
        c.quoted = w.quote || w.valQ;
        l.neg = false;
        l.expect = false;
        l.groups.back().push_back(std::move(c));
        return std::nullopt;
    }
};

}  // namespace

Err parseWhere(const std::vector<tok>& words, WhereClause& out) {
    return WhereReader().read(words, out);
}

bool matchWhere(const WhereClause& groups, const Item& it) {
    if (groups.empty()) return true;
    for (const auto& group : groups) {
        bool pass = true;
        for (const cond& c : group)
            if (holds(c, it) == c.neg) {
                pass = false;
                break;
            }
        if (pass) return true;
    }
    return false;
}

Err CLI::readWhere(const Menu& m, const std::vector<tok>& words, WhereClause& clause) {
    if (Err e = parseWhere(words, clause)) return e;
    return settle(m, clause);
}

Err CLI::settle(const Menu& m, WhereClause& clause) {
    for (auto& group : clause)
        for (cond& c : group) {
            if (c.op == "group") {
                if (Err e = settle(m, c.group)) return e;
                continue;
            }
            if (!m.hasProperty(c.field))
                return trap("unknown property %s (line 1 column %d)", c.field.c_str(), c.pos + 1);
            if (c.op == "bool") continue;
            // The value reads as an argument's does, variables and a bracketed command
            // included; a variable that was never set is refused rather than read as nothing.
            Out v = !c.quoted && c.val.size() >= 2 && c.val.front() == '[' && c.val.back() == ']'
                        ? nested(std::string_view(c.val).substr(1, c.val.size() - 2))
                        : expand(c.val, true, true);
            if (!v.ok()) return v.err;
            c.val = std::move(v.text);
            if (c.op == "~") c.re = compile(c.val);
        }
    return std::nullopt;
}

bool listingOption(const std::string& name) {
    static const std::set<std::string> more = {
        "compact", "verbose",  "hide-sensitive", "show-sensitive", "dry-run", "append",
        "from",    "proplist", ".proplist",      "interval",       "file"};
    return printFlags.count(name) || more.count(name);
}

Out CLI::scan(const Menu& m, const Args& args, const std::vector<tok>& where, bool countOnly,
              const Emit& keep) {
    WhereClause clause;
    if (Err e = readWhere(m, where, clause)) return *e;
    Args engineArgs;
    if (auto f = args.find("from"); f != args.end()) engineArgs["from"] = f->second;
    if (countOnly) engineArgs["count-only"] = "yes";
    std::vector<std::string> query;
    for (const auto& [name, val] : args) {
        if (listingOption(name)) continue;
        // A word that names nothing the rows show would otherwise pass every row.
        if (!m.hasProperty(name)) return trap("unknown parameter %s", name.c_str());
        query.push_back("?" + name + "=" + val);
    }
    Ctx c = ctx();
    return r.Exec(m.Path + "/print", std::move(engineArgs), query, c, [&](const Item& it) {
        if (matchWhere(clause, it)) keep(it);
    });
}

Err CLI::collect(const Menu& m, const Args& args, const std::vector<tok>& where, Rows& rows) {
    bool first = true;
    Out res = scan(m, args, where, false, [&](const Item& it) {
        // The router lock is held while rows come, so the table's size may be read: room
        // for that many rows spares the copies of growing buffers, and what a narrow where
        // clause leaves unused is never written.
        if (first) {
            if (auto t = r.T.find(m.Store()); t != r.T.end())
                rows.reserve(t->second.Items.size(), it);
            first = false;
        }
        rows.add(it);
    });
    if (res.ok() && pred) rows.keepIf([&](size_t i) { return pred(rows.item(i)); });
    return res.err;
}

Err CLI::countRows(const Menu& m, const Args& args, const std::vector<tok>& where, size_t& n) {
    // The interpreter's filter may run commands itself, so it reads copies after the lock.
    if (pred) {
        Rows rows(m);
        if (Err e = collect(m, args, where, rows)) return e;
        n = rows.size();
        return std::nullopt;
    }
    n = 0;
    // Without a where clause the engine counts alone and no row is shown at all.
    Out res = scan(m, args, where, where.empty(), [&](const Item&) { n++; });
    if (res.ok() && where.empty()) {
        int64_t total = 0;
        if (wholeNumber(res.text, total)) n = static_cast<size_t>(total);
    }
    return res.err;
}

Out CLI::findIDs(const Menu& m, const Args& args, const std::vector<tok>& where) {
    Rows rows(m);
    if (Err e = collect(m, args, where, rows)) return *e;
    const Rows::Key id = rows.find(".id");
    std::string ids;
    for (size_t i = 0; i < rows.size(); i++) {
        if (!ids.empty()) ids += ',';
        ids += rows.get(i, id);
    }
    return ids;
}

}  // namespace nelvar
