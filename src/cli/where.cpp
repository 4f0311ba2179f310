// Item numbers of the last print, and the console's where clauses over the shown items.
#include <re2/re2.h>

#include <mutex>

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

// Parentheses nest no deeper than this; further ones group nothing, so that a line of
// thousands of them costs no deep recursion when the clause is matched or dropped.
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

// One condition from a word without its parentheses.
cond condition(const std::string& text) {
    static const char* const ops[] = {"!=", "~", ">=", "<=", "=", ">", "<"};
    cond c;
    c.op = "bool";
    c.field = text;
    for (const char* op : ops) {
        size_t at = text.find(op);
        if (at == std::string::npos || at == 0) continue;
        c.field = text.substr(0, at);
        c.op = op;
        c.val = text.substr(at + std::char_traits<char>::length(op));
        size_t a = c.val.find_first_not_of('"');
        c.val = a == std::string::npos ? std::string()
                                       : c.val.substr(a, c.val.find_last_not_of('"') - a + 1);
        if (c.op == "~") c.re = compile(c.val);
        break;
    }
    return c;
}

// A clause being read: the one at the top level, or one opened by "(" with the negation
// that stood before it.
struct Level {
    WhereClause groups = WhereClause(1);
    bool neg = false;  // the pending mark of "!" and "not"
    bool groupNeg = false;
};

// One word, its parentheses taken off, read into the clause at its level.
void readWord(Level& at, const tok& w, std::string text) {
    if (!w.quote && (text == "!" || text == "not")) {
        at.neg = true;
        return;
    }
    if (!w.quote && (text == "&&" || text == "and")) return;
    if (!w.quote && (text == "or" || text == "||")) {
        at.groups.emplace_back();
        return;
    }
    if (!w.quote && !text.empty() && text[0] == '!') {
        text.erase(0, 1);
        at.neg = !at.neg;
    }
    cond c = condition(text);
    c.neg = at.neg;
    at.neg = false;
    at.groups.back().push_back(std::move(c));
}

}  // namespace

WhereClause parseWhere(const std::vector<tok>& words) {
    std::vector<Level> levels(1);
    size_t flat = 0;  // parentheses opened beyond kMaxWhereDepth, which group nothing
    auto open = [&] {
        Level& at = levels.back();
        if (levels.size() > kMaxWhereDepth) {
            flat++;
            return;
        }
        Level inner;
        inner.groupNeg = at.neg;
        at.neg = false;
        levels.push_back(std::move(inner));
    };
    auto close = [&] {
        if (flat) {
            flat--;
            return;
        }
        cond c;
        c.op = "group";
        c.neg = levels.back().groupNeg;
        c.group = std::move(levels.back().groups);
        levels.pop_back();
        levels.back().groups.back().push_back(std::move(c));
    };
    for (const tok& w : words) {
        Framing f = framing(w.raw);
        for (size_t k = 0; k < f.lead; k++) {
            if (w.raw[k] == '!')
                levels.back().neg = !levels.back().neg;
            else
                open();
        }
        // A ")" that closes no group is the word's own, as it is without parentheses. The
        // framing was read off the word as written: the bounds keep it within the unquoted
        // text, whatever the escapes did to its length.
        const size_t closes = std::min(f.closes, levels.size() - 1 + flat);
        const size_t lead = std::min(f.lead, w.s.size());
        std::string text =
            w.s.substr(lead, w.s.size() - lead - std::min(closes, w.s.size() - lead));
        if (!text.empty() || (f.lead == 0 && closes == 0)) readWord(levels.back(), w, text);
        for (size_t k = 0; k < closes; k++) close();
    }
    while (levels.size() > 1 || flat) close();
    return std::move(levels.back().groups);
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

Out CLI::scan(const Menu& m, const Args& args, const std::vector<tok>& where, bool countOnly,
              const Emit& keep) {
    const WhereClause clause = parseWhere(where);
    Args engineArgs;
    if (auto f = args.find("from"); f != args.end()) engineArgs["from"] = f->second;
    if (countOnly) engineArgs["count-only"] = "yes";
    std::vector<std::string> query;
    for (const auto& [name, val] : args) {
        if (printFlags.count(name) || name == "from" || name == "proplist" || name == "interval" ||
            name == "file" || !m.field(name))
            continue;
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
