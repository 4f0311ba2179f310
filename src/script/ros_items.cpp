// Item properties as typed values, row filters, and menu paths of command statements.
#include <re2/re2.h>

#include <algorithm>

#include "cli/cli.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/text.h"
#include "core/values.h"
#include "script/ros_interp.h"
#include "script/ros_time.h"

namespace nelvar {

namespace {

// A null menu still recognises the four fixed names; "address" counts as a list only in
// /ip/service, and elsewhere it takes the type its field declares.
bool isListField(const Menu* m, const std::string& name) {
    static const std::set<std::string> listFields = {"policy", "servers", "dynamic-servers",
                                                     "allowed-address"};
    return listFields.count(name) || (name == "address" && m && m->Path == "/ip/service");
}

// Tests the shape alone, four groups of one to three digits, and does not look at the range of a
// group. The static is built on the first call and shared from then on.
const RE2& reIPv4() {
    static const RE2 re("^[0-9]{1,3}(?:\\.[0-9]{1,3}){3}$");
    return re;
}
const RE2& rePrefix() {
    static const RE2 re("^[0-9]{1,3}(?:\\.[0-9]{1,3}){3}/[0-9]{1,2}$");
    return re;
}

// "^-?[0-9]+$" within 64 bits; leading zeros read as decimal.
bool decimal(const std::string& text, int64_t& out) {
    return !text.empty() && text[0] != '+' && wholeNumber(text, out);
}

// The console's command words of a path and the words of the tools that only scripts answer.
std::vector<std::string> commandWords(const std::string& path) {
    std::vector<std::string> words = CLI::commandsAt(path);
    const std::string prefix = path + "/";
    // Keys that share a prefix lie next to each other in sorted order, so the walk starts at the
    // first candidate and stops at the first key that differs. A key with a further slash belongs
    // to a deeper path and is left out.
    for (auto it = scriptTools.lower_bound(prefix);
         it != scriptTools.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        if (it->first.find('/', prefix.size()) == std::string::npos)
            words.push_back(it->first.substr(prefix.size()));
    // resolve searches this list by bisection, so it has to come back sorted.
    return uniqSorted(std::move(words));
}

}  // namespace

// The field's declared kind picks the parser, and text the parser refuses comes back as a plain
// string rather than an error. The exception is bool, which always yields a boolean.
Value typedProp(const Menu* m, const std::string& name, const std::string& text) {
    if (name == ".id") return Value::id(text);
    if (isListField(m, name)) {
        ArrP a = newArr();
        // Without this test an empty property could turn into a list holding one empty element
        // instead of an empty list.
        if (!text.empty())
            for (const auto& part : splitAt(text, ','))
                a->List.push_back(typeWord(trimSpace(part)));
        return Value::array(std::move(a));
    }
    const Field* f = m ? m->field(name) : nullptr;
    // With no menu, or a field the menu does not declare, the type is judged from the text itself,
    // as for a declared "str".
    const std::string kind = f ? f->Kind : "str";
    int64_t n = 0;
    if (kind == "str") {
        if (text == "true" || text == "false") return Value::boolean(text == "true");
        // Only texts of at most 17 characters become numbers here, so "007" gives 7 while a run of
        // 20 digits stays a string with every digit kept.
        if (text.size() < 18 && decimal(text, n)) return Value::num(n);
        return Value::str(text);
    }
    if (kind == "ip" && RE2::FullMatch(text, reIPv4())) return Value::ip(text);
    if (kind == "prefix" && RE2::FullMatch(text, rePrefix())) return Value::prefix(text);
    if (kind == "dur") {
        int64_t ns = 0;
        if (parseROSTime(text, ns) || parseDur(text, ns)) return Value::time(ns);
    }
    if ((kind == "int" || kind == "bytes") && (decimal(text, n) || parseBytes(text, n)))
        return Value::num(n);
    if (kind == "bool") {
        std::string b;
        // Text that normBool refuses gives false, not a string.
        return Value::boolean(normBool(text, b) && b == "true");
    }
    return Value::str(text);
}

// Holds only what the row itself stores: unlike prop, it fills in no defaults. Keys starting with
// an underscore are dropped, a null names set lets the rest through, and .id is kept even when
// names omits it.
ArrP itemArray(const Menu* m, const Item& it, const std::set<std::string>* names) {
    ArrP a = newArr();
    for (const auto& [k, v] : it) {
        if (!k.empty() && k[0] == '_') continue;
        if (names && k != ".id" && !names->count(k)) continue;
        a->Map[k] = typedProp(m, k, v);
    }
    return a;
}

// Reads from the row that matches has put in item. A value stored in the row wins, even an empty
// one; otherwise the field's default is typed the same way. The empty result means there is no
// row, the name is hidden, or neither row nor menu knows it.
Interp::Prop Interp::prop(const std::string& name) const {
    if (!item || !item->it || name.empty() || name[0] == '_') return {};
    const std::string* text = nullptr;
    if (auto it = item->it->find(name); it != item->it->end()) {
        text = &it->second;
    } else {
        const Field* f = item->m && name != ".id" ? item->m->field(name) : nullptr;
        if (!f) return {};
        text = &f->Def;
    }
    return {typedProp(item->m, name, *text), true};
}

// Walks the expression without evaluating it and returns the first reason it cannot serve as a row
// condition, or nothing. The condition flag says whether this part's own value is used as true or
// false; the same word or text may be fine as an operand and wrong as a condition.
std::optional<std::string> Interp::unreadable(const Menu& m, const Expr& e, Scope& sc,
                                              bool condition) {
    auto stray = [&](const Expr& x) -> std::optional<std::string> {
        if (x.kind != EK::Word) return std::nullopt;
        const auto& w = x.as<EWord>();
        if (!w.Where || w.V.K != VK::Str || m.hasProperty(w.S)) return std::nullopt;
        return "unknown property " + w.S;
    };
    switch (e.kind) {
        case EK::Word:
            return condition ? stray(e) : std::nullopt;
        case EK::Lit: {
            // A text or nothing tests itself, the same for every row: with a "!" before it,
            // a listing would pass them all.
            if (!condition) return std::nullopt;
            const Value& v = e.as<ELit>().V;
            if (v.K == VK::Nothing) return "expected condition in ()";
            if (v.K == VK::Str) return "expected condition instead of \"" + v.S + "\"";
            return std::nullopt;
        }
        case EK::Var: {
            const std::string& name = e.as<EVar>().Name;
            if (!lookup(sc, name)) return "unknown variable $" + name;
            return std::nullopt;
        }
        case EK::Str:
        case EK::Cat: {
            if (condition) return "expected condition instead of a text";
            const auto& parts = e.kind == EK::Str ? e.as<EStr>().Parts : e.as<ECat>().Parts;
            for (const auto& part : parts)
                if (auto why = unreadable(m, *part, sc, false)) return why;
            return std::nullopt;
        }
        case EK::Un: {
            const auto& u = e.as<EUn>();
            // Only "!" makes its operand a condition; under another unary operator the operand is
            // a plain value.
            return unreadable(m, *u.X, sc, u.Op == '!');
        }
        case EK::Bin: {
            const auto& b = e.as<EBin>();
            bool both = false;
            switch (b.Op) {
                case Op::And:
                case Op::AndAnd:
                case Op::Or:
                case Op::OrOr:
                    both = true;
                    break;
                case Op::Eq:
                case Op::Ne:
                case Op::Lt:
                case Op::Gt:
                case Op::Le:
                case Op::Ge:
                case Op::Match:
                case Op::In:
                    // A comparison passes both sides down as values, where a bare word is
                    // accepted, so the left word is checked here. With foo not a property, foo=bar
                    // reports foo, while bar on the right is left alone as text.
                    if (auto why = stray(*b.L)) return why;
                    break;
                default:
                    break;
            }
            if (auto why = unreadable(m, *b.L, sc, both)) return why;
            return unreadable(m, *b.R, sc, both);
        }
        default:
            // What runs in brackets or braces is code of its own, read when it runs.
            return std::nullopt;
    }
}

// The filters are joined by "and", and the first that fails ends the test before the where
// expression runs. An error while evaluating that expression is returned with a false match.
Interp::Match Interp::matches(const Menu& m, const Item& it, const std::vector<filter>& filters,
                              const Expr* where, Scope& sc) {
    for (const filter& f : filters) {
        const bool known = it.has(f.key) || m.field(f.key) || f.key == ".id";
        if (!known && f.op != "bool") return {};
        if (f.op == "bool") {
            // As the word reads in a where clause: the row's value, else the field's default.
            const Field* fd = m.field(f.key);
            const std::string& text = it.has(f.key) || !fd ? it.get(f.key) : fd->Def;
            // The row fails when its truth equals the negation flag: a true value fails a negated
            // test and passes a plain one.
            if (truthy(typedProp(&m, f.key, text)) == f.neg) return {};
            continue;
        }
        const std::string& text = it.get(f.key);
        if (f.op == "~") {
            RE2 re(f.val.String(), RE2::Quiet);
            // A pattern that does not compile matches no row, and one that does may match anywhere
            // in the text.
            if (!re.ok() || !RE2::PartialMatch(text, re)) return {};
            continue;
        }
        // Either form of equality is enough: the typed values agree, or the stored text is exactly
        // what was written.
        if (!valEqual(typedProp(&m, f.key, text), f.val) && text != f.raw) return {};
    }
    if (!where) return {true, std::nullopt};
    itemCtx ic{&m, &it};
    const itemCtx* saved = item;
    item = &ic;
    Res v = eval(*where, sc);
    // The context lives on this stack frame, so the previous pointer goes back before any return,
    // the error return included.
    item = saved;
    if (!v.ok()) return {false, std::move(v.err)};
    return {truthy(v.v), std::nullopt};
}

// Rows are copied and appended to out, which is not cleared first; after an error it may already
// hold some.
Err Interp::rows(const Menu& m, std::vector<Item>& out, const std::string& from) {
    Ctx ctx = c.ctx();
    Args args;
    if (!from.empty()) args["from"] = from;
    Out res = r.Exec(m.Path + "/print", std::move(args), {}, ctx,
                     [&out](const Item& it) { out.push_back(it); });
    return res.err;
}

// Follows the words from start and returns the path, the command and the index of the first word
// after it. If /ip/address is a menu with a print command, start "/ip" with address, print, detail
// gives "/ip/address", "print" and 2.
Interp::Resolved Interp::resolve(const std::string& start,
                                 const std::vector<std::string>& words) const {
    // The root is kept as an empty string, so joining "ip" gives "/ip" and not "//ip".
    std::string path = start == "/" ? std::string() : start;
    auto join = [&](const std::string& comp) { return path + "/" + comp; };
    for (size_t i = 0; i < words.size(); i++) {
        const std::string& w = words[i];
        std::vector<std::string> comps;
        if (w.find('/') == std::string::npos) {
            comps.push_back(w);
        } else {
            if (w[0] == '/') path.clear();
            size_t a = w.find_first_not_of('/');
            if (a != std::string::npos) {
                size_t b = w.find_last_not_of('/');
                comps = splitAt(w.substr(a, b - a + 1), '/');
            }
        }
        for (size_t k = 0; k < comps.size(); k++) {
            const std::string& comp = comps[k];
            if (comp.empty()) continue;
            if (comp == "..") {
                // From "/ip/address" this leads to "/ip", then to the root, and at the root it
                // stays there.
                size_t cut = path.rfind('/');
                path = cut == std::string::npos ? std::string() : path.substr(0, cut);
                continue;
            }
            // A full menu name is tried first, then a full command name, and abbreviations last,
            // so a shortened form cannot hide an exact one.
            if (cmdPrefixes.count(join(comp))) {
                path = join(comp);
                continue;
            }
            auto verbs = commandWords(path);
            if (comp == "getall" || comp == "listen" ||
                std::binary_search(verbs.begin(), verbs.end(), comp)) {
                // A command has to end its word: with print a command, "print/x" is a syntax
                // error.
                if (k + 1 != comps.size()) return {{}, {}, 0, ScriptError::error("syntax error")};
                return {path, comp, i + 1, std::nullopt};
            }
            std::string full = CLI::abbrev(path, comp, &verbs);
            if (full.empty()) return {{}, {}, 0, ScriptError::error("bad command name " + comp)};
            if (cmdPrefixes.count(join(full))) {
                path = join(full);
                continue;
            }
            return {path, full, i + 1, std::nullopt};
        }
    }
    // The words ran out without a command, so the result is a menu path with an empty command.
    return {path, {}, words.size(), std::nullopt};
}

}  // namespace nelvar
