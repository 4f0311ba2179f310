// The browser console's terminal: the line editor of the Telnet and SSH consoles, spoken over
// a WebSocket.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cli/term.h"
#include "core/router.h"
#include "core/values.h"
#include "http/jsonbody.h"
#include "http/web.h"
#include "http/websocket.h"

namespace nelvar {

namespace {

const char* const kickLine = "\r\n\x1b[33mConnection closed by router (rebooting).\x1b[0m\r\n";
const char* const stopLine = "\r\n\x1b[33mConnection closed by router (stopping).\x1b[0m\r\n";
const char* const quitLine =
    "\r\n\x1b[2mSession closed. Open a new terminal to reconnect.\x1b[0m\r\n";
const char* const idleLine = "\r\n\x1b[2mSession closed after a long idle time.\x1b[0m\r\n";

// The dimmed last line of a terminal that its session's end closes.
std::string closedLine(const std::string& why) {
    return "\r\n\x1b[2mSession closed: " + why + ".\x1b[0m\r\n";
}

// How long a terminal closed from this side waits for the browser's own close frame.
constexpr auto closeWait = std::chrono::seconds(2);

// Closes a terminal from this side after its last line. The browser's answer to the close
// frame ends the terminal's reading; one that gives none is cut off after closeWait.
void closeTerminal(Router& r, const std::shared_ptr<wsConn>& c, std::string_view line) {
    c->close(line);
    std::weak_ptr<wsConn> weak = c;
    if (!r.spawn([weak, quit = r.quit] {
            quit->waitFor(closeWait);
            if (auto open = weak.lock()) open->shutdown();
        }))
        c->shutdown();
}

// Terminals left open in forgotten tabs would otherwise pile up: a user has a few at once,
// the oldest giving way to a new one, and the router a bounded number in all.
constexpr size_t terminalsPerUser = 16;
constexpr size_t terminalsMax = 64;

// How long a terminal may go without a keystroke or a line of output;
// NELVAR_TERMINAL_IDLE (seconds) shortens it for tests.
std::chrono::seconds terminalIdle() {
    static const std::chrono::seconds idle = [] {
        int64_t n = 0;
        const char* v = std::getenv("NELVAR_TERMINAL_IDLE");
        return v && parseInt(v, n) && n > 0 ? std::chrono::seconds(n) : std::chrono::seconds(1800);
    }();
    return idle;
}

// The columns of a resize message {"cols": N}, the key in any case; 0 when it holds none.
int resizeCols(std::string_view text) {
    nlohmann::json j = parseBody(text);
    if (!j.is_object()) return 0;
    int cols = 0;
    for (auto it = j.begin(); it != j.end(); ++it)
        if (equalFoldASCII(it.key(), "cols")) {
            const auto& v = it.value();
            cols = v.is_number_integer() && v.get<int64_t>() > 0 && v.get<int64_t>() <= INT_MAX
                       ? static_cast<int>(v.get<int64_t>())
                       : 0;
        }
    return cols;
}

}  // namespace

void Web::terminal(Request& req, Response& w, const guiSession& s) {
    std::string err;
    std::shared_ptr<wsConn> c = wsUpgrade(req, w, err);
    if (!c) {
        if (!w.hijacked) httpError(w, 400, err);
        return;
    }
    auto close = [this, c](const std::string& why) { closeTerminal(r, c, closedLine(why)); };
    uint64_t id = 0;
    bool open = false;
    std::function<void(const std::string&)> dropped;
    {
        std::lock_guard<std::mutex> l(mu);
        // The session may have ended since its token was looked up: nothing of it opens then.
        auto own = sessions.find(s.token);
        open = own != sessions.end() && own->second.get() == &s;
        size_t mine = 0;
        for (const webTerminal& t : terminals) mine += t.user == s.user;
        if (open && mine >= terminalsPerUser) {
            auto oldest = std::find_if(terminals.begin(), terminals.end(),
                                       [&](const webTerminal& t) { return t.user == s.user; });
            dropped = std::move(oldest->close);
            terminals.erase(oldest);
        }
        if (open && terminals.size() < terminalsMax) {
            id = ++terminalSeq;
            terminals.push_back({id, s.user, s.token, close});
        }
    }
    // Written without the lock, as every write of a terminal: a peer may be slow to take it.
    if (id == 0) {
        close(open ? "too many terminals on this router" : "logged out");
        return;
    }
    if (dropped) dropped("too many terminals for this user");
    // The terminal shows in /user/active while it is open, and ends when its user row goes.
    std::string actID = r.userLogin(s.user, "winbox-terminal", s.addr, s.row, close);
    if (actID.empty()) {
        close("user removed");
        std::lock_guard<std::mutex> l(mu);
        terminals.remove_if([id](const webTerminal& t) { return t.id == id; });
        return;
    }
    c->setIdle(terminalIdle());
    int kick = r.onKick([this, c] {
        bool stopping;
        {
            std::lock_guard<std::mutex> l(r.mu);
            stopping = r.stopping;
        }
        closeTerminal(r, c, stopping ? stopLine : kickLine);
    });
    int64_t cols = 0;
    if (!parseInt(req.query("cols"), cols) || cols > INT_MAX) cols = 0;
    {
        // Leaving this block ends the console: a command still running is interrupted as
        // Ctrl-C would, since nobody is left to read it or to stop it.
        Term term(r, s.who(), "winbox-terminal", s.addr, wsWriter(c));
        term.SetWidth(static_cast<int>(cols));
        term.OnClose([this, c] { closeTerminal(r, c, quitLine); });
        term.Start();
        uint8_t op = 0;
        std::string msg;
        while (c->read(op, msg, err)) {
            if (op == wsText && !msg.empty() && msg[0] == '\x01') {
                term.SetWidth(resizeCols(std::string_view(msg).substr(1)));
                continue;
            }
            touch(s.token);
            term.Input(msg);
        }
        if (err == "idle") {
            closeTerminal(r, c, idleLine);
            // Until the browser's answer, or the cut-off.
            while (c->read(op, msg, err)) {
            }
        }
        r.offKick(kick);
        c->shutdown();
    }
    r.userLogout(actID);
    std::lock_guard<std::mutex> l(mu);
    terminals.remove_if([id](const webTerminal& t) { return t.id == id; });
}

}  // namespace nelvar
