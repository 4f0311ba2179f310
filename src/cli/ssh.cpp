#include "cli/ssh.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/cli.h"
#include "cli/hostkeys.h"
#include "cli/term.h"
#include "core/access.h"
#include "core/console.h"
#include "core/net.h"
#include "core/router.h"
#include "core/stream.h"

namespace nelvar {

SCPServer scpServe;

namespace {

using namespace std::chrono_literals;

constexpr int maxAuthFailures = 6;
constexpr auto loginLimit = 30s;
// How long a writer waits for a client that reads nothing before the channel is given up.
constexpr auto writeLimit = 20s;
// Output queued for one channel beyond which its writers wait for the client to read.
constexpr size_t maxBacklog = 1 << 20;
// Received bytes one channel holds for its reader; the rest waits inside the SSH library.
constexpr size_t maxInput = 1 << 20;
// Output bytes gathered into one write to a channel.
constexpr size_t maxPacketData = 32768;
// How long the session waits for more output once some has come, before sending it.
constexpr auto gatherWait = 1ms;
// Session channels open at once on one connection; more are refused.
constexpr size_t maxChannels = 10;
// How long a session whose user is gone waits for its channels' tasks to end and the client
// to close them, before it closes the connection anyway.
constexpr auto endWait = 2s;

// What another task asks of the task that owns the SSH session. End is the session's: its user
// is gone.
struct Post {
    enum Kind { Out, Err, Finish, Close, Resume, End } kind;
    int chan;
    std::string bytes;
    int status = -1;  // Finish and Close: the exit status to send, -1 for none
};

// The only way other tasks reach the session: they queue here and an eventfd wakes the
// session's task, which alone calls the SSH library.
class Mailbox {
  public:
    Mailbox() : efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Mailbox() {
        if (efd_ >= 0) ::close(efd_);
    }
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    int fd() const { return efd_; }
    void post(Post p) {
        {
            std::lock_guard<std::mutex> l(mu_);
            if (closed_) return;
            q_.push_back(std::move(p));
        }
        uint64_t one = 1;
        (void)!::write(efd_, &one, sizeof one);
    }
    std::deque<Post> take() {
        uint64_t n;
        (void)!::read(efd_, &n, sizeof n);
        std::lock_guard<std::mutex> l(mu_);
        return std::exchange(q_, {});
    }
    void close() {
        std::lock_guard<std::mutex> l(mu_);
        closed_ = true;
        q_.clear();
    }

  private:
    int efd_;
    std::mutex mu_;
    std::deque<Post> q_;
    bool closed_ = false;
};

// One channel as the tasks outside the session see it: what they write goes to the
// session's task, what the client sends waits here for them.
class ChanIO : public SSHStream {
  public:
    ChanIO(std::shared_ptr<Mailbox> mb, int id) : mb_(std::move(mb)), id_(id) {}

    long read(char* buf, size_t n, int timeoutMs) override {
        std::unique_lock<std::mutex> l(mu_);
        auto ready = [&] { return head_ < in_.size() || (inEnd_ && !stalled_) || dead_; };
        if (timeoutMs < 0)
            cv_.wait(l, ready);
        else if (!cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), ready))
            return -1;
        size_t have = in_.size() - head_;
        if (have == 0) return 0;
        size_t k = std::min(n, have);
        in_.copy(buf, k, head_);
        head_ += k;
        if (head_ == in_.size()) {
            in_.clear();
            head_ = 0;
        } else if (head_ > maxInput / 2) {
            in_.erase(0, head_);
            head_ = 0;
        }
        // The library keeps what did not fit; ask for it once there is room again.
        if (stalled_ && !asked_ && !dead_ && in_.size() - head_ < maxInput / 2) {
            asked_ = true;
            mb_->post({Post::Resume, id_, {}});
        }
        return static_cast<long>(k);
    }
    void write(std::string_view bytes) override { send(Post::Out, bytes); }
    void writeErr(std::string_view bytes) override { send(Post::Err, bytes); }
    // The channel can no longer be written: the client closed it, the connection ended, or
    // the client took nothing for too long.
    bool gone() {
        std::lock_guard<std::mutex> l(mu_);
        return dead_;
    }

    // The command ended: its output, then the exit status, end of data and close.
    void finish(int status) { mb_->post({Post::Finish, id_, {}, status}); }
    // Closes the channel once the output queued so far is out; the reader sees the end.
    void close(int status) {
        endInput();
        mb_->post({Post::Close, id_, {}, status});
    }
    // Runs when the channel goes away, to stop the command that serves it; null removes it.
    // It runs under the channel's lock, so it must be quick and must not use the channel.
    void onGone(std::function<void()> cb) {
        std::lock_guard<std::mutex> l(mu_);
        gone_ = std::move(cb);
        if (dead_ && gone_) gone_();
    }

    // ---- the session's side ----
    // Takes what fits of the bytes the client sent; the answer is how many were taken.
    size_t deliver(const char* data, size_t n) {
        std::lock_guard<std::mutex> l(mu_);
        if (dead_ || inEnd_) return n;
        size_t room = maxInput - std::min(maxInput, in_.size() - head_);
        size_t k = std::min(n, room);
        in_.append(data, k);
        if (k < n) stalled_ = true;
        cv_.notify_all();
        return k;
    }
    size_t room() {
        std::lock_guard<std::mutex> l(mu_);
        return maxInput - std::min(maxInput, in_.size() - head_);
    }
    // After a resume: the library holds nothing more for this channel, or (full) it still
    // does and the reader asks again once it has room.
    void resumed(bool full) {
        std::lock_guard<std::mutex> l(mu_);
        asked_ = false;
        stalled_ = full;
        cv_.notify_all();
    }
    void endInput() {
        std::lock_guard<std::mutex> l(mu_);
        inEnd_ = true;
        cv_.notify_all();
    }
    void written(size_t n) {
        std::lock_guard<std::mutex> l(mu_);
        backlog_ -= std::min(backlog_, n);
        cv_.notify_all();
    }
    // The channel is gone: writers stop waiting and their output is dropped, readers see
    // the end.
    void kill() {
        std::lock_guard<std::mutex> l(mu_);
        if (dead_) return;
        dead_ = true;
        if (gone_) gone_();
        cv_.notify_all();
    }

  private:
    void send(Post::Kind kind, std::string_view bytes) {
        if (bytes.empty()) return;
        std::unique_lock<std::mutex> l(mu_);
        if (!cv_.wait_for(l, writeLimit, [&] { return dead_ || backlog_ < maxBacklog; })) {
            // A client that takes nothing for this long is gone; its command must not wait
            // for it for ever.
            dead_ = true;
            if (gone_) gone_();
            cv_.notify_all();
            mb_->post({Post::Close, id_, {}, -1});
            return;
        }
        if (dead_) return;
        backlog_ += bytes.size();
        // Posted under the lock, so that the writes of several tasks keep their order.
        mb_->post({kind, id_, std::string(bytes)});
    }

    std::shared_ptr<Mailbox> mb_;
    int id_;
    std::mutex mu_;
    std::condition_variable cv_;
    size_t backlog_ = 0;
    std::string in_;
    size_t head_ = 0;
    bool inEnd_ = false;
    bool stalled_ = false;  // the library holds received bytes that did not fit
    bool asked_ = false;    // a resume is on its way to the session's task
    bool dead_ = false;
    std::function<void()> gone_;
};

// Every line end of a command's output as CR LF; a CR LF already there becomes CR CR LF.
std::string crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

void sessionFailure(SSHStream& io, const std::string& what) {
    io.write("internal error: " + what + "\r\n");
    conWrite("  ! ssh session error: " + what + "\n");
}

// One command of an exec request in a console session of its own: no prompt, no colour.
int runCommand(Router& r, const Identity& who, const std::string& peer, ChanIO& io,
               const std::string& command) {
    CLI c(r);
    c.who = who;
    c.via = "ssh";
    c.addr = peer;
    c.width = 100;
    c.out = [&io](std::string_view text) { io.write(crlf(text)); };
    // A client that goes away stops the command instead of leaving it running unseen.
    io.onGone([&c] { c.endConsole(); });
    if (terminalRunner) terminalRunner(c, command);
    io.onGone(nullptr);
    return c.errors > 0 ? 1 : 0;
}

int runSCP(Router& r, const Identity& who, const std::string& peer, ChanIO& io,
           const std::string& command) {
    if (scpServe) return scpServe(r, who, peer, io, command);
    io.writeErr("scp: file transfer is not available on this router\n");
    return 1;
}

// The session's own view of a channel; lives in the session's task only.
struct Chan {
    class SSHConn* conn = nullptr;
    int id = 0;
    ssh_channel ch = nullptr;
    ssh_channel_callbacks_struct cb{};
    std::shared_ptr<ChanIO> io;
    int width = 100;       // the latest column count of a pty or window-change request
    bool started = false;  // a shell or command runs
    bool reads = false;    // its task reads what the client sends
    std::shared_ptr<Term> term;
    std::deque<std::pair<bool, std::string>> out;  // (error stream, bytes) awaiting the window
    bool ending = false;                           // close once the output is out
    int status = -1;                               // the exit status to send first, -1 for none
    bool sentClose = false;
    bool peerClosed = false;
};

class SSHConn {
  public:
    SSHConn(Router& r, std::string peer, std::shared_ptr<SockStream> ctl, LoginTicketP ticket)
        : r_(r),
          peer_(std::move(peer)),
          ctl_(std::move(ctl)),
          ticket_(std::move(ticket)),
          mb_(std::make_shared<Mailbox>()) {}

    void serve(int fd, const std::vector<HostKey>& keys) {
        bind_ = ssh_bind_new();
        session_ = ssh_new();
        if (!bind_ || !session_ || mb_->fd() < 0 || !configure(keys)) {
            ::close(fd);
            return;
        }
        // From here the library owns fd and closes it with the session.
        if (ssh_bind_accept_fd(bind_, session_, fd) != SSH_OK) return;

        auto gate = std::make_shared<Done>();
        if (!r_.spawn([gate, ctl = ctl_] {
                if (!gate->waitFor(
                        std::chrono::duration_cast<std::chrono::milliseconds>(loginLimit)))
                    ctl->shutdown();
            }))
            return;
        bool in = login();
        gate->close();
        if (!in) return;

        // The user's end closes the connection, once each channel has ended as its task tells:
        // a command that finished first (a backup load, which itself ends the session) still
        // gives its exit status.
        std::string session =
            r_.userLogin(who_.User, "ssh", peer_, row_, [mb = mb_](const std::string&) {
                mb->post({Post::End, 0, {}});
            });
        if (session.empty()) return;
        run();
        r_.userLogout(session);
    }

    ~SSHConn() {
        for (auto& [id, c] : chans_) {
            c->io->kill();
            c->io->endInput();
        }
        mb_->close();
        if (event_) {
            ssh_event_remove_fd(event_, mb_->fd());
            if (session_) ssh_event_remove_session(event_, session_);
            ssh_event_free(event_);
        }
        chans_.clear();  // the session frees the channels themselves
        if (session_) {
            if (ssh_is_connected(session_)) ssh_disconnect(session_);
            ssh_free(session_);
        }
        if (bind_) ssh_bind_free(bind_);
        ctl_->shutdown();
    }

  private:
    bool configure(const std::vector<HostKey>& keys) {
        bool process = false;
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &process);
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BANNER, "ZUVUZA");
        int loaded = 0;
        for (const HostKey& k : keys) {
            std::string text = sshKeyText(k);
            ssh_key key = nullptr;
            if (text.empty() || ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr,
                                                              nullptr, &key) != SSH_OK)
                continue;
            // The bind takes the key over.
            if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key) == SSH_OK)
                loaded++;
            else
                ssh_key_free(key);
        }
        return loaded > 0;
    }

    // The key exchange and the authentication; true once a user is in.
    bool login() {
        srvCb_.userdata = this;
        srvCb_.auth_password_function = [](ssh_session, const char* user, const char* pass,
                                           void* self) {
            return static_cast<SSHConn*>(self)->password(user, pass);
        };
        srvCb_.channel_open_request_session_function = [](ssh_session, void* self) {
            return static_cast<SSHConn*>(self)->openSession();
        };
        ssh_callbacks_init(&srvCb_);
        ssh_set_server_callbacks(session_, &srvCb_);
        ssh_set_message_callback(
            session_,
            [](ssh_session, ssh_message msg, void* self) {
                return static_cast<SSHConn*>(self)->message(msg);
            },
            this);
        ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE);
        if (ssh_handle_key_exchange(session_) != SSH_OK) return false;
        // Only this task calls the library; it must never wait inside it for the client.
        ssh_set_blocking(session_, 0);
        event_ = ssh_event_new();
        if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK ||
            ssh_event_add_fd(
                event_, mb_->fd(), POLLIN, [](socket_t, int, void*) { return 0; }, nullptr) !=
                SSH_OK)
            return false;
        while (!authed_) {
            if (!poll()) return false;
            if (failures_ >= maxAuthFailures) return false;
        }
        return true;
    }

    // One round of the event loop; false once the connection has ended.
    bool poll() {
        int rc = ssh_event_dopoll(event_, 1000);
        if (rc == SSH_ERROR) return false;
        return (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
    }

    int password(const char* user, const char* pass) {
        // The shared login check pauses after a refusal.
        if (!authed_ && !r_.login(user, pass, "ssh", peer_, &row_) && admitted(user))
            return SSH_AUTH_SUCCESS;
        failures_++;
        return SSH_AUTH_DENIED;
    }

    // The user is in, unless every session slot is taken: then the gate has closed the
    // connection.
    bool admitted(const std::string& name) {
        if (!nelvar::loggedIn(ticket_)) return false;
        who_ = Identity{.User = loginName(name), .Row = row_};
        authed_ = true;
        return true;
    }

    // A keyboard-interactive answer that never reached the login check is slowed down like
    // one that failed it.
    void refused() {
        std::this_thread::sleep_for(failedLoginPause("ssh"));
        failures_++;
    }

    // Messages that no other callback takes; answering 1 sends the library's refusal.
    int message(ssh_message msg) {
        if (ssh_message_type(msg) != SSH_REQUEST_AUTH) return 1;
        switch (ssh_message_subtype(msg)) {
            case SSH_AUTH_METHOD_INTERACTIVE:
                return interactive(msg);
            case SSH_AUTH_METHOD_NONE:
                return 1;
            default:
                failures_++;
                return 1;
        }
    }

    int interactive(ssh_message msg) {
        if (!ssh_message_auth_kbdint_is_response(msg)) {
            // The answer that follows carries no user name.
            const char* user = ssh_message_auth_user(msg);
            kbdUser_ = user ? user : "";
            const char* prompts[] = {"Password: "};
            char echo[] = {0};
            return ssh_message_auth_interactive_request(msg, "", "", 1, prompts, echo) == SSH_OK
                       ? 0
                       : 1;
        }
        const char* answer = ssh_userauth_kbdint_getnanswers(session_) == 1
                                 ? ssh_userauth_kbdint_getanswer(session_, 0)
                                 : nullptr;
        if (!authed_ && answer) {
            if (!r_.login(kbdUser_, answer, "ssh", peer_, &row_) && admitted(kbdUser_)) {
                ssh_message_auth_reply_success(msg, 0);
                return 0;
            }
            failures_++;
            return 1;
        }
        refused();
        return 1;
    }

    ssh_channel openSession() {
        if (!authed_ || ending_ || chans_.size() >= maxChannels) return nullptr;
        ssh_channel ch = ssh_channel_new(session_);
        if (!ch) return nullptr;
        auto c = std::make_unique<Chan>();
        c->conn = this;
        c->id = nextChan_++;
        c->ch = ch;
        c->io = std::make_shared<ChanIO>(mb_, c->id);
        ssh_channel_callbacks_struct& cb = c->cb;
        cb.userdata = c.get();
        cb.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int isErr,
                                      void* u) -> int {
            auto* c = static_cast<Chan*>(u);
            if (isErr || !c->reads) return static_cast<int>(len);
            return static_cast<int>(c->io->deliver(static_cast<const char*>(data), len));
        };
        cb.channel_eof_function = [](ssh_session, ssh_channel, void* u) {
            static_cast<Chan*>(u)->io->endInput();
        };
        cb.channel_close_function = [](ssh_session, ssh_channel, void* u) {
            auto* c = static_cast<Chan*>(u);
            c->peerClosed = true;
            c->io->kill();
        };
        cb.channel_pty_request_function = [](ssh_session, ssh_channel, const char*, int cols, int,
                                             int, int, void* u) {
            static_cast<Chan*>(u)->width = cols;
            return 0;
        };
        cb.channel_pty_window_change_function = [](ssh_session, ssh_channel, int cols, int, int,
                                                   int, void* u) {
            auto* c = static_cast<Chan*>(u);
            c->width = cols;
            if (c->term) c->term->SetWidth(cols);
            return 0;
        };
        cb.channel_shell_request_function = [](ssh_session, ssh_channel, void* u) {
            auto* c = static_cast<Chan*>(u);
            return c->conn->shell(*c) ? 0 : 1;
        };
        cb.channel_exec_request_function = [](ssh_session, ssh_channel, const char* command,
                                              void* u) {
            auto* c = static_cast<Chan*>(u);
            return c->conn->exec(*c, command ? command : "") ? 0 : 1;
        };
        // Clients pass their locale and the like; accepted so that they go on, and unused.
        cb.channel_env_request_function = [](ssh_session, ssh_channel, const char*, const char*,
                                             void*) { return 0; };
        ssh_callbacks_init(&cb);
        ssh_set_channel_callbacks(ch, &cb);
        chans_[c->id] = std::move(c);
        return ch;
    }

    bool shell(Chan& c) {
        if (c.started) return false;
        std::shared_ptr<ChanIO> io = c.io;
        auto term = std::make_shared<Term>(r_, who_, "ssh", peer_, [io](std::string_view b) {
            io->write(b);
            return !io->gone();
        });
        term->SetWidth(c.width);
        term->OnClose([io] { io->close(0); });
        if (!r_.spawn([term, io] {
                try {
                    term->Start();
                    char buf[1024];
                    long n;
                    // What the client sent before it went away is left unread: nobody would
                    // see the console work on it.
                    while (!io->gone() && (n = io->read(buf, sizeof buf, -1)) > 0) {
                        term->Input(std::string_view(buf, static_cast<size_t>(n)));
                        if (term->Closed()) return;
                    }
                    term->Close();
                } catch (const std::exception& e) {
                    sessionFailure(*io, e.what());
                    io->close(-1);
                }
            }))
            return false;
        c.started = c.reads = true;
        c.term = std::move(term);
        return true;
    }

    bool exec(Chan& c, const std::string& command) {
        if (c.started) return false;
        bool scp = command.rfind("scp ", 0) == 0;
        if (!r_.spawn([&r = r_, io = c.io, who = who_, peer = peer_, command, scp] {
                int status;
                try {
                    status = scp ? runSCP(r, who, peer, *io, command)
                                 : runCommand(r, who, peer, *io, command);
                } catch (const std::exception& e) {
                    sessionFailure(*io, e.what());
                    io->close(-1);
                    return;
                }
                io->finish(status);
            }))
            return false;
        c.started = true;
        c.reads = scp;
        return true;
    }

    // The logged-in connection until the client or a kick ends it.
    void run() {
        while (poll()) {
            std::deque<Post> posts = mb_->take();
            // A command that prints line by line posts many small writes; a moment's wait
            // lets them gather into few packets, since a client that has to hold the output
            // back slows down badly on a flood of tiny ones.
            if (std::any_of(posts.begin(), posts.end(), [](const Post& p) {
                    return p.kind == Post::Out || p.kind == Post::Err;
                })) {
                std::this_thread::sleep_for(gatherWait);
                for (Post& p : mb_->take()) posts.push_back(std::move(p));
            }
            for (Post& p : posts) apply(p);
            for (auto it = chans_.begin(); it != chans_.end();) {
                Chan& c = *it->second;
                flush(c);
                if (c.peerClosed && !c.sentClose) {
                    ssh_channel_close(c.ch);
                    c.sentClose = true;
                }
                if (c.sentClose && c.peerClosed) {
                    c.io->kill();
                    ssh_channel_free(c.ch);
                    it = chans_.erase(it);
                } else {
                    ++it;
                }
            }
            if (ending_ && (chans_.empty() || std::chrono::steady_clock::now() >= endBy_)) return;
        }
    }

    // The session's user is gone: what its channels run stops, and each channel ends as its
    // task then reports, before the connection closes.
    void endSession() {
        if (ending_) return;
        ending_ = true;
        endBy_ = std::chrono::steady_clock::now() + endWait;
        for (auto& [id, c] : chans_) {
            c->io->kill();
            // Nothing runs on a channel that was never started, so nothing will report.
            if (!c->started) c->ending = true;
        }
    }

    void apply(Post& p) {
        if (p.kind == Post::End) return endSession();
        auto it = chans_.find(p.chan);
        if (it == chans_.end()) return;
        Chan& c = *it->second;
        switch (p.kind) {
            case Post::Out:
            case Post::Err: {
                bool isErr = p.kind == Post::Err;
                if (c.ending || c.sentClose) c.io->written(p.bytes.size());
                // Writes that wait together leave in one packet: a client slows down badly
                // on a flood of tiny ones.
                else if (!c.out.empty() && c.out.back().first == isErr &&
                         c.out.back().second.size() + p.bytes.size() <= maxPacketData)
                    c.out.back().second += p.bytes;
                else
                    c.out.emplace_back(isErr, std::move(p.bytes));
                break;
            }
            case Post::Finish:
            case Post::Close:
                if (!c.ending) c.status = p.status;
                c.ending = true;
                break;
            case Post::Resume:
                resume(c);
                break;
            case Post::End:
                break;
        }
    }

    // Moves what the library kept back for a reader that has room again.
    void resume(Chan& c) {
        char buf[16384];
        for (;;) {
            size_t room = std::min(c.io->room(), sizeof buf);
            if (room == 0) return c.io->resumed(true);
            int n = ssh_channel_read_nonblocking(c.ch, buf, static_cast<uint32_t>(room), 0);
            if (n <= 0) return c.io->resumed(false);
            c.io->deliver(buf, static_cast<size_t>(n));
        }
    }

    // Writes as much queued output as the client's window takes, then ends the channel when
    // its task asked for that.
    void flush(Chan& c) {
        if (c.sentClose || c.peerClosed) return;
        while (!c.out.empty()) {
            auto& [isErr, bytes] = c.out.front();
            uint32_t window = ssh_channel_window_size(c.ch);
            if (window == 0) return;
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(window, bytes.size()));
            int w = isErr ? ssh_channel_write_stderr(c.ch, bytes.data(), n)
                          : ssh_channel_write(c.ch, bytes.data(), n);
            if (w == SSH_ERROR) {
                c.out.clear();
                c.io->kill();
                return;
            }
            if (w <= 0) return;
            bytes.erase(0, static_cast<size_t>(w));
            c.io->written(static_cast<size_t>(w));
            if (bytes.empty()) c.out.pop_front();
        }
        if (!c.ending) return;
        if (c.status >= 0) ssh_channel_request_send_exit_status(c.ch, c.status);
        ssh_channel_send_eof(c.ch);
        ssh_channel_close(c.ch);
        c.sentClose = true;
        c.io->kill();
    }

    Router& r_;
    std::string peer_;
    std::shared_ptr<SockStream> ctl_;  // the connection, for ending it from another task
    LoginTicketP ticket_;
    std::shared_ptr<Mailbox> mb_;
    ssh_bind bind_ = nullptr;
    ssh_session session_ = nullptr;
    ssh_event event_ = nullptr;
    ssh_server_callbacks_struct srvCb_{};
    bool authed_ = false;
    bool ending_ = false;  // the user is gone: the connection closes once the channels have
    std::chrono::steady_clock::time_point endBy_;  // or at the latest then
    int failures_ = 0;
    ItemP row_;     // the /user row the login proved
    Identity who_;  // the logged-in user, as its commands act
    std::string kbdUser_;
    std::map<int, std::unique_ptr<Chan>> chans_;
    int nextChan_ = 1;
};

}  // namespace

void handleSSH(Router& r, const std::shared_ptr<SockStream>& conn, const std::string& peer,
               const std::vector<HostKey>& keys, LoginTicketP login) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        if (r.state != "running") return;
    }
    // The library runs the connection on a copy of the descriptor and closes that copy; the
    // stream keeps the original, through which a kick or the login limit ends it from
    // another task.
    int fd = ::dup(conn->fd());
    if (fd < 0) return;
    SSHConn(r, hostOf(peer), conn, std::move(login)).serve(fd, keys);
}

}  // namespace nelvar
