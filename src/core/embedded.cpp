#include "core/embedded.h"

namespace nelvar {

bool embedded(std::string_view name, std::string_view& out) {
    for (const EmbeddedFile* f = embeddedFiles; f->name; f++) {
        if (name == f->name) {
            out = std::string_view(f->begin, static_cast<size_t>(f->end - f->begin));
            return true;
        }
    }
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

}  // namespace nelvar
