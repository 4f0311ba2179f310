// The line editor of an interactive console. A transport (Telnet, the SSH shell, the browser
// terminal) hands it the bytes the user's terminal sends; it edits one line on a VT100/ANSI
// terminal, keeps the history, offers help and completion, runs every finished line as one
// command in a task of its own, passes keys to a running command and queues type-ahead.
// Everything the console shows reaches the transport through its writer, with CR LF line ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/types.h"

namespace nelvar {

struct Router;
struct CLI;

// A writer that turns every line end, LF or CR LF, into CR LF before passing the text on;
// for consoles that write command output to a terminal without a line editor.
std::function<void(std::string_view)> crlfWriter(std::function<void(std::string_view)> out);

class Term {
  public:
    // Receives every byte the console shows. It is called under the terminal's write lock,
    // from the task that called Input or from a command's task, so it must not call back
    // into this Term. It answers false once its connection can no longer be written: the
    // terminal then closes without its close callback, drops its output and stops working
    // on received bytes, even in the middle of a chunk.
    using Output = std::function<bool(std::string_view)>;

    // A console for the logged-in user, as who (the row it logged in as); via is "telnet",
    // "ssh" or "winbox-terminal", addr the peer's address. Colour and the interactive flag are
    // on, the width is 100.
    Term(Router& r, Identity who, const std::string& via, const std::string& addr, Output w);
    // Closes the terminal without calling the close callback, interrupts a running command
    // and waits a few seconds at most for it to end; its output is dropped.
    ~Term();
    Term(const Term&) = delete;
    Term& operator=(const Term&) = delete;

    // Called once when the terminal closes: Ctrl-D on an empty line, quit, or Close. It may
    // run inside Input or in a command's task, so it must neither call Input nor destroy the
    // Term; it should make the transport end its connection.
    void OnClose(std::function<void()> cb);

    // Writes the banner and the first prompt.
    void Start();
    // Processes received bytes in order; returns when they are handled, never waits for a
    // running command.
    void Input(std::string_view bytes);
    // The terminal's width in columns; values of 20 and below are ignored.
    void SetWidth(int cols);
    // Closes the terminal once and calls the close callback; later output is dropped.
    void Close();
    bool Closed() const;

    // Waits up to d until no command of this console runs; true when none does.
    bool WaitIdle(std::chrono::milliseconds d) const;

    // The console session behind the terminal (user, colour, width, current menu).
    CLI& cli();

  private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace nelvar
