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

// Each command gets a new done signal of its own, linked to the stop signals of this console, so
// ending one command's signal does not touch the next command.
Ctx CLI::ctx() const {
    Ctx c = Ctx::as(who, via, addr);
    c.Read = read;
    c.Interactive = interactive;
    c.Lenient = lenient;
    c.Internal = internal;
    c.Secrets = secrets;
    c.done = std::make_shared<Done>();
    stopWith(c.done);
    return c;
}

void CLI::stopWith(const DoneP& done) const {
    r.quit->link(done);
    if (parent) parent->link(done);
    // The lock is needed because newLine may replace lineStop_ from another thread.
    std::lock_guard<std::mutex> l(lineMu_);
    lineStop_->link(done);
}

void CLI::interruptLine() {
    DoneP stop;
    {
        // The flag is set and the signal picked under one lock, so newLine cannot slip in between
        // and have its fresh line half interrupted. The copy keeps the signal alive for the close
        // after the lock is released.
        std::lock_guard<std::mutex> l(lineMu_);
        interrupt.store(true);
        stop = lineStop_;
    }
    stop->close();
}

void CLI::endConsole() {
    {
        std::lock_guard<std::mutex> l(lineMu_);
        // Set before the interrupt: in the reverse order a line could start between the two steps
        // and nothing would stop it.
        ended_ = true;
    }
    interruptLine();
}

bool CLI::newLine() {
    std::lock_guard<std::mutex> l(lineMu_);
    if (ended_) return false;
    interrupt.store(false);
    // A signal closed by an earlier Ctrl-C would stop the new line's commands at once, so it is
    // replaced.
    if (lineStop_->closed()) lineStop_ = std::make_shared<Done>();
    return true;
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
    // At "/ip/address" the uncoloured prompt reads "[admin@MikroTik] /ip address> ", and at the
    // root "[admin@MikroTik] > ".
    std::string path = cwd;
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    for (auto& c : path)
        if (c == '/') c = ' ';
    if (!path.empty()) path.insert(0, "/");
    std::string at = paint(colBold, showControls(who.User + "@" + identity));
    if (path.empty()) return "[" + at + "] > ";
    return "[" + at + "] " + paint(colCyan, path) + "> ";
}

void CLI::RunLine(const std::string& line) {
    std::string t = trimSpace(line);
    if (t.empty()) return;
    // Only a single line is dropped as a comment; a block that begins with one may hold commands
    // on its later lines.
    if (t[0] == '#' && line.find('\n') == std::string::npos) return;
    if (terminalRunner) terminalRunner(*this, line);
}

unsigned char CLI::readKey() {
    // Counts the waiting readers, so that other threads can see that a key is wanted.
    wantKey.fetch_add(1);
    auto k = keys.pop(std::chrono::seconds(60));
    wantKey.fetch_sub(1);
    return k ? *k : static_cast<unsigned char>('n');
}

}  // namespace nelvar
