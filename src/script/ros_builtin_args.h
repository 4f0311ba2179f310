// The arguments of one built-in ":" command as every built-in reads them: positional and
// named, by value, by name and as code. Private to the built-ins.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "script/ros_interp.h"

namespace nelvar {

struct BArgs {
    BArgs(Interp& interp, Scope& scope, const Stmt& stmt) : in(interp), sc(scope), s(stmt) {
        for (size_t i = 1; i < s.Args.size(); i++) {
            const Arg& a = s.Args[i];
            if (a.named())
                named.emplace_back(a.Key, &a);
            else
                pos.push_back(&a);
        }
    }

    Interp& in;
    Scope& sc;
    const Stmt& s;
    std::vector<const Arg*> pos;
    std::vector<std::pair<std::string_view, const Arg*>> named;

    const Arg* P(size_t i) const { return i < pos.size() ? pos[i] : nullptr; }
    // The last argument of that name: a later one replaces an earlier one.
    const Arg* N(std::string_view key) const {
        for (auto it = named.rbegin(); it != named.rend(); ++it)
            if (it->first == key) return it->second;
        return nullptr;
    }

    Res value(const Arg* a) const {
        if (!a) return Value::nothing();
        return in.argValue(*a, sc);
    }
    // A failed evaluation gives nil.
    Value valueOrNil(const Arg* a) const {
        Res v = value(a);
        return v.ok() ? std::move(v.v) : Value();
    }
    // A variable name or keyword, read without evaluating.
    static std::string nameOf(const Arg* a) {
        if (!a) return {};
        if (!a->Val) return a->Bare;
        if (a->Val->kind == EK::Lit) return a->Val->as<ELit>().V.String();
        if (a->Val->kind == EK::Var) return a->Val->as<EVar>().Name;
        return {};
    }
    Interp::CodeRes code(const Arg* a) const {
        if (!a || !a->Val) return {};
        return in.codeOf(a->Val.get(), sc);
    }
};

using Builtin = Res (*)(BArgs&);

// The built-ins of each group, by name with the colon.
void addVarBuiltins(std::vector<std::pair<std::string_view, Builtin>>& out);
void addDataBuiltins(std::vector<std::pair<std::string_view, Builtin>>& out);

}  // namespace nelvar
