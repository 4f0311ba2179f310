// The console line editor. Three locks: kmu (input: a whole Input call, and the end of a
// command while it replays type-ahead), bmu (busy flag and type-ahead, short sections) and
// wmu (the writer and the closed flag). kmu comes before the other two; bmu and wmu are
// never held together.
//
// The screen is kept in step with the line by writing only what a key changed on it: a
// cursor move, the characters inserted or deleted (ICH and DCH, so that the rest of the line
// moves on the terminal's side), the differing middle of a recalled or completed line. A
// whole line is drawn only where the screen lost it: after Ctrl-L, help and completion lists.
#include "cli/term.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "cli/cli.h"
#include "core/router.h"
#include "core/text.h"
#include "core/values.h"
#include "core/version.h"
#include "script/ros_interp.h"
#include "script/ros_parse.h"

namespace nelvar {

namespace {

constexpr size_t kMaxAhead = 4 * 1024 * 1024;
// The text being entered (with the lines of unfinished script input before it) and the
// history are bounded, so that a peer that types without end holds a console to a size.
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxHistory = 1000;
constexpr size_t kMaxEsc = 8;
// What the editor shows for received bytes leaves in pieces of about this size at most, so
// that a connection that can no longer be written is noticed early in a long chunk of keys.
constexpr size_t kFlushAt = 16 * 1024;
// Completion and help parse the line up to the cursor and a history key decodes and compares
// a whole entry: work per key that grows with the line and may write next to nothing. Only a
// write tells that a client has gone, and a peer chooses how its keys arrive in chunks, so a
// terminal holds one allowance of such work, measured in code points, refilled over time
// rather than per chunk; the keys it cannot pay for ring the bell instead. The allowance is a
// few dozen Tabs on a line of the longest kind, and a dozen a second after that.
constexpr size_t kLineWork = 4 * 1024 * 1024;
constexpr size_t kLineWorkPerSecond = 1024 * 1024;
constexpr char32_t kReplacement = 0xFFFD;
constexpr std::chrono::seconds kAbandonWait{5};

const char* const kLogo[] = {
    R"( _   _      _)",
    R"(| \ | | ___| |_   ____ _ _ __)",
    R"(|  \| |/ _ \ \ \ / / _` | '__|)",
    R"(| |\  |  __/ |\ V / (_| | |)",
    R"(|_| \_|\___|_| \_/ \__,_|_|)",
};

std::string utf8(const std::u32string& s, size_t from = 0, size_t to = std::u32string::npos) {
    std::string out;
    to = std::min(to, s.size());
    for (size_t i = from; i < to; i++) appendChar(out, s[i]);
    return out;
}

size_t utf8Size(const std::u32string& s, size_t from = 0, size_t to = std::u32string::npos) {
    size_t n = 0;
    to = std::min(to, s.size());
    for (size_t i = from; i < to; i++)
        n += s[i] < 0x80 ? 1 : s[i] < 0x800 ? 2 : s[i] < 0x10000 ? 3 : 4;
    return n;
}

// A control sequence with a count, the count left out when it is 1 (its default).
std::string csi(size_t n, char final) {
    return n == 1 ? fmt::format("\x1b[{}", final) : fmt::format("\x1b[{}{}", n, final);
}

std::u32string decode(std::string_view s) {
    auto cps = codePoints(s);
    std::u32string out;
    for (char32_t c : cps) out.push_back(c >= 0xDC80 && c <= 0xDCFF ? kReplacement : c);
    return out;
}

// The length of the UTF-8 sequence that a lead byte starts, 0 for a byte that starts none.
int seqLen(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// Whether b may follow the bytes collected so far, which the shortest and surrogate-free
// forms of UTF-8 decide for the second byte.
bool fits(const std::string& got, unsigned char b) {
    if (b < 0x80 || b > 0xBF) return false;
    if (got.size() != 1) return true;
    switch (static_cast<unsigned char>(got[0])) {
        case 0xE0:
            return b >= 0xA0;
        case 0xED:
            return b <= 0x9F;
        case 0xF0:
            return b >= 0x90;
        case 0xF4:
            return b <= 0x8F;
        default:
            return true;
    }
}

}  // namespace

struct Term::State : std::enable_shared_from_this<State> {
    State(Router& r, Output out) : cli(r), w(std::move(out)) {}

    CLI cli;
    Output w;
    std::mutex wmu;
    std::u32string buf;
    size_t bufBytes = 0;  // buf's UTF-8 length, kept by every change of buf
    uint64_t gen = 0;     // counts the changes of buf
    // The parity of the double quotes before index qAt of buf, valid while qGen is gen, so
    // that a run of ? costs what the cursor moved rather than the whole line each time.
    uint64_t qGen = ~uint64_t{0};
    size_t qAt = 0;
    bool qOdd = false;
    // The line's change count when a history entry was last put on it.
    uint64_t recalledGen = ~uint64_t{0};
    // What the editor shows for the bytes being handled, written out in one piece at the end
    // of the chunk, before a command or the console's own output goes out, and whenever it
    // grows large. Only the holder of kmu uses it.
    std::string shown;
    bool beeped = false;  // one bell per chunk of input that is refused a key
    size_t pos = 0;
    std::vector<std::string> hist;
    size_t hidx = 0;
    bool busy = false;
    int running = 0;  // command tasks not yet through their end, type-ahead replay included
    std::mutex bmu;
    std::condition_variable idle;
    std::string esc;
    bool lastCR = false;
    bool closed = false;
    std::function<void()> onClose;
    bool lastTab = false;
    // What is left of the allowance of line work, and when it was last refilled.
    size_t workLeft = kLineWork;
    std::chrono::steady_clock::time_point workAt = std::chrono::steady_clock::now();
    // Within one chunk of input: where the last Tab found nothing to complete (the line's
    // change count and the cursor) with the candidates it found, so that Tab after Tab on an
    // unchanged line costs nothing more.
    uint64_t tabGen = ~uint64_t{0};
    size_t tabPos = 0;
    std::vector<std::string> tabWords;
    std::string pending;
    std::mutex kmu;
    std::string ahead;
    std::string u8;

    // ---- output ----
    void write(std::string_view text) {
        std::lock_guard<std::mutex> l(wmu);
        if (closed || !w) return;
        bool ok = false;
        try {
            ok = w(text);
        } catch (const std::exception&) {
        }
        // Nobody sees what the console does any more: nothing more of what its peer sent is
        // worked on, and the transport, whose connection is gone, needs no close callback.
        if (!ok) {
            closed = true;
            onClose = nullptr;
        }
    }

    void echo(std::string_view text) {
        shown.append(text);
        if (shown.size() >= kFlushAt) flush();
    }
    void flush() {
        if (shown.empty()) return;
        write(shown);
        shown.clear();
    }

    void close() {
        std::function<void()> cb;
        {
            std::lock_guard<std::mutex> l(wmu);
            if (closed) return;
            closed = true;
            cb = std::move(onClose);
            onClose = nullptr;
        }
        if (cb) cb();
    }

    bool isClosed() {
        std::lock_guard<std::mutex> l(wmu);
        return closed;
    }

    bool isBusy() {
        std::lock_guard<std::mutex> l(bmu);
        return busy;
    }

    std::string promptStr() { return pending.empty() ? cli.Prompt() : "{... "; }
    void prompt() { echo(promptStr()); }

    // The whole line anew, for a screen that no longer shows it.
    void redraw() {
        std::string s = "\r\x1b[K" + promptStr() + utf8(buf);
        if (pos < buf.size()) s += csi(buf.size() - pos, 'D');
        echo(s);
    }

    // buf changed from index `from` on: the quote parity before it still holds.
    void changed(size_t from) {
        const bool keep = qGen == gen && qAt <= from;
        gen++;
        if (keep) qGen = gen;
    }

    bool oddQuotesBefore() {
        if (qGen != gen) {
            qGen = gen;
            qAt = 0;
            qOdd = false;
        }
        for (; qAt < pos; qAt++)
            if (buf[qAt] == U'"') qOdd = !qOdd;
        for (; qAt > pos; qAt--)
            if (buf[qAt - 1] == U'"') qOdd = !qOdd;
        return qOdd;
    }

    // The cursor to index `to` of the line, on the screen too.
    void moveTo(size_t to) {
        if (to < pos) echo(csi(pos - to, 'D'));
        if (to > pos) echo(csi(to - pos, 'C'));
        pos = to;
    }

    // Removes n code points at index `at`, not after the cursor, which goes there.
    void erase(size_t at, size_t n) {
        if (n == 0) return;
        moveTo(at);
        bufBytes -= utf8Size(buf, at, at + n);
        buf.erase(at, n);
        changed(at);
        echo(at == buf.size() ? "\x1b[K" : csi(n, 'P'));
    }

    // Puts next on the line with the cursor at `to`, writing only the part that differs
    // from what the screen shows.
    void replace(std::u32string next, size_t to) {
        const size_t lim = std::min(buf.size(), next.size());
        size_t p = 0;
        while (p < lim && buf[p] == next[p]) p++;
        size_t s = 0;
        while (s < lim - p && buf[buf.size() - 1 - s] == next[next.size() - 1 - s]) s++;
        const size_t had = buf.size() - p - s, gets = next.size() - p - s;
        moveTo(p);
        std::string out;
        if (s == 0) {
            out = utf8(next, p);
            if (had > gets) out += "\x1b[K";
        } else {
            const size_t k = std::min(had, gets);
            out = utf8(next, p, p + k);
            if (gets > had) out += csi(gets - had, '@') + utf8(next, p + k, p + gets);
            if (had > gets) out += csi(had - gets, 'P');
        }
        echo(out);
        pos = s == 0 ? next.size() : p + gets;
        if (had != 0 || gets != 0) {
            buf = std::move(next);
            bufBytes = utf8Size(buf);
            changed(p);
        }
        moveTo(to);
    }

    // ---- banner ----
    void start() {
        std::string note, showNote, version, board;
        {
            std::lock_guard<std::mutex> l(cli.r.mu);
            if (ItemP n = cli.r.single("/system/note")) {
                note = n->get("note");
                showNote = n->get("show-at-cli-login");
            }
            version = cli.r.Ver;
            board = cli.r.model.Board;
        }
        std::string s = "\r\n";
        for (const char* line : kLogo) s += fmt::format("\x1b[36m{}\x1b[0m\r\n", line);
        s += "\r\n";
        s += fmt::format("  \x1b[1mNelvar {}\x1b[0m  -  RouterOS network simulator\r\n", kVersion);
        s += fmt::format("  Simulating RouterOS {} on {}\r\n", version, board);
        s += "  For training and app testing. Not affiliated with MikroTik.\r\n";
        s += "\r\n";
        s += "  Press F1 or type ? for help, Tab completes.\r\n";
        s += "\r\n";
        if (showNote == "true" && !note.empty()) {
            std::string n;
            for (char c : note) {
                if (c == '\n') n += '\r';
                n += c;
            }
            s += n + "\r\n\r\n";
        }
        echo(s);
        prompt();
    }

    // ---- input ----
    // A chunk of input, the bell counted afresh.
    void take(std::string_view bytes) {
        beeped = false;
        tabGen = ~uint64_t{0};
        feed(bytes);
    }

    void feed(std::string_view bytes) {
        for (unsigned char b : bytes) {
            if (isBusy()) {
                // The LF of a CR LF line end can arrive after the command its CR started
                // already waits for a key: it belongs to that Enter, as at the prompt.
                if (b == 0x0A && lastCR) {
                    lastCR = false;
                    continue;
                }
                if (b == 0x03) {
                    cli.interruptLine();
                    if (cli.interp) cli.interp->cancel->store(true);
                    std::lock_guard<std::mutex> l(bmu);
                    ahead.clear();
                }
                if (cli.wantKey.load() > 0 || b == 0x03) {
                    cli.keys.push(b);
                    continue;
                }
                std::lock_guard<std::mutex> l(bmu);
                if (ahead.size() < kMaxAhead) ahead.push_back(static_cast<char>(b));
                continue;
            }
            key(b);
            if (isClosed()) return;
        }
    }

    void key(unsigned char b) {
        if (b != 0x09) lastTab = false;
        if (!esc.empty()) {
            escByte(b);
            return;
        }
        if (b >= 0x80) {
            utf8Byte(b);
            return;
        }
        if (!u8.empty()) {
            u8.clear();
            insert(kReplacement);
        }
        switch (b) {
            case 0x01:
                home();
                break;
            case 0x02:
                left();
                break;
            case 0x03:
                echo("^C\r\n");
                buf.clear();
                bufBytes = 0;
                changed(0);
                pending.clear();
                pos = 0;
                prompt();
                break;
            case 0x04:
                if (buf.empty()) {
                    echo("\r\n");
                    flush();
                    close();
                }
                break;
            case 0x05:
                end();
                break;
            case 0x06:
                right();
                break;
            case 0x08:
            case 0x7F:
                if (pos > 0) erase(pos - 1, 1);
                break;
            case 0x09:
                tab();
                break;
            case 0x0A:
                if (lastCR)
                    lastCR = false;
                else
                    enter(false);
                break;
            case 0x0B:
                erase(pos, buf.size() - pos);
                break;
            case 0x0C:
                echo("\x1b[2J\x1b[H");
                redraw();
                break;
            case 0x0D:
                enter(true);
                break;
            case 0x0E:
                histMove(+1);
                break;
            case 0x10:
                histMove(-1);
                break;
            case 0x15:
                erase(0, pos);
                break;
            case 0x17: {
                size_t i = pos;
                while (i > 0 && buf[i - 1] == U' ') i--;
                while (i > 0 && buf[i - 1] != U' ') i--;
                erase(i, pos - i);
                break;
            }
            case 0x1B:
                esc.assign(1, '\x1b');
                break;
            case '?':
                if (oddQuotesBefore())
                    insert(U'?');
                else
                    showHelp();
                break;
            default:
                if (b >= 0x20 && b < 0x7F) insert(b);
                break;
        }
    }

    void utf8Byte(unsigned char b) {
        if (!u8.empty() && !fits(u8, b)) {
            u8.clear();
            insert(kReplacement);
        }
        if (u8.empty()) {
            if (seqLen(b) == 0) {
                insert(kReplacement);
                return;
            }
        }
        u8.push_back(static_cast<char>(b));
        if (static_cast<int>(u8.size()) == seqLen(static_cast<unsigned char>(u8[0]))) {
            std::u32string c = decode(u8);
            u8.clear();
            insert(c.empty() ? kReplacement : c[0]);
        }
    }

    void escByte(unsigned char b) {
        esc.push_back(static_cast<char>(b));
        if (esc.size() == 2) {
            if (b != '[' && b != 'O') esc.clear();
            return;
        }
        const bool ends = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '~';
        if (!ends) {
            if (esc.size() > kMaxEsc) esc.clear();
            return;
        }
        std::string seq = esc.substr(1);
        esc.clear();
        if (seq == "[A" || seq == "OA")
            histMove(-1);
        else if (seq == "[B" || seq == "OB")
            histMove(+1);
        else if (seq == "[C" || seq == "OC")
            right();
        else if (seq == "[D" || seq == "OD")
            left();
        else if (seq == "[H" || seq == "OH" || seq == "[1~")
            home();
        else if (seq == "[F" || seq == "OF" || seq == "[4~")
            end();
        else if (seq == "[3~") {
            if (pos < buf.size()) erase(pos, 1);
        } else if (seq == "OP" || seq == "[11~")
            showHelp();
    }

    // ---- editing ----
    void bell() {
        if (!beeped) echo("\a");
        beeped = true;
    }

    void insert(char32_t c) {
        std::string bytes;
        appendChar(bytes, c);
        const size_t before = pending.empty() ? 0 : pending.size() + 1;
        if (before + bufBytes + bytes.size() > kMaxLine) {
            bell();
            return;
        }
        bufBytes += bytes.size();
        buf.insert(buf.begin() + static_cast<std::ptrdiff_t>(pos), c);
        changed(pos);
        pos++;
        if (pos == buf.size())
            echo(bytes);
        else
            echo("\x1b[@" + bytes);
    }
    void left() {
        if (pos > 0) moveTo(pos - 1);
    }
    void right() {
        if (pos < buf.size()) moveTo(pos + 1);
    }
    void home() { moveTo(0); }
    void end() { moveTo(buf.size()); }

    void histMove(int step) {
        if (hist.empty()) return;
        size_t to = hidx;
        if (step < 0)
            to = to > 0 ? to - 1 : 0;
        else
            to = std::min(to + 1, hist.size());
        // Staying on the entry the line still shows only puts the cursor at its end.
        if (to == hidx && recalledGen == gen) {
            end();
            return;
        }
        if (!mayWork(buf.size() + (to < hist.size() ? hist[to].size() : 0))) return;
        hidx = to;
        std::u32string next = hidx < hist.size() ? decode(hist[hidx]) : std::u32string();
        const size_t at = next.size();
        replace(std::move(next), at);
        recalledGen = gen;
    }

    // Whether the allowance still pays for `cost` of line work; takes it from it when it does.
    bool mayWork(size_t cost) {
        const auto now = std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - workAt);
        if (ms.count() > 0) {
            const size_t gain = static_cast<size_t>(ms.count()) * (kLineWorkPerSecond / 1000);
            workLeft = std::min(kLineWork, workLeft + gain);
            workAt = now;
        }
        if (cost > workLeft) {
            bell();
            return false;
        }
        workLeft -= cost;
        return true;
    }
    bool mayParse() { return mayWork(pos + 1); }

    void tab() {
        if (tabGen != gen || tabPos != pos) {
            if (!mayParse()) return;
            const std::string before = utf8(buf, 0, pos);
            CLI::Completion c = cli.completions(before);
            if (c.text != before) {
                std::u32string next = decode(c.text);
                const size_t to = next.size();
                next += buf.substr(pos);
                replace(std::move(next), to);
                lastTab = true;
                return;
            }
            tabGen = gen;
            tabPos = pos;
            tabWords = std::move(c.words);
        }
        if (tabWords.size() > 1 || lastTab) {
            echo("\r\n");
            flush();
            cli.printCols(tabWords);
            redraw();
        }
        lastTab = true;
    }

    void showHelp() {
        if (!mayParse()) return;
        echo("\r\n");
        flush();
        cli.help(utf8(buf, 0, pos));
        echo("\r\n");
        redraw();
    }

    void enter(bool cr) {
        lastCR = cr;
        std::string line = utf8(buf);
        buf.clear();
        bufBytes = 0;
        changed(0);
        pos = 0;
        echo("\r\n");
        if (!trimSpace(line).empty() && (hist.empty() || hist.back() != line)) {
            hist.push_back(line);
            if (hist.size() > kMaxHistory) hist.erase(hist.begin());
        }
        hidx = hist.size();
        std::string text = pending.empty() ? line : pending + "\n" + line;
        if (!scriptComplete(text)) {
            pending = text;
            prompt();
            return;
        }
        pending.clear();
        std::string t = trimSpace(text);
        if (t.empty() || (t[0] == '#' && text.find('\n') == std::string::npos)) {
            prompt();
            return;
        }
        exec(text);
    }

    // ---- commands ----
    void exec(const std::string& text) {
        // What the line showed goes out before anything the command writes.
        flush();
        {
            std::lock_guard<std::mutex> l(bmu);
            busy = true;
            running++;
        }
        auto self = shared_from_this();
        if (!cli.r.spawn([self, text] { self->runCommand(text); })) {
            {
                std::lock_guard<std::mutex> l(bmu);
                busy = false;
                running--;
                ahead.clear();
                idle.notify_all();
            }
            echo("\x1b[31minternal error: no task for the command\x1b[0m\r\n");
            prompt();
        }
    }

    void runCommand(const std::string& text) {
        try {
            if (!isClosed()) cli.RunLine(text);
        } catch (const std::exception& e) {
            write(fmt::format("\x1b[31minternal error: {}\x1b[0m\r\n", e.what()));
        } catch (...) {
            write("\x1b[31minternal error: unknown failure\x1b[0m\r\n");
        }
        while (cli.keys.pop(std::chrono::milliseconds(0))) {
        }
        std::lock_guard<std::mutex> k(kmu);
        std::string replay;
        {
            std::lock_guard<std::mutex> l(bmu);
            busy = false;
            replay.swap(ahead);
        }
        if (isClosed()) {
            // Nobody reads the replay or the prompt any more.
        } else if (cli.exit) {
            close();
        } else {
            prompt();
            if (!replay.empty()) take(replay);
            flush();
        }
        std::lock_guard<std::mutex> l(bmu);
        running--;
        idle.notify_all();
    }

    // The end of the terminal's owner: nothing more reaches its writer, and a running
    // command is told to stop, since no key can reach it any more.
    void abandon() {
        {
            std::lock_guard<std::mutex> l(wmu);
            closed = true;
            onClose = nullptr;
        }
        cli.endConsole();
        if (cli.interp) cli.interp->cancel->store(true);
        cli.keys.close();
    }
};

std::function<void(std::string_view)> crlfWriter(std::function<void(std::string_view)> out) {
    return [out = std::move(out)](std::string_view text) {
        std::string s;
        s.reserve(text.size() + 8);
        for (size_t i = 0; i < text.size(); i++) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
            if (text[i] == '\n') s += '\r';
            s += text[i];
        }
        out(s);
    };
}

Term::Term(Router& r, Identity who, const std::string& via, const std::string& addr, Output w)
    : s_(std::make_shared<State>(r, std::move(w))) {
    CLI& c = s_->cli;
    c.who = std::move(who);
    c.via = via;
    c.addr = addr;
    c.interactive = true;
    c.color = true;
    c.width = 100;
    State* st = s_.get();
    c.out = crlfWriter([st](std::string_view text) { st->write(text); });
    // Made here rather than on the first line, so that Ctrl-C can reach its cancel flag
    // from the input task without racing the command task that would make it.
    c.interp = std::make_shared<Interp>(r, c);
}

Term::~Term() {
    s_->abandon();
    // The command's task may still use the router, which its owner may free next; an
    // interrupted command ends within moments, one that ignores it is left to end alone.
    WaitIdle(kAbandonWait);
}

void Term::OnClose(std::function<void()> cb) {
    std::lock_guard<std::mutex> l(s_->wmu);
    s_->onClose = std::move(cb);
}

void Term::Start() {
    auto s = s_;
    std::lock_guard<std::mutex> k(s->kmu);
    s->start();
    s->flush();
}

void Term::Input(std::string_view bytes) {
    auto s = s_;
    std::lock_guard<std::mutex> k(s->kmu);
    if (s->isClosed()) return;
    s->take(bytes);
    s->flush();
}

void Term::SetWidth(int cols) {
    if (cols > 20) s_->cli.width = cols;
}

void Term::Close() {
    auto s = s_;
    s->close();
}

bool Term::Closed() const { return s_->isClosed(); }

bool Term::WaitIdle(std::chrono::milliseconds d) const {
    std::unique_lock<std::mutex> l(s_->bmu);
    return s_->idle.wait_for(l, d, [this] { return s_->running == 0; });
}

CLI& Term::cli() { return s_->cli; }

}  // namespace nelvar
