// The console record and the plain statement grammar: one CLI per console, script job or
// configuration import. Every command it runs ends in Exec of its router with a context made
// from the record; printed rows are collected first and formatted after Exec returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/queue.h"
#include "core/types.h"

namespace re2 {
class RE2;
}

namespace nelvar {

struct Router;
struct Menu;
struct Interp;
class Rows;

// Where the output of a console goes; an empty writer discards it.
using Writer = std::function<void(std::string_view)>;

// One word of a plain-grammar statement.
struct tok {
    std::string s;       // the word after quote and escape processing
    bool quote = false;  // a quoted section was seen (never set for a key=value word)
    int pos = 0;         // index of the word's first character in the statement, from 0
    std::string key;     // key=value word: the text before the first qualifying "="
    std::string val;     // key=value word: everything after it
    bool hasKV = false;
    bool valQ = false;  // key=value word: its value held a quoted section
    std::string raw;    // the word as written, quotes and escapes included
};

// One condition of a where clause; op is "!=", "~", ">=", "<=", "=", ">", "<", "bool", or
// "group" for a clause written in parentheses.
struct cond {
    bool neg = false;
    std::string field;
    std::string op;
    std::string val;
    int pos = 0;          // where its word begins in the statement, from 0
    bool quoted = false;  // its word held a quoted section, so its value runs no command
    // The compiled pattern of "~", made once when the clause is read (it may hold an
    // invalid one).
    std::shared_ptr<const re2::RE2> re;
    // op "group": the clause inside the parentheses, groups of conditions as below.
    std::vector<std::vector<cond>> group;
};
// Conditions of a group must all hold; an item passes when any group passes.
using WhereClause = std::vector<std::vector<cond>>;

// Command word to the names of its unnamed arguments, in order.
extern const std::map<std::string, std::vector<std::string>> positionalArgs;
// The bare option words of print and the other console commands.
extern const std::set<std::string> printFlags;

// The console record. Fields other than interrupt, wantKey and keys belong to the task that
// runs the current line.
struct CLI {
    explicit CLI(Router& router) : r(router) {}
    CLI(const CLI&) = delete;
    CLI& operator=(const CLI&) = delete;

    Router& r;
    // Who the console's commands act as: its user, or for a job the user whose text runs,
    // within the rights that its run may use.
    Identity who;
    // Whose hands the text of the running command came through besides who's (Ctx::Read).
    Hands read;
    std::string via;
    std::string addr;
    std::string cwd;  // "" is the root, else "/ip/address"
    // Menu path to the ids that its last print listed, in listed order.
    std::map<std::string, std::vector<std::string>> nums;
    Writer out;
    // Written by the terminal's input task while a command may read it.
    std::atomic<int> width{100};
    bool interactive = false;
    bool color = false;
    BoundedQueue<unsigned char> keys{64};
    bool exit = false;
    std::map<std::string, std::string> vars;
    int errors = 0;
    std::string ctxPath;  // menu path of the running command
    bool script = false;
    bool lenient = false;
    bool internal = false;
    // Where its commands tell that they showed a secret: set for a job or a listing whose
    // output is stored in a file.
    SecretsSeen secrets;
    std::vector<std::string> warnings;
    std::shared_ptr<Interp> interp;
    std::atomic<bool> interrupt{false};
    // Stops every command of this console record for good: the job or the import that runs
    // it. Set before the first command.
    DoneP parent;
    std::atomic<int32_t> wantKey{0};
    std::function<bool(const Item&)> pred;  // the interpreter's filter for one print
    // The hands of the stored text that its prints and exports showed (a file's contents, a
    // script's source, an entry's on-event): output that a job captures or keeps in a file
    // came through them, as a value taken out of those rows does.
    Hands shown;

  private:
    mutable std::mutex lineMu_;
    DoneP lineStop_ = std::make_shared<Done>();  // closed by Ctrl-C of the running line
    bool ended_ = false;

  public:
    // ---- session (cli.cpp) ----
    void write(std::string_view text) const {
        if (out) out(text);
    }
    // The prompt line; takes the router lock for the identity.
    std::string Prompt();
    // One line or finished block typed at a console.
    void RunLine(const std::string& line);
    // The next key pressed at the console, or 'n' after 60 s.
    unsigned char readKey();
    // The context of a command given through this console. Its done signal closes on
    // Ctrl-C of the line, the console's end, the end of the parent and the router's stop.
    Ctx ctx() const;
    // Ctrl-C: the running line's commands stop; the next line starts afresh.
    void interruptLine();
    // The console is gone: what runs now stops, and so does every later line.
    void endConsole();
    // A line starts: a Ctrl-C of the one before no longer holds. False once the console ended.
    bool newLine();
    // Makes done close with the signals that stop this console's commands.
    void stopWith(const DoneP& done) const;

    // ---- live monitors and key waits (monitor.cpp) ----
    // A done signal that the next key pressed at the console closes, and the function that
    // ends the wait; the caller calls it exactly once, after the command has returned.
    std::pair<DoneP, std::function<void()>> stopper();
    // Runs a monitoring command and redraws its block in place each cycle until a key.
    Err monitor(const std::string& path, Args args);

    // ---- ping and traceroute (ping_console.cpp) ----
    // Runs /ping, /tool/ping or /tool/traceroute (the layout follows the path's last word)
    // and writes a header, a line per probe or hop and, for ping, a summary, until a key.
    Err pingCmd(const std::string& path, Args args);

    // ---- help and completion (help.cpp) ----
    struct Context {
        std::string path;  // "" is the root
        std::string cmd;   // empty when no command word was typed
        std::string word;  // the word at the cursor
        size_t start = 0;  // where that word begins in the text, in bytes
    };
    Context contextAt(const std::string& text) const;
    struct Completion {
        std::string text;                // the completed text before the cursor
        std::vector<std::string> words;  // the candidates that fit
    };
    Completion completions(const std::string& text);
    // Describes the menu or command at the end of the text.
    void help(const std::string& text);
    void printCols(const std::vector<std::string>& words);
    static std::string cmdDesc(const std::string& word);

    // ---- grammar (grammar.cpp) ----
    static std::vector<std::string> commandsAt(const std::string& path);
    static std::vector<std::string> subdirs(const std::string& path);
    // The one subfolder or command word at the path that begins with word; commands, when
    // given, stands for the command words of the path.
    static std::string abbrev(const std::string& path, const std::string& word,
                              const std::vector<std::string>* commands = nullptr);
    Out runOne(const std::string& stmt, bool top);

    // ---- execution (exec.cpp) ----
    Out execCmd(const std::string& path, const std::string& cmd, const std::vector<tok>& words,
                bool top);
    Out execArgs(const std::string& path, const std::string& cmd, Args args,
                 const std::set<std::string>& flags, bool top, const std::vector<tok>& where);

    // ---- item numbers and where clauses (where.cpp) ----
    // Numbers of the last print, ranges, names and ids to ids joined by ",". Takes the
    // router lock.
    Out resolveNums(const Menu& m, const std::string& refs);
    // Runs the menu's print through the engine and hands each row that the where clause
    // passes to keep, under the router lock. countOnly leaves the rows to the engine's count,
    // which the result then holds; the where clause must be empty then.
    Out scan(const Menu& m, const Args& args, const std::vector<tok>& where, bool countOnly,
             const Emit& keep);
    // The rows that the where clause and the interpreter's filter pass.
    Err collect(const Menu& m, const Args& args, const std::vector<tok>& where, Rows& rows);
    // How many rows collect would give, without copying them where nothing needs the copies.
    Err countRows(const Menu& m, const Args& args, const std::vector<tok>& where, size_t& n);
    Out findIDs(const Menu& m, const Args& args, const std::vector<tok>& where);
    // The where clause of a print or find at m, refused unless every word reads: each
    // condition names a property of m, and its value's variables are set.
    Err readWhere(const Menu& m, const std::vector<tok>& words, WhereClause& clause);

    // ---- variables and colon commands of the plain grammar (colon.cpp) ----
    // strict refuses a variable that was never set instead of reading it as nothing.
    Out expand(const std::string& text, bool quoted, bool strict = false);
    Out scripting(const std::vector<tok>& words);
    // Runs the text between brackets as a nested statement.
    Out nested(std::string_view stmt);
    int nesting = 0;  // depth of the nested statements running now

    // ---- print layouts (print.cpp) ----
    Err print(const Menu& m, const Args& args, const std::set<std::string>& flags,
              const std::vector<tok>& where);
    // One line per property; m may be null, nothing is written without an item.
    void printSingle(const Menu* m, const Item* it);
    std::string flagLegend(const Menu& m) const;
    std::string colFlags(const std::string& flags) const;
    std::string fmtCell(const Menu& m, const std::string& key, std::string_view val) const;
    void wrap(const std::string& text, const std::string& indent);
    // The text between a colour sequence and the reset while colour is on.
    std::string paint(const char* colour, std::string_view text) const;
    // The rows of m printed with the stored text they hold: takes their hands into shown.
    void showedText(const Menu& m, const Rows& rows);

  private:
    Err settle(const Menu& m, WhereClause& clause);
};

// The words of one statement, or the positioned syntax error.
Err tokenize(const std::string& stmt, std::vector<tok>& words);
// A line cut at every ";" outside quotes and brackets; empty pieces included.
std::vector<std::string> splitTop(const std::string& line);
// Sorted, without repeats, empty words, "getall" and "listen".
std::vector<std::string> uniqSorted(std::vector<std::string> words);

// The words of a where clause as groups of conditions; a clause that does not read (an
// empty one, an empty or open group, a dangling "and" or "or", a word the grammar lacks) is
// refused with the word that did not read.
Err parseWhere(const std::vector<tok>& words, WhereClause& out);
bool matchWhere(const WhereClause& groups, const Item& it);
// Whether a print or find takes the argument as an option rather than a property to match.
bool listingOption(const std::string& name);

// The value in double quotes as key=value text shows always-quoted keys.
std::string quoteAlways(std::string_view v);

// Console pieces that other parts of the console build and register at process start.
// Until a part registers, its commands answer "no such command".
using ConsoleCommand = std::function<Err(CLI&, const std::string& path, Args& args)>;
extern ConsoleCommand monitorCommand;  // monitor-traffic, ethernet and resource monitors
extern ConsoleCommand pingCommand;     // ping and traceroute
// Runs one console text in the script interpreter.
extern std::function<void(CLI&, const std::string& text)> terminalRunner;

}  // namespace nelvar
