// The console line editor. Three locks: kmu (input: a whole Input call, and the end of a
// command while it replays type-ahead), bmu (busy flag and type-ahead, short sections) and
// wmu (the writer and the closed flag). kmu comes before the other two; bmu and wmu are
// never held together.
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

size_t utf8Size(const std::u32string& s) {
    size_t n = 0;
    for (char32_t c : s) n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    return n;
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
    size_t bufBytes = 0;  // buf's UTF-8 length, kept by insert and redraw
    bool beeped = false;  // one bell per chunk of input that finds the line full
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
    std::string pending;
    std::mutex kmu;
    std::string ahead;
    std::string u8;

    // ---- output ----
    void write(std::string_view text) {
        std::lock_guard<std::mutex> l(wmu);
        if (closed || !w) return;
        try {
            w(text);
        } catch (const std::exception&) {
            // A transport's failed write shows up on its receiving side; nothing to do here.
        }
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
    void prompt() { write(promptStr()); }

    void redraw() {
        bufBytes = utf8Size(buf);
        std::string s = "\r\x1b[K" + promptStr() + utf8(buf);
        if (pos < buf.size()) s += fmt::format("\x1b[{}D", buf.size() - pos);
        write(s);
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
        write(s);
        prompt();
    }

    // ---- input ----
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
                write("^C\r\n");
                buf.clear();
                bufBytes = 0;
                pending.clear();
                pos = 0;
                prompt();
                break;
            case 0x04:
                if (buf.empty()) {
                    write("\r\n");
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
                if (pos > 0) {
                    buf.erase(--pos, 1);
                    redraw();
                }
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
                buf.erase(pos);
                redraw();
                break;
            case 0x0C:
                write("\x1b[2J\x1b[H");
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
                buf.erase(0, pos);
                pos = 0;
                redraw();
                break;
            case 0x17: {
                size_t i = pos;
                while (i > 0 && buf[i - 1] == U' ') i--;
                while (i > 0 && buf[i - 1] != U' ') i--;
                buf.erase(i, pos - i);
                pos = i;
                redraw();
                break;
            }
            case 0x1B:
                esc.assign(1, '\x1b');
                break;
            case '?': {
                size_t quotes = 0;
                for (size_t i = 0; i < pos; i++)
                    if (buf[i] == U'"') quotes++;
                if (quotes % 2 == 0)
                    showHelp();
                else
                    insert(U'?');
                break;
            }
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
            if (pos < buf.size()) {
                buf.erase(pos, 1);
                redraw();
            }
        } else if (seq == "OP" || seq == "[11~")
            showHelp();
    }

    // ---- editing ----
    void insert(char32_t c) {
        std::string bytes;
        appendChar(bytes, c);
        const size_t before = pending.empty() ? 0 : pending.size() + 1;
        if (before + bufBytes + bytes.size() > kMaxLine) {
            if (!beeped) write("\a");
            beeped = true;
            return;
        }
        bufBytes += bytes.size();
        buf.insert(buf.begin() + static_cast<std::ptrdiff_t>(pos), c);
        pos++;
        if (pos == buf.size()) {
            write(bytes);
        } else {
            redraw();
        }
    }
    void left() {
        if (pos == 0) return;
        pos--;
        write("\x1b[D");
    }
    void right() {
        if (pos >= buf.size()) return;
        pos++;
        write("\x1b[C");
    }
    void home() {
        pos = 0;
        redraw();
    }
    void end() {
        pos = buf.size();
        redraw();
    }

    void histMove(int step) {
        if (hist.empty()) return;
        if (step < 0)
            hidx = hidx > 0 ? hidx - 1 : 0;
        else
            hidx++;
        if (hidx < hist.size()) {
            buf = decode(hist[hidx]);
        } else {
            hidx = hist.size();
            buf.clear();
        }
        pos = buf.size();
        redraw();
    }

    void tab() {
        const std::string before = utf8(buf, 0, pos);
        CLI::Completion c = cli.completions(before);
        if (c.text != before) {
            std::u32string rest = buf.substr(pos);
            buf = decode(c.text);
            pos = buf.size();
            buf += rest;
            redraw();
        } else if (c.words.size() > 1 || lastTab) {
            write("\r\n");
            cli.printCols(c.words);
            redraw();
        }
        lastTab = true;
    }

    void showHelp() {
        write("\r\n");
        cli.help(utf8(buf, 0, pos));
        write("\r\n");
        redraw();
    }

    void enter(bool cr) {
        lastCR = cr;
        std::string line = utf8(buf);
        buf.clear();
        bufBytes = 0;
        pos = 0;
        write("\r\n");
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
            write("\x1b[31minternal error: no task for the command\x1b[0m\r\n");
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
            if (!replay.empty()) feed(replay);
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

Term::Term(Router& r, const std::string& user, const std::string& via, const std::string& addr,
           Output w)
    : s_(std::make_shared<State>(r, std::move(w))) {
    CLI& c = s_->cli;
    c.who = Identity{user};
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
}

void Term::Input(std::string_view bytes) {
    auto s = s_;
    std::lock_guard<std::mutex> k(s->kmu);
    if (s->isClosed()) return;
    s->beeped = false;
    s->feed(bytes);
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
