// The hotspot page language: $(name) tags replaced by page variables, and $(if ...),
// $(elif ...), $(else) and $(endif) keeping or dropping stretches of a page.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace nelvar {

using PageVars = std::map<std::string, std::string>;

// The page with its tags replaced; values are HTML-escaped, unknown names stay as written.
std::string renderTpl(std::string_view page, const PageVars& vars);
// One condition of if or elif, already trimmed: "name", "name==value" or "name!=value".
bool evalTplCond(std::string_view cond, const PageVars& vars);
// Whether the page language knows a name (the variables a router defines, and the four
// control words).
bool knownPageVars(std::string_view name);

// Escapes the five characters that could end an attribute or start markup.
std::string htmlEscape(std::string_view s);

// One tag of a page: where it stands, its name and its trimmed argument.
struct TplTag {
    size_t start = 0, end = 0;  // end is one past the ")"
    std::string_view name, arg;
};
// The next tag at or after from; false when there is none.
bool nextTplTag(std::string_view page, size_t from, TplTag& tag);

}  // namespace nelvar
