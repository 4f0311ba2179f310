/*
 * Expands a page in one left-to-right pass. renderTpl asks nextTplTag for each tag, copies the
 * text between tags while output is on, and keeps a stack of open if blocks to decide when it is;
 * evalTplCond judges their conditions against the same variables. Malformed input raises no error:
 * what does not parse as a tag stays text, and control words without an open if vanish. The name
 * and argument of a tag are views into the page, so the page must outlive them.
 */
#include "http/tpl.h"

#include <unordered_set>
#include <vector>

namespace nelvar {

namespace {

// Upper case does not count, so "$(IP)" is left in the page as text.
bool nameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The blanks of the tag's syntax: those a regular expression's \s means.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (blank(s.front()) || s.front() == '\v')) s.remove_prefix(1);
    while (!s.empty() && (blank(s.back()) || s.back() == '\v')) s.remove_suffix(1);
    return s;
}

// A missing name reads as empty, so conditions cannot tell an undefined variable from an empty
// one.
const std::string& valueOf(const PageVars& vars, std::string_view name) {
    static const std::string none;
    auto it = vars.find(std::string(name));
    return it == vars.end() ? none : it->second;
}

// One open if block.
struct frame {
    bool parent;  // output was on where the if stood
    bool taken;   // a branch of the block was chosen
};

}  // namespace

// Each input character is looked at once, so the "&" of an inserted entity is not escaped again,
// but "&amp;" already in the input becomes "&amp;amp;".
std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The argument ends at the first ")", quoted or not: "$(if a == b)" gives name "if" and argument
// "a == b". The tag is written only when the result is true.
bool nextTplTag(std::string_view page, size_t from, TplTag& tag) {
    for (size_t i = page.find("$(", from); i != std::string_view::npos;
         i = page.find("$(", i + 1)) {
        size_t j = i + 2;
        while (j < page.size() && nameChar(page[j])) j++;
        if (j == i + 2 || j >= page.size()) continue;
        size_t close;
        if (page[j] == ')') {
            close = j;
        } else if (blank(page[j])) {
            close = page.find(')', j + 1);
            // Every tag ends in ")": with none ahead, no later "$(" can start one, and looking
            // again from each of them would cost the rest of the page every time.
            if (close == std::string_view::npos) return false;
        } else {
            // The search resumes just past this "$", so in "$(a$(ip)" the inner "$(ip)" is still
            // found.
            continue;
        }
        tag.start = i;
        tag.end = close + 1;
        tag.name = page.substr(i + 2, j - i - 2);
        tag.arg = trim(page.substr(j, close - j));
        return true;
    }
    return false;
}

bool evalTplCond(std::string_view cond, const PageVars& vars) {
    size_t op = cond.find("==");
    // An operator at position 0 has no name before it and does not count.
    if (op == 0 || op == std::string_view::npos) {
        op = cond.find("!=");
        if (op == 0) op = std::string_view::npos;
    }
    // A bare name holds for any non-empty value, "0" and "no" included.
    if (op == std::string_view::npos) return !valueOf(vars, cond).empty();
    const bool equal = cond[op] == '=';
    std::string_view left = trim(cond.substr(0, op));
    std::string_view right = trim(cond.substr(op + 2));
    // Quotes go after the trim, so blanks inside them count; the two ends need not match.
    while (!right.empty() && (right.front() == '"' || right.front() == '\''))
        right.remove_prefix(1);
    while (!right.empty() && (right.back() == '"' || right.back() == '\'')) right.remove_suffix(1);
    return (valueOf(vars, left) == right) == equal;
}

std::string renderTpl(std::string_view page, const PageVars& vars) {
    std::string out;
    out.reserve(page.size());
    bool active = true;
    std::vector<frame> stack;
    // Start of the page text not yet copied or dropped.
    size_t mark = 0;
    TplTag t;
    for (size_t at = 0; nextTplTag(page, at, t); at = t.end) {
        const bool control =
            t.name == "if" || t.name == "elif" || t.name == "else" || t.name == "endif";
        auto var = control ? vars.end() : vars.find(std::string(t.name));
        // The mark stays put, so the tag's own text goes out or is dropped with the stretch around
        // it.
        if (!control && var == vars.end()) continue;  // an unknown name stays in the page
        if (active) out.append(page, mark, t.start - mark);
        mark = t.end;
        if (t.name == "if") {
            bool result = evalTplCond(t.arg, vars);
            // Pushed even where output is off, so that the inner endif closes this block and not
            // the outer one.
            stack.push_back({active, result});
            active = active && result;
        } else if (t.name == "elif") {
            if (stack.empty()) continue;
            active = false;
            if (!stack.back().taken) {
                bool result = evalTplCond(t.arg, vars);
                stack.back().taken = result;
                active = result && stack.back().parent;
            }
        } else if (t.name == "else") {
            if (stack.empty()) continue;
            active = stack.back().parent && !stack.back().taken;
            // Keeps any later elif or else of the same block off.
            stack.back().taken = true;
        } else if (t.name == "endif") {
            if (stack.empty()) continue;
            active = stack.back().parent;
            stack.pop_back();
        } else if (active) {
            // The scan goes on in the page, not in the value, so a "$(" inside a value is not
            // expanded.
            out += htmlEscape(var->second);
        }
    }
    // An if left open at the end still rules here: when its branch is off, the rest of the page is
    // dropped.
    if (active) out.append(page, mark);
    return out;
}

bool knownPageVars(std::string_view name) {
    static const std::unordered_set<std::string> known = [] {
        std::unordered_set<std::string> s;
        std::string words =
            "identity hostname server-name server-address link-login link-login-only "
            "link-logout link-status link-orig link-orig-esc link-redirect link-redirect-esc "
            "link-advert mac mac-esc ip username logged-in login-by trial error error-orig "
            "chap-id chap-challenge popup refresh-timeout refresh-timeout-secs interface-name "
            "host-ip uptime session-time-left session-time-left-secs bytes-in bytes-out "
            "bytes-in-nice bytes-out-nice packets-in packets-out remain-bytes-total "
            "remain-bytes-in remain-bytes-out blocked plain-passwd http-status session-id var "
            "if elif else endif";
        // Adds radius1 to radius20.
        for (int i = 1; i <= 20; i++) words += " radius" + std::to_string(i);
        words +=
            " trial-uptime trial-uptime-left limit-bytes-total limit-uptime domain ssl-login "
            "http-header var-name";
        size_t i = 0;
        while (i < words.size()) {
            size_t j = words.find(' ', i);
            if (j == std::string::npos) j = words.size();
            if (j > i) s.insert(words.substr(i, j - i));
            i = j + 1;
        }
        return s;
    }();
    return known.count(std::string(name)) > 0;
}

}  // namespace nelvar
