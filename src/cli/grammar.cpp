// The plain statement grammar: words, statements, and the leading words of a statement
// resolved into a menu path and a command word.
#include <fmt/format.h>

#include <algorithm>

#include "cli/cli.h"
#include "core/engine.h"
#include "core/hooks.h"
#include "core/schema.h"
#include "core/text.h"

namespace nelvar {

namespace {

bool hexUpper(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
int hexValue(char32_t c) { return c <= '9' ? int(c - '0') : int(c - 'A' + 10); }

Trap syntaxError(int pos) { return trap("syntax error (line 1 column %d)", pos + 1); }

// The path of a directory entry below path; the root may be written "" or "/".
std::string join(const std::string& path, const std::string& part) {
    return (path == "/" ? std::string() : path) + "/" + part;
}

bool contains(const std::vector<std::string>& words, const std::string& w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

Err tokenize(const std::string& stmt, std::vector<tok>& words) {
    words.clear();
    const std::vector<char32_t> cs = codePoints(stmt);
    const size_t n = cs.size();
    size_t i = 0;
    while (i < n) {
        while (i < n && (cs[i] == ' ' || cs[i] == '\t')) i++;
        if (i >= n) break;
        tok t;
        t.pos = static_cast<int>(i);
        std::string cur;
        bool split = false, sawQuote = false;
        size_t valStart = 0;
        while (i < n && cs[i] != ' ' && cs[i] != '\t') {
            char32_t c = cs[i];
            if (c == '"') {
                sawQuote = true;
                bool closed = false;
                for (i++; i < n;) {
                    c = cs[i];
                    if (c == '"') {
                        closed = true;
                        i++;
                        break;
                    }
                    if (c != '\\' || i + 1 >= n) {
                        appendChar(cur, c);
                        i++;
                        continue;
                    }
                    char32_t d = cs[i + 1];
                    if (hexUpper(d) && i + 2 < n && hexUpper(cs[i + 2])) {
                        cur.push_back(static_cast<char>(hexValue(d) * 16 + hexValue(cs[i + 2])));
                        i += 3;
                        continue;
                    }
                    switch (d) {
                        case '$':
                            cur.push_back('\x01');
                            break;
                        case '_':
                            cur.push_back(' ');
                            break;
                        case 'n':
                            cur.push_back('\n');
                            break;
                        case 'r':
                            cur.push_back('\r');
                            break;
                        case 't':
                            cur.push_back('\t');
                            break;
                        default:
                            appendChar(cur, d);
                    }
                    i += 2;
                }
                if (!closed) return syntaxError(t.pos);
                continue;
            }
            if (c == '[') {
                // Copied as written: the nested statement tokenizes it again when it runs.
                int depth = 0;
                bool inQ = false, closed = false;
                for (; i < n; i++) {
                    c = cs[i];
                    appendChar(cur, c);
                    if (inQ) {
                        if (c == '\\' && i + 1 < n)
                            appendChar(cur, cs[++i]);
                        else if (c == '"')
                            inQ = false;
                    } else if (c == '"') {
                        inQ = true;
                    } else if (c == '[') {
                        depth++;
                    } else if (c == ']' && --depth == 0) {
                        closed = true;
                        i++;
                        break;
                    }
                }
                if (!closed) return syntaxError(t.pos);
                continue;
            }
            if (c == '=' && !split && !cur.empty() && cur[0] != '[' && !sawQuote) {
                split = true;
                t.key = cur;
                cur.push_back('=');
                valStart = cur.size();
                i++;
                continue;
            }
            appendChar(cur, c);
            i++;
        }
        for (size_t k = size_t(t.pos); k < i; k++) appendChar(t.raw, cs[k]);
        if (split) {
            t.hasKV = true;
            t.val = cur.substr(valStart);
            t.valQ = sawQuote;
        } else {
            t.quote = sawQuote;
        }
        t.s = std::move(cur);
        words.push_back(std::move(t));
    }
    return std::nullopt;
}

std::vector<std::string> splitTop(const std::string& line) {
    std::vector<std::string> pieces;
    bool inQ = false;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == '\\') {
            i++;
        } else if (c == '"') {
            inQ = !inQ;
        } else if (!inQ) {
            if (c == '[' || c == '{')
                depth++;
            else if (c == ']' || c == '}')
                depth--;
            else if (c == ';' && depth == 0) {
                pieces.push_back(line.substr(start, i - start));
                start = i + 1;
            }
        }
    }
    pieces.push_back(line.substr(std::min(start, line.size())));
    return pieces;
}

std::vector<std::string> uniqSorted(std::vector<std::string> words) {
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    std::erase_if(words,
                  [](const std::string& w) { return w.empty() || w == "getall" || w == "listen"; });
    return words;
}

std::vector<std::string> CLI::commandsAt(const std::string& path) {
    std::vector<std::string> words;
    if (const Menu* m = menuAt(path)) {
        const auto& verbs = m->Single ? defaultSingleCommands : defaultListCommands;
        words.insert(words.end(), verbs.begin(), verbs.end());
        words.insert(words.end(), m->Cmds.begin(), m->Cmds.end());
        if (m->Ordered) words.push_back("move");
    }
    auto addStandalone = [&](const std::string& full) {
        auto [dir, word] = splitCmd(full);
        if (dir == path) words.push_back(word);
    };
    for (const auto& p : specialCommandHelp) addStandalone(p);
    for (const auto& [p, fn] : specialCommands) addStandalone(p);
    return uniqSorted(std::move(words));
}

std::vector<std::string> CLI::subdirs(const std::string& path) {
    std::vector<std::string> out;
    const std::string prefix = path + "/";
    for (auto it = cmdPrefixes.lower_bound(prefix);
         it != cmdPrefixes.end() && it->compare(0, prefix.size(), prefix) == 0; ++it) {
        std::string rest = it->substr(prefix.size());
        if (!rest.empty() && rest.find('/') == std::string::npos) out.push_back(std::move(rest));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string CLI::abbrev(const std::string& path, const std::string& word,
                        const std::vector<std::string>* commands) {
    std::string found;
    int hits = 0;
    auto consider = [&](const std::vector<std::string>& names) {
        for (const auto& name : names)
            if (name.compare(0, word.size(), word) == 0) {
                found = name;
                hits++;
            }
    };
    consider(subdirs(path));
    consider(commands ? *commands : commandsAt(path));
    return hits == 1 ? found : std::string();
}

Out CLI::runOne(const std::string& stmt, bool top) {
    std::vector<tok> words;
    if (Err e = tokenize(stmt, words)) return *e;
    if (words.empty()) return Out();
    if (!words[0].s.empty() && words[0].s[0] == ':') return scripting(words);

    std::string path = cwd;
    if (!top && !ctxPath.empty()) path = ctxPath;
    if (path == "/") path.clear();

    for (size_t i = 0; i < words.size(); i++) {
        const tok& w = words[i];
        if (w.quote || w.hasKV || w.s.find('=') != std::string::npos ||
            (!w.s.empty() && w.s[0] == '['))
            return trap("expected command name (line 1 column %d)", w.pos + 1);

        std::vector<std::string> parts;
        if (w.s.find('/') == std::string::npos) {
            parts.push_back(w.s);
        } else {
            if (w.s[0] == '/') path.clear();
            size_t a = w.s.find_first_not_of('/');
            if (a != std::string::npos) {
                size_t b = w.s.find_last_not_of('/');
                std::string_view body = std::string_view(w.s).substr(a, b - a + 1);
                for (size_t start = 0;;) {
                    size_t slash = body.find('/', start);
                    parts.emplace_back(body.substr(start, slash - start));
                    if (slash == std::string_view::npos) break;
                    start = slash + 1;
                }
            }
        }

        for (size_t j = 0; j < parts.size(); j++) {
            const std::string& part = parts[j];
            if (part.empty()) continue;
            if (part == "..") {
                size_t slash = path.rfind('/');
                path = slash == std::string::npos ? std::string() : path.substr(0, slash);
                continue;
            }
            if (cmdPrefixes.count(join(path, part))) {
                path = join(path, part);
                continue;
            }
            std::string cmd;
            if (part == "getall" || part == "listen" || contains(commandsAt(path), part)) {
                cmd = part;
            } else {
                std::string a = abbrev(path, part);
                if (a.empty())
                    return trap("bad command name %s (line 1 column %d)", part.c_str(), w.pos + 1);
                if (cmdPrefixes.count(join(path, a))) {
                    path = join(path, a);
                    continue;
                }
                cmd = a;
            }
            if (j + 1 != parts.size()) return syntaxError(w.pos);
            return execCmd(path, cmd, std::vector<tok>(words.begin() + i + 1, words.end()), top);
        }
    }
    if (top && (interactive || script)) cwd = path;
    return Out();
}

}  // namespace nelvar
