// Files built into the program: the browser console and the default hotspot pages.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace nelvar {

struct EmbeddedFile {
    const char* name;
    const char* begin;
    const char* end;
};

// Ends with an entry whose name is null.
extern const EmbeddedFile embeddedFiles[];

// The contents of an embedded file, or nothing when there is none of that name.
bool embedded(std::string_view name, std::string_view& out);
// The names under a prefix ("hotspot/"), in table order.
std::vector<std::string_view> embeddedUnder(std::string_view prefix);

// The default hotspot page set: each file's name without its folder and its contents, in
// name order.
std::vector<std::pair<std::string_view, std::string_view>> defaultHotspotPages();

}  // namespace nelvar
