// The program's JSON text form, shared by the saved files and the JSON answers: standard
// escapes, with "<", ">", "&", U+2028 and U+2029 written as \u escapes so that the text is
// safe inside an HTML page; each byte that is not part of valid UTF-8 becomes \ufffd, so
// no value can make the output invalid. Members are written in the order given.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace nelvar {

// Appends s as a JSON string literal, quotes included. With html false, "<", ">" and "&"
// stand for themselves, for answers that are read as JSON and never placed in a page.
void appendJSONString(std::string& out, std::string_view s, bool html = true);
// True when s has only printable ASCII that needs no escape, so that appendJSONString would
// write it unchanged between the quotes.
bool plainJSON(std::string_view s);
std::string jsonString(std::string_view s);

// Appends a line break and depth times width blanks: the start of a member or element in
// the indented form.
void appendJSONIndent(std::string& out, int depth, int width);

// Encodes v. With indent < 0 the text is compact; otherwise a line break comes before every
// member and element, indent blanks per level, and members read "key": value. html as for
// appendJSONString.
std::string encodeJSON(const nlohmann::ordered_json& v, int indent = -1, bool html = true);

}  // namespace nelvar
