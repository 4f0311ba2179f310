// The browser console's terminal: the line editor of the Telnet and SSH consoles, spoken over
// a WebSocket.
#include <climits>
#include <nlohmann/json.hpp>

#include "cli/term.h"
#include "core/router.h"
#include "core/values.h"
#include "http/web.h"
#include "http/websocket.h"

namespace nelvar {

namespace {

const char* const kickLine = "\r\n\x1b[33mConnection closed by router (rebooting).\x1b[0m\r\n";
const char* const quitLine =
    "\r\n\x1b[2mSession closed. Open a new terminal to reconnect.\x1b[0m\r\n";

// The columns of a resize message {"cols": N}, the key in any case; 0 when it holds none.
int resizeCols(std::string_view text) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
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
    int kick = r.onKick([c] {
        c->write(wsText, kickLine);
        c->shutdown();
    });
    int64_t cols = 0;
    if (!parseInt(req.query("cols"), cols) || cols > INT_MAX) cols = 0;
    {
        // Leaving this block ends the console: a command still running is interrupted as
        // Ctrl-C would, since nobody is left to read it or to stop it.
        Term term(r, s.user, "winbox-terminal", s.addr, wsWriter(c));
        term.SetWidth(static_cast<int>(cols));
        term.OnClose([c] {
            c->write(wsText, quitLine);
            c->shutdown();
        });
        term.Start();
        uint8_t op = 0;
        std::string msg;
        while (c->read(op, msg, err)) {
            if (op == wsText && !msg.empty() && msg[0] == '\x01') {
                term.SetWidth(resizeCols(std::string_view(msg).substr(1)));
                continue;
            }
            term.Input(msg);
        }
        r.offKick(kick);
        c->shutdown();
    }
}

}  // namespace nelvar
