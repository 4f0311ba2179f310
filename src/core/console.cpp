#include "core/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace nelvar {

namespace {

std::mutex& conMu() {
    static std::mutex m;
    return m;
}

void writeLine(std::string_view mark, std::string_view msg) {
    std::string line;
    line.reserve(mark.size() + msg.size() + 1);
    line.append(mark).append(msg).push_back('\n');
    conWrite(line);
}

}  // namespace

void conWrite(std::string_view text) {
    std::lock_guard<std::mutex> l(conMu());
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A pipe is block-buffered by default; whoever reads it wants each line as it happens.
    std::fflush(stdout);
}

void say(std::string_view msg) { writeLine("  - ", msg); }

void problem(std::string_view msg) { writeLine("  ! ", msg); }

}  // namespace nelvar
