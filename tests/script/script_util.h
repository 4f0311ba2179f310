// Test helpers for the script parser and evaluator: a compact text form of parse trees, and
// an evaluator whose variables live in a map.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "script/ros_eval.h"
#include "script/ros_parse.h"

namespace nelvar::testing {

inline std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string dumpBlock(const Block& b);

// Literal texts quoted, nothing as (), words as w'..' (W'..' inside a where clause),
// operators in prefix form.
inline std::string dumpExpr(const Expr& e) {
    auto list = [](const char* head, const std::vector<ExprP>& parts) {
        std::string out = std::string(head) + "(";
        for (size_t i = 0; i < parts.size(); i++) out += (i ? " " : "") + dumpExpr(*parts[i]);
        return out + ")";
    };
    switch (e.kind) {
        case EK::Lit: {
            const Value& v = e.as<ELit>().V;
            return v.K == VK::Nothing ? "()" : quoted(v.S);
        }
        case EK::Str:
            return list("str", e.as<EStr>().Parts);
        case EK::Cat:
            return list("cat", e.as<ECat>().Parts);
        case EK::Var:
            return "$" + e.as<EVar>().Name;
        case EK::Cmd:
            return "[" + dumpBlock(*e.as<ECmd>().B) + "]";
        case EK::Brace:
            return "{" + dumpBlock(*e.as<EBrace>().B) + "}";
        case EK::Un:
            return std::string("(") + e.as<EUn>().Op + " " + dumpExpr(*e.as<EUn>().X) + ")";
        case EK::Bin: {
            const auto& b = e.as<EBin>();
            return std::string("(") + opText(b.Op) + " " + dumpExpr(*b.L) + " " + dumpExpr(*b.R) +
                   ")";
        }
        case EK::Word: {
            const auto& w = e.as<EWord>();
            return std::string(w.Where ? "W'" : "w'") + w.S + "'";
        }
    }
    return "?";
}

// Statements joined by " ; ", each as its arguments joined by blanks; bare words plain,
// named arguments as key=expr, a where clause as where:expr.
inline std::string dumpBlock(const Block& b) {
    std::string out;
    for (size_t i = 0; i < b.Stmts.size(); i++) {
        const Stmt& s = b.Stmts[i];
        if (i) out += " ; ";
        if (s.B) {
            out += "{" + dumpBlock(*s.B) + "}";
            continue;
        }
        for (size_t k = 0; k < s.Args.size(); k++) {
            const Arg& a = s.Args[k];
            if (k) out += " ";
            if (a.named())
                out += a.Key + a.Op + dumpExpr(*a.Val);
            else if (a.Val)
                out += dumpExpr(*a.Val);
            else
                out += a.Bare;
        }
        if (s.Where) out += " where:" + dumpExpr(*s.Where);
    }
    return out;
}

// Variables from a map; a command substitution yields the value of its last statement's
// last argument, enough to see that brackets evaluate where the parser put them.
class MapEval : public ExprEval {
  public:
    std::map<std::string, Value> vars;

  protected:
    Res variable(const EVar& v) override {
        auto it = vars.find(v.Name);
        return it == vars.end() ? Value::nothing() : it->second;
    }
    Res command(const ECmd& c) override {
        Value last = Value::nothing();
        for (const auto& s : c.B->Stmts) {
            if (s.Args.empty()) continue;
            Res r = argValue(s.Args.back());
            if (!r.ok()) return r;
            last = r.v;
        }
        return last;
    }
};

}  // namespace nelvar::testing
