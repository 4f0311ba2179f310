/*
 * Answers lookups in the built-in file table by walking it from the front until the entry with a
 * null name. Names and contents come back as views of the table's own memory, so no bytes are
 * copied.
 */
#include "core/embedded.h"

#include <algorithm>

namespace nelvar {

bool embedded(std::string_view name, std::string_view& out) {
    for (const EmbeddedFile* f = embeddedFiles; f->name; f++) {
        if (name == f->name) {
            out = std::string_view(f->begin, static_cast<size_t>(f->end - f->begin));
            return true;
        }
    }
    // Without a match, out keeps whatever the caller had in it.
    return false;
}

std::vector<std::string_view> embeddedUnder(std::string_view prefix) {
    std::vector<std::string_view> out;
    for (const EmbeddedFile* f = embeddedFiles; f->name; f++) {
        std::string_view n(f->name);
        if (n.substr(0, prefix.size()) == prefix) out.push_back(n);
    }
    return out;
}

std::vector<std::pair<std::string_view, std::string_view>> defaultHotspotPages() {
    constexpr std::string_view folder = "hotspot/";
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const EmbeddedFile* f = embeddedFiles; f->name; f++) {
        std::string_view n(f->name);
        if (n.substr(0, folder.size()) == folder)
            out.emplace_back(n.substr(folder.size()),
                             std::string_view(f->begin, static_cast<size_t>(f->end - f->begin)));
    }
    // Pairs compare by name first, so the pages end up in name order whatever order the table has.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace nelvar
