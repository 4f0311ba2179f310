// JSON bodies from peers, read within bounds: a tree of a few megabytes of brackets would take
// gigabytes and overflow the stack wherever it is copied or printed.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nelvar {

// The deepest nesting of arrays and objects a body may have, and the most values it may hold.
constexpr int kBodyMaxDepth = 100;
constexpr size_t kBodyMaxValues = 100000;

// Whether the text stays within those bounds. A text that is no JSON at all counts as within
// them, so that the parser itself names its fault. Linear, and builds nothing.
bool jsonWithinBounds(std::string_view text);

// The body as JSON; discarded when it is no JSON or exceeds the bounds.
nlohmann::json parseBody(std::string_view text);
nlohmann::ordered_json parseOrderedBody(std::string_view text);

// The text of the member name of the body's top-level object (matched without regard to case
// unless exact, a later member winning), read without building the document, so that a session can
// be checked before a body is taken apart. Empty when absent or not a string; false (and empty)
// when the text is no JSON or exceeds the bounds.
bool bodyText(std::string_view text, std::string_view name, std::string& out, bool exact = false);

}  // namespace nelvar
