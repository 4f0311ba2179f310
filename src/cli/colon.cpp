// What configuration scripts need beyond menu commands: variables, command substitution and
// a few colon commands.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "cli/cli.h"
#include "core/router.h"
#include "core/text.h"
#include "core/values.h"

namespace nelvar {

namespace {

bool nameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Builds the result in one pass, so a replacement that itself contains the searched character is
// not replaced again.
void replaceAll(std::string& s, char from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == from)
            out.append(to);
        else
            out.push_back(c);
    }
    s = std::move(out);
}

// Cuts the half-open range from start up to but excluding end. A comma anywhere makes the text a
// list counted in elements, so "a,b,c" with 1 and 3 gives "b,c"; otherwise it counts bytes, and
// "hello" with 1 and 3 gives "el". An end past the text is clamped, and a start outside it gives
// an empty result.
std::string pick(const std::string& text, int64_t start, int64_t end) {
    if (text.find(',') != std::string::npos) {
        auto pieces = splitAt(text, ',');
        const int64_t n = static_cast<int64_t>(pieces.size());
        if (start < 0 || start >= n) return "";
        end = std::min(end, n);
        std::string out;
        for (int64_t i = start; i < end; i++) {
            if (i > start) out += ',';
            out += pieces[i];
        }
        return out;
    }
    const int64_t len = static_cast<int64_t>(text.size());
    // A start beyond the length must return here, since substr throws for it; a start equal to the
    // length is allowed and yields an empty string.
    if (start < 0 || start > len) return "";
    end = std::min(end, len);
    return end < start ? std::string() : text.substr(start, end - start);
}

// Nested statements run inside the one that holds them; a statement nested deeper than any
// script needs is refused before it can exhaust the stack.
constexpr int kMaxNesting = 64;

}  // namespace

// Every bracketed statement that expand finds comes through here, and running it may expand
// further brackets, so the counter measures how deep the two have called each other. It must drop
// again after each run, or statements standing side by side would use up the limit.
Out CLI::nested(std::string_view stmt) {
    if (nesting >= kMaxNesting) return trap("too deep recursion");
    nesting++;
    Out res = runOne(trimSpace(stmt), false);
    nesting--;
    return res;
}

// Works in a fixed order: a text that is one whole bracket runs as a statement, then variables are
// filled in, then embedded brackets are replaced by their output. Quoted text gets its variables
// but runs no brackets.
Out CLI::expand(const std::string& text, bool quoted, bool strict) {
    if (!quoted && text.size() >= 2 && text.front() == '[' && text.back() == ']')
        return nested(std::string_view(text).substr(1, text.size() - 2));

    // A \x01 ends up as a literal $ that never starts a variable. It travels as \x02 through the
    // inner call, which therefore does not enter this branch again, and becomes $ only once
    // expansion is over.
    if (text.find('\x01') != std::string::npos) {
        std::string marked = text;
        replaceAll(marked, '\x01', "\x02");
        Out res = expand(marked, quoted, strict);
        replaceAll(res.text, '\x02', "$");
        return res;
    }

    std::string s = text;
    if (s.find('$') != std::string::npos) {
        std::string out;
        for (size_t i = 0; i < s.size();) {
            size_t j = i + 1;
            // The name is the longest run of name characters, hyphen included, so $a-b reads the
            // variable "a-b". A $ with no name after it stays as it is.
            if (s[i] == '$')
                while (j < s.size() && nameChar(s[j])) j++;
            if (s[i] != '$' || j == i + 1) {
                out.push_back(s[i++]);
                continue;
            }
            const std::string name = s.substr(i + 1, j - i - 1);
            auto v = vars.find(name);
            if (v != vars.end())
                out += v->second;
            else if (strict)
                return trap("unknown variable $%s", name.c_str());
            i = j;
        }
        s = std::move(out);
    }
    Err last;
    if (!quoted && s.find('[') != std::string::npos) {
        std::string out;
        size_t i = 0;
        while (i < s.size()) {
            size_t open = s.find('[', i);
            if (open == std::string::npos) break;
            // Looks for the nearest bracket of either kind: a second opening one means the
            // statement starts further in, so the text before it is copied and the scan restarts
            // there. With "a[:len xyz]b" the statement ":len xyz" runs and the result is "a3b". An
            // opening bracket with no partner stays as text.
            size_t stop = s.find_first_of("[]", open + 1);
            if (stop == std::string::npos) break;
            if (s[stop] == '[') {
                out.append(s, i, stop - i);
                i = stop;
                continue;
            }
            out.append(s, i, open - i);
            Out v = nested(std::string_view(s).substr(open + 1, stop - open - 1));
            // A failure does not stop the scan. The last error is kept, even if later statements
            // succeed, and goes back along with the expanded text.
            if (!v.ok()) last = v.err;
            out += v.text;
            i = stop + 1;
        }
        out.append(s, i);
        s = std::move(out);
    }
    Out res(s);
    res.err = last;
    return res;
}

// Arguments are expanded only when a branch asks for them, so nested statements run at that moment
// and not for commands that ignore their arguments.
Out CLI::scripting(const std::vector<tok>& words) {
    const std::string& cmd = words[0].s;
    const size_t argc = words.size() - 1;
    auto arg = [&](size_t n) -> Out {
        if (n > argc) return Out();
        return expand(words[n].s, words[n].quote);
    };
    // Drops the error of a failed expansion and goes on with an empty string; branches that must
    // report it use arg or joined instead.
    auto argOrEmpty = [&](size_t n) {
        Out v = arg(n);
        return v.ok() ? v.text : std::string();
    };
    // The arguments from the n-th on, expanded and joined by blanks.
    auto joined = [&](size_t from) -> Out {
        std::string text;
        for (size_t n = from; n <= argc; n++) {
            Out v = arg(n);
            if (!v.ok()) return v;
            if (n > from) text += ' ';
            text += v.text;
        }
        return text;
    };

    if (cmd == ":put") {
        Out line = joined(1);
        if (!line.ok()) return line;
        // Lists are held as comma-separated text and shown with semicolons, so every comma in the
        // line changes, even one in plain prose.
        replaceAll(line.text, ',', ";");
        write(line.text + "\n");
        return Out();
    }
    if (cmd == ":len") {
        std::string v = argOrEmpty(1);
        // Counts elements if there is a comma and bytes otherwise: "a,b,c" gives 3 and "hello"
        // gives 5.
        if (v.find(',') == std::string::npos) return std::to_string(v.size());
        return std::to_string(splitAt(v, ',').size());
    }
    if (cmd == ":log") {
        std::string level = argOrEmpty(1);
        if (level != "info" && level != "warning" && level != "error" && level != "debug")
            return trap("syntax error: expected info, warning, error or debug");
        Out msg = joined(2);
        if (!msg.ok()) return msg;
        // Taken only after the message is expanded, so that statements nested in it do not run
        // under this lock.
        std::lock_guard<std::mutex> l(r.mu);
        r.logMsg("script," + level, msg.text);
        return Out();
    }
    // All three share the one vars map, so a local variable has no scope of its own.
    if (cmd == ":set" || cmd == ":local" || cmd == ":global") {
        if (argc < 1) return trap("syntax error");
        const tok& first = words[1];
        std::string name;
        Out value;
        // Accepts both name=value and name value. Only the first equals sign splits, so x=a=b
        // stores "a=b" under x.
        if (size_t eq = first.s.find('='); eq != std::string::npos) {
            name = first.s.substr(0, eq);
            value = expand(first.s.substr(eq + 1), first.quote);
        } else {
            name = first.s;
            value = arg(2);
        }
        // Returns before the assignment, so a failed expansion leaves the old value in place.
        if (!value.ok()) return value;
        vars[name] = value.text;
        return Out();
    }
    if (cmd == ":pick") {
        std::string text = argOrEmpty(1);
        int64_t start = 0, end;
        if (!wholeNumber(argOrEmpty(2), start)) start = 0;
        // Without a usable end one element or character is picked: ":pick hello 1" gives "e". The
        // comparison keeps start + 1 from overflowing.
        if (!wholeNumber(argOrEmpty(3), end)) end = start < INT64_MAX ? start + 1 : start;
        return pick(text, start, end);
    }
    if (cmd == ":toip" || cmd == ":tonum" || cmd == ":tostr" || cmd == ":totime" ||
        cmd == ":typeof")
        return argOrEmpty(1);
    if (cmd == ":delay") {
        std::string d = argOrEmpty(1);
        if (d.empty()) d = "1s";
        int64_t ns;
        // Text that is not a duration, or a pause of 30 seconds or more, returns at once without
        // waiting.
        if (parseDur(d, ns) && ns < int64_t(30) * 1000000000) {
            // Sliced, so that Ctrl-C at the console cuts the pause short.
            auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
            // The deadline may pass between this check and the subtraction below; sleep_for then
            // gets a negative duration and returns immediately.
            while (!interrupt.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
        }
        return Out();
    }
    if (cmd == ":environment") {
        for (const auto& [k, v] : vars) write(k + "=" + v + "\n");
        return Out();
    }
    if (cmd == ":resolve") return Out("142.250.185.78");
    if (cmd == ":beep" || cmd == ":error" || cmd == ":execute" || cmd == ":nothing") return Out();
    return trap("'%s' is not supported by the simulator's script engine", cmd.c_str());
}

}  // namespace nelvar
