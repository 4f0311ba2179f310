// What Tab, ? and F1 show: completion of the word before the cursor and help for the menu
// or command there. Both read the text before the cursor only.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "cli/cli.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/text.h"

namespace nelvar {

namespace {

const std::map<std::string, std::string> kCommandHelp = {
    {"add", "Create a new item"},
    {"comment", "Set comment for items"},
    {"disable", "Disable items"},
    {"enable", "Enable items"},
    {"export", "Print or save an export script"},
    {"find", "Find items by value"},
    {"get", "Gets value of item's property"},
    {"print", "Print values of item properties"},
    {"remove", "Remove item"},
    {"set", "Change item properties"},
    {"unset", "Unset item property"},
    {"edit", "Edit item property"},
    {"move", "Change order of items"},
    {"reset-counters", "Reset counters"},
    {"monitor-traffic", "Monitor traffic through interfaces"},
    {"monitor", "Monitor status"},
    {"reboot", "Reboot the router"},
    {"shutdown", "Shut down the router"},
    {"ping", "Send ICMP Echo packets"},
    {"login", "Log a host in"},
    {"logout", "Log a host out"},
    {"run", "Run script"},
    {"make-static", "Make a dynamic lease static"},
    {"quit", "Quit console"},
    {"password", "Change password"},
    {"import", "Run exported configuration script"},
};

const std::vector<std::string> kPrintExtras = {"detail", "terse", "count-only",
                                               "where",  "stats", "brief"};
const std::vector<std::string> kLooseArgs = {"address=", "count=",     "interval=",
                                             "size=",    "interface=", "once",
                                             "name=",    "file=",      "duration="};

std::string joinPath(const std::string& path, const std::string& piece) {
    return (path == "/" ? std::string() : path) + "/" + piece;
}

bool isCommand(const std::string& path, const std::string& word) {
    if (word == "getall" || word == "listen") return true;
    auto words = CLI::commandsAt(path);
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The byte offset of the character at index n.
size_t byteOffset(std::string_view s, size_t n) {
    size_t i = 0;
    for (; i < s.size() && n > 0; n--) {
        i++;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i++;
    }
    return i;
}

std::string commonStart(const std::vector<std::string>& words) {
    std::string c = words.front();
    for (const auto& w : words) {
        size_t n = 0;
        while (n < c.size() && n < w.size() && c[n] == w[n]) n++;
        c.resize(n);
    }
    return c;
}

}  // namespace

std::string CLI::cmdDesc(const std::string& word) {
    auto it = kCommandHelp.find(word);
    return it == kCommandHelp.end() ? word : it->second;
}

CLI::Context CLI::contextAt(const std::string& text) const {
    std::vector<tok> toks;
    if (tokenize(text, toks)) toks.clear();
    if (text.empty() || text.back() == ' ') {
        tok t;
        t.pos = static_cast<int>(charCount(text));
        toks.push_back(t);
    }
    Context c;
    c.path = cwd == "/" ? std::string() : cwd;
    c.start = text.size();
    if (toks.empty()) return c;
    for (size_t i = 0; i + 1 < toks.size() && c.cmd.empty(); i++) {
        const std::string& s = toks[i].s;
        if (!s.empty() && s[0] == '/') c.path.clear();
        for (const std::string& piece : splitAt(s, '/')) {
            if (piece.empty()) continue;
            if (piece == "..") {
                size_t slash = c.path.rfind('/');
                if (slash != std::string::npos) c.path.resize(slash);
            } else if (cmdPrefixes.count(joinPath(c.path, piece))) {
                c.path = joinPath(c.path, piece);
            } else if (isCommand(c.path, piece)) {
                c.cmd = piece;
                break;
            }
        }
    }
    c.word = toks.back().s;
    c.start = byteOffset(text, static_cast<size_t>(toks.back().pos));
    return c;
}

CLI::Completion CLI::completions(const std::string& text) {
    const Context ctx = contextAt(text);
    std::vector<std::string> cands;
    std::string prefix = ctx.word;
    std::string head;
    const Menu* m = menuAt(ctx.path);
    const size_t eq = ctx.word.find('=');
    if (!ctx.cmd.empty() && eq == std::string::npos) {
        if (m) {
            const bool all = ctx.cmd == "print" || ctx.cmd == "find";
            for (const Field& f : m->Fields)
                if (all || !f.RO) cands.push_back(f.Name + "=");
            if (ctx.cmd == "print")
                cands.insert(cands.end(), kPrintExtras.begin(), kPrintExtras.end());
        } else {
            cands = kLooseArgs;
        }
    } else if (!ctx.cmd.empty()) {
        head = ctx.word.substr(0, eq + 1);
        prefix = ctx.word.substr(eq + 1);
        const Field* f = m ? m->field(ctx.word.substr(0, eq)) : nullptr;
        if (f && f->Kind == "bool") {
            cands = {"yes", "no"};
        } else if (f && f->Kind == "enum") {
            cands = f->Enum;
        } else if (f && !f->Ref.empty()) {
            if (const Menu* ref = menuAt(f->Ref)) {
                std::lock_guard<std::mutex> l(r.mu);
                for (const ItemP& it : r.itemsOf(*ref)) cands.push_back(it->get("name"));
            }
            cands.insert(cands.end(), f->Extra.begin(), f->Extra.end());
        }
    } else {
        std::string path = ctx.path;
        if (size_t slash = ctx.word.rfind('/'); slash != std::string::npos) {
            head = ctx.word.substr(0, slash + 1);
            prefix = ctx.word.substr(slash + 1);
            if (ctx.word[0] == '/') path.clear();
            for (const std::string& piece : splitAt(head, '/'))
                if (!piece.empty()) path = joinPath(path, piece);
        }
        cands = subdirs(path);
        auto words = commandsAt(path);
        cands.insert(cands.end(), words.begin(), words.end());
    }

    std::erase_if(cands, [&](const std::string& w) { return w.compare(0, prefix.size(), prefix); });
    std::sort(cands.begin(), cands.end());
    cands.erase(std::unique(cands.begin(), cands.end()), cands.end());
    if (cands.empty()) return {text, {}};

    std::string done = text.substr(0, ctx.start) + head + commonStart(cands);
    if (cands.size() == 1 && cands[0].back() != '=') done += ' ';
    return {std::move(done), std::move(cands)};
}

void CLI::help(const std::string& text) {
    const Context ctx = contextAt(text);
    const Menu* m = menuAt(ctx.path);
    if (!ctx.cmd.empty()) {
        write("\n" + paint(colBold, ctx.cmd + " -- " + cmdDesc(ctx.cmd)) + "\n");
        static const std::vector<std::string> withFields = {"add", "set", "print", "find"};
        if (m && std::find(withFields.begin(), withFields.end(), ctx.cmd) != withFields.end()) {
            std::vector<std::string> names;
            for (const Field& f : m->Fields)
                if (ctx.cmd == "print" || !f.RO) names.push_back(f.Name);
            printCols(names);
        }
        return;
    }
    std::string s = "\n" + paint(colBold, m ? m->Title : std::string("/")) + "\n";
    auto dirs = subdirs(ctx.path);
    if (!dirs.empty()) s += paint(colGrey, ".. -- go up to parent") + "\n";
    for (const auto& d : dirs) {
        const Menu* sub = menuAt(joinPath(ctx.path, d));
        s += paint(colCyan, fmt::format("{:<22}", d)) + " " +
             paint(colGrey, "-- " + (sub ? sub->Title : std::string())) + "\n";
    }
    for (const auto& w : commandsAt(ctx.path))
        s += paint(colYellow, fmt::format("{:<22}", w)) + " " + paint(colGrey, "-- " + cmdDesc(w)) +
             "\n";
    write(s);
}

void CLI::printCols(const std::vector<std::string>& words) {
    size_t longest = 0;
    for (const auto& w : words) longest = std::max(longest, w.size());
    const size_t colw = longest + 2;
    const size_t cols = std::max<size_t>(1, static_cast<size_t>(std::max(width.load(), 0)) / colw);
    std::string s;
    for (size_t i = 0; i < words.size(); i++) {
        s += fmt::format("{:<{}}", words[i], colw);
        if ((i + 1) % cols == 0) s += "\n";
    }
    s += "\n";
    write(s);
}

}  // namespace nelvar
