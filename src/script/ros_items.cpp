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

bool isListField(const Menu* m, const std::string& name) {
    static const std::set<std::string> listFields = {"policy", "servers", "dynamic-servers",
                                                     "allowed-address"};
    return listFields.count(name) || (name == "address" && m && m->Path == "/ip/service");
}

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
    for (auto it = scriptTools.lower_bound(prefix);
         it != scriptTools.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        if (it->first.find('/', prefix.size()) == std::string::npos)
            words.push_back(it->first.substr(prefix.size()));
    return uniqSorted(std::move(words));
}

}  // namespace

Value typedProp(const Menu* m, const std::string& name, const std::string& text) {
    if (name == ".id") return Value::id(text);
    if (isListField(m, name)) {
        ArrP a = newArr();
        if (!text.empty())
            for (const auto& part : splitAt(text, ','))
                a->List.push_back(typeWord(trimSpace(part)));
        return Value::array(std::move(a));
    }
    const Field* f = m ? m->field(name) : nullptr;
    const std::string kind = f ? f->Kind : "str";
    int64_t n = 0;
    if (kind == "str") {
        if (text == "true" || text == "false") return Value::boolean(text == "true");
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
        return Value::boolean(normBool(text, b) && b == "true");
    }
    return Value::str(text);
}

ArrP itemArray(const Menu* m, const Item& it, const std::set<std::string>* names) {
    ArrP a = newArr();
    for (const auto& [k, v] : it) {
        if (!k.empty() && k[0] == '_') continue;
        if (names && k != ".id" && !names->count(k)) continue;
        a->Map[k] = typedProp(m, k, v);
    }
    return a;
}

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

Interp::Match Interp::matches(const Menu& m, const Item& it, const std::vector<filter>& filters,
                              const Expr* where, Scope& sc) {
    for (const filter& f : filters) {
        const bool known = it.has(f.key) || m.field(f.key) || f.key == ".id";
        if (!known) return {};
        const std::string& text = it.get(f.key);
        if (f.op == "~") {
            RE2 re(f.val.String(), RE2::Quiet);
            if (!re.ok() || !RE2::PartialMatch(text, re)) return {};
            continue;
        }
        if (!valEqual(typedProp(&m, f.key, text), f.val) && text != f.raw) return {};
    }
    if (!where) return {true, std::nullopt};
    itemCtx ic{&m, &it};
    const itemCtx* saved = item;
    item = &ic;
    Res v = eval(*where, sc);
    item = saved;
    if (!v.ok()) return {false, std::move(v.err)};
    return {truthy(v.v), std::nullopt};
}

Err Interp::rows(const Menu& m, std::vector<Item>& out, const std::string& from) {
    Ctx ctx = c.ctx();
    Args args;
    if (!from.empty()) args["from"] = from;
    Out res = r.Exec(m.Path + "/print", std::move(args), {}, ctx,
                     [&out](const Item& it) { out.push_back(it); });
    return res.err;
}

Interp::Resolved Interp::resolve(const std::string& start,
                                 const std::vector<std::string>& words) const {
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
                size_t cut = path.rfind('/');
                path = cut == std::string::npos ? std::string() : path.substr(0, cut);
                continue;
            }
            if (cmdPrefixes.count(join(comp))) {
                path = join(comp);
                continue;
            }
            auto verbs = commandWords(path);
            if (comp == "getall" || comp == "listen" ||
                std::binary_search(verbs.begin(), verbs.end(), comp)) {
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
    return {path, {}, words.size(), std::nullopt};
}

}  // namespace nelvar
