// The console session: prompt, line entry, key waits and the context of its commands.
#include "cli/cli.h"

#include <mutex>

#include "core/router.h"
#include "core/text.h"
#include "core/values.h"

namespace nelvar {

ConsoleCommand monitorCommand;
ConsoleCommand pingCommand;
std::function<void(CLI&, const std::string&)> terminalRunner;

Ctx CLI::ctx() const {
    Ctx c = Ctx::forUser(user, via, addr);
    c.Interactive = interactive;
    c.Lenient = lenient;
    c.Internal = internal;
    c.Limit = limit;
    return c;
}

std::string CLI::paint(const char* colour, std::string_view text) const {
    if (!color) return std::string(text);
    std::string s(colour);
    s.append(text);
    s.append(colReset);
    return s;
}

std::string CLI::Prompt() {
    std::string identity;
    {
        std::lock_guard<std::mutex> l(r.mu);
        identity = r.single("/system/identity")->get("name");
    }
    std::string path = cwd;
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    for (auto& c : path)
        if (c == '/') c = ' ';
    if (!path.empty()) path.insert(0, "/");
    std::string who = paint(colBold, user + "@" + identity);
    if (path.empty()) return "[" + who + "] > ";
    return "[" + who + "] " + paint(colCyan, path) + "> ";
}

void CLI::RunLine(const std::string& line) {
    std::string t = trimSpace(line);
    if (t.empty()) return;
    if (t[0] == '#' && line.find('\n') == std::string::npos) return;
    if (terminalRunner) terminalRunner(*this, line);
}

unsigned char CLI::readKey() {
    wantKey.fetch_add(1);
    auto k = keys.pop(std::chrono::seconds(60));
    wantKey.fetch_sub(1);
    return k ? *k : static_cast<unsigned char>('n');
}

}  // namespace nelvar
