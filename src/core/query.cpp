// API query words and the comparison of values that they and the where clauses share.
#include <vector>

#include "core/engine.h"
#include "core/values.h"

namespace nelvar {

namespace {

// The aliases work one way: value "yes" accepts a stored "true", but value "true" does not accept
// a stored "yes".
bool equalsValue(const std::string& have, const std::string& value) {
    if (have == value) return true;
    if (value == "no") return have == "false";
    if (value == "yes") return have == "true";
    return false;
}

}  // namespace

bool queryEquals(const Item& it, const std::string& name, const std::string& value) {
    return equalsValue(it.get(name), value);
}

// Both sides must parse for a numeric or duration comparison; otherwise it falls through to byte
// order. So "9" sorts before "10" as numbers, though as text it would sort after.
int cmpVals(const std::string& a, const std::string& b) {
    double x, y;
    if (parseDecimal(a, x) && parseDecimal(b, y)) return x < y ? -1 : x > y ? 1 : 0;
    // Only the left side is checked for a unit letter, which spares plain text the duration
    // parsing.
    if (a.find_first_of("smhdw") != std::string::npos) {
        int64_t p, q;
        if (parseDur(a, p) && parseDur(b, q)) return p < q ? -1 : p > q ? 1 : 0;
    }
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Query::Query(const std::vector<std::string>& words) {
    ops_.reserve(words.size());
    for (std::string_view w : words) {
        // At most one "?" and then one "=" are dropped, so "?=name=x", "?name=x" and "name=x" all
        // give the same test.
        if (!w.empty() && w.front() == '?') w.remove_prefix(1);
        if (!w.empty() && w.front() == '=') w.remove_prefix(1);
        Op op{Op::Has, {}, {}, false};
        auto split = [&](std::string_view rest) {
            // The first "=" splits, so "a=b=c" tests a against "b=c".
            size_t eq = rest.find('=');
            op.name = std::string(rest.substr(0, eq));
            op.hasValue = eq != std::string_view::npos;
            if (op.hasValue) op.value = std::string(rest.substr(eq + 1));
        };
        if (!w.empty() && w.front() == '#') {
            op.kind = Op::Ops;
            op.value = std::string(w.substr(1));
        } else if (!w.empty() && w.front() == '-') {
            op.kind = Op::Absent;
            op.name = std::string(w.substr(1));
        } else if (!w.empty() && (w.front() == '>' || w.front() == '<')) {
            op.kind = w.front() == '>' ? Op::Greater : Op::Less;
            split(w.substr(1));
        } else {
            split(w);
            // A bare "name" asks only for presence, while "name=" compares with an empty value.
            op.kind = op.hasValue ? Op::Equal : Op::Has;
        }
        ops_.push_back(std::move(op));
    }
}

bool Query::match(const Item& it) const {
    return match([&it](const std::string& name) -> const std::string* {
        auto v = it.find(name);
        return v == it.end() ? nullptr : &v->second;
    });
}

bool Query::match(const Lookup& find) const {
    if (ops_.empty()) return true;
    static const std::string none;
    // A stack of results: tests push one, and the operators work on those pushed by earlier words,
    // so word order matters.
    std::vector<bool> st;
    st.reserve(ops_.size() + 4);
    for (const Op& op : ops_) {
        switch (op.kind) {
            case Op::Ops:
                for (char c : op.value) {
                    if (c == '!') {
                        if (!st.empty()) st.back() = !st.back();
                    } else if (c == '&' || c == '|') {
                        // An operator short of operands is skipped and leaves the stack as it was.
                        if (st.size() < 2) continue;
                        bool b = st.back();
                        st.pop_back();
                        st.back() = c == '&' ? (st.back() && b) : (st.back() || b);
                    } else if (c == '.') {
                        if (!st.empty()) st.push_back(st.back());
                    } else if (c >= '0' && c <= '9') {
                        size_t d = static_cast<size_t>(c - '0');
                        // Digits count from the bottom: with three results, 0 copies the oldest
                        // and 3 does nothing.
                        if (st.size() > d) st.push_back(st[d]);
                    }
                }
                break;
            case Op::Absent:
                st.push_back(!find(op.name));
                break;
            case Op::Greater:
            case Op::Less: {
                const std::string* v = find(op.name);
                // A missing property, or a word without "=", fails both orderings.
                bool ok = v && op.hasValue;
                if (ok) {
                    int c = cmpVals(*v, op.value);
                    ok = op.kind == Op::Greater ? c > 0 : c < 0;
                }
                st.push_back(ok);
                break;
            }
            case Op::Has:
                st.push_back(find(op.name) != nullptr);
                break;
            case Op::Equal: {
                const std::string* v = find(op.name);
                // A missing property compares as empty text, so "name=" accepts it although "name"
                // does not.
                st.push_back(equalsValue(v ? *v : none, op.value));
                break;
            }
        }
    }
    // Results left uncombined must all be true, so plain tests in a row act as an "and"; an empty
    // stack matches.
    for (bool b : st)
        if (!b) return false;
    return true;
}

bool evalQuery(const std::vector<std::string>& words, const Item& it) {
    return Query(words).match(it);
}

}  // namespace nelvar
