#include "proto/api_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <optional>
#include <thread>

#include "core/console.h"
#include "core/engine.h"
#include "core/net.h"
#include "core/password.h"
#include "core/random.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/services.h"
#include "core/stream.h"
#include "core/tls.h"
#include "core/values.h"
#include "proto/api_wire.h"

namespace nelvar {

namespace {

using namespace std::chrono_literals;

constexpr auto idleLimit = 30min;
constexpr auto writeLimit = 20s;
constexpr auto tlsLimit = 10s;
// How long a refused connection is given to send its login, and to take the answer.
constexpr auto refusalLimit = 2s;
constexpr size_t readBuffer = 64 * 1024;
// Sentences waiting for a slow reader; beyond this the connection is given up.
constexpr size_t outboxCap = 64u << 20;
constexpr size_t batchBytes = 256 * 1024;

using Tag = std::optional<std::string>;

// One sentence of a reply, encoded as its words are added.
class Reply {
  public:
    // expect: about how many bytes the sentence will take, so that it grows once.
    explicit Reply(std::string_view kind, size_t expect = 0) {
        s_.reserve(expect + kind.size() + 2);
        appendWord(s_, {kind});
    }
    Reply& attr(std::string_view key, std::string_view value) {
        appendWord(s_, {"=", key, "=", value});
        return *this;
    }
    Reply& tag(const Tag& t) {
        if (t) appendWord(s_, {".tag=", *t});
        return *this;
    }
    std::string end() {
        s_.push_back('\0');
        return std::move(s_);
    }

  private:
    std::string s_;
};

// The sentences of one connection on their way out. Producers never wait, so a row printed
// under the router lock never waits for the network. Whoever holds the connection's write
// token takes queued sentences in order and writes them.
class Outbox {
  public:
    // False when the box is full. A closed box drops what it is given: the connection is
    // over, or its last word ("!fatal") is already queued. wake calls the writer thread;
    // without it the producer writes the box out itself later, unless it grows large.
    bool push(std::string s, bool wake) {
        {
            std::lock_guard<std::mutex> l(m_);
            if (closed_) return true;
            // One sentence bigger than the cap still goes out when it is alone.
            if (!q_.empty() && bytes_ + s.size() > outboxCap) return false;
            bytes_ += s.size();
            q_.push_back(std::move(s));
            wake = wake || bytes_ >= batchBytes;
        }
        if (wake) cv_.notify_one();
        return true;
    }
    // Waits until something is queued; false once the box is closed and empty.
    bool wait() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return !q_.empty() || closed_; });
        return !q_.empty();
    }
    // Takes queued sentences, several at once so that a burst goes out in one write.
    bool take(std::string& s) {
        std::lock_guard<std::mutex> l(m_);
        if (q_.empty()) return false;
        s = std::move(q_.front());
        q_.pop_front();
        while (!q_.empty() && s.size() < batchBytes) {
            s += q_.front();
            q_.pop_front();
        }
        bytes_ -= std::min(bytes_, s.size());
        return true;
    }
    // No more sentences are taken; those queued still go out unless dropped.
    void close(bool drop) {
        {
            std::lock_guard<std::mutex> l(m_);
            closed_ = true;
            if (drop) {
                q_.clear();
                bytes_ = 0;
            }
        }
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> q_;
    size_t bytes_ = 0;
    bool closed_ = false;
};

struct Sentence {
    std::string cmd;
    Args attrs;
    Tag tag;
    std::vector<std::string> queries;
};

Sentence parse(std::vector<std::string>& words) {
    Sentence s;
    s.cmd = std::move(words[0]);
    for (size_t i = 1; i < words.size(); ++i) {
        std::string& w = words[i];
        if (w[0] == '=') {
            size_t eq = w.find('=', 1);
            if (eq == std::string::npos)
                s.attrs[w.substr(1)] = "";
            else
                s.attrs[w.substr(1, eq - 1)] = w.substr(eq + 1);
        } else if (w.rfind(".tag=", 0) == 0) {
            s.tag = w.substr(5);
        } else if (w.rfind(".proplist=", 0) == 0) {
            s.attrs[".proplist"] = w.substr(10);
        } else if (w[0] == '?') {
            s.queries.push_back(std::move(w));
        }
    }
    return s;
}

// What a refused client hears. The trap answers its login: a client that waits for the
// tagged answer of its login ends on it (one that takes a lone "!fatal" for a quiet close
// would wait for good). The "!fatal" after it is the connection's last word, on which a
// client reading sentence by sentence ends. Both carry the reason.
std::string refusal(const Tag& tag, const std::string& why) {
    Reply tr("!trap");
    tr.attr("message", why);
    return tr.tag(tag).end() + encodeSentence({"!fatal", why});
}

class ApiConn : public std::enable_shared_from_this<ApiConn> {
  public:
    ApiConn(Router& r, std::shared_ptr<SockStream> c, std::string via, std::string host,
            LoginTicketP login)
        : r_(r),
          c_(std::move(c)),
          via_(std::move(via)),
          host_(std::move(host)),
          login_(std::move(login)) {}

    void serve();

  private:
    void send(std::string sentence);
    void reply(const Menu* m, const Tag& tag, const Item& it);
    void done(const Tag& tag, const std::string& result);
    void trapErr(const Tag& tag, const Trap& t);
    void login(const Sentence& s);
    void acceptLogin(const std::string& name, const Router::PasswordTest& matches, const Tag& tag);
    void cancel(const std::string& tag);
    void run(Sentence s);
    void execute(const Sentence& s, Ctx& ctx);
    // What the path of a command tells: the menu whose rows it prints, for their order, and
    // whether it streams.
    struct Known {
        const Menu* menu = nullptr;
        Streaming streaming = Streaming::never;
    };
    Known known(const std::string& cmd);
    void readLoop();
    void writeLoop();
    // Writes what is queued; without wait only when no other task is writing.
    void flush(bool wait);
    void finish();
    // The login gate ends the connection: its time to log in is up, or it gave way to newer
    // ones.
    void closedByGate();
    // The user row it logged in as went: the reading ends, and the reason is the last word.
    void lost(const std::string& why);

    struct Running {
        Tag tag;
        DoneP done;
    };

    Router& r_;
    std::shared_ptr<SockStream> c_;
    std::string user_;
    ItemP row_;  // the /user row the login proved
    std::string session_;
    std::string chal_;
    std::string via_;
    std::string host_;
    LoginTicketP login_;
    bool refused_ = false;             // the login found every session slot taken: the reading ends
    std::atomic<bool> timeUp_{false};  // no login in time: the connection ends with the reason
    std::mutex lostMu_;
    std::string lostWhy_;  // under lostMu_: why the user's session ended, "" while it stands
    Outbox out_;
    std::mutex wmu_;  // the write token: one task writes at a time, sentences in queue order
    // Streaming commands: one entry each, so that two with the same tag both stay
    // stoppable; a tagged /cancel stops every one with that tag.
    std::list<Running> cancels_;
    int streaming_ = 0;  // streaming tasks not yet finished, under cmu_
    std::mutex cmu_;
    std::condition_variable idle_;
    std::mutex knownMu_;  // streaming tasks run commands beside the reading task
    std::string lastCmd_;
    Known last_;
    std::thread writer_;  // started and joined by the reading task
};

// The connection whose reading task runs on this thread: it writes its own replies once a
// command is over, which spares a hand-over to the writer thread per command.
thread_local const ApiConn* readingTask = nullptr;

void ApiConn::send(std::string sentence) {
    // A reader too slow to take what it asked for loses its connection.
    if (!out_.push(std::move(sentence), readingTask != this)) c_->shutdown();
}

void ApiConn::flush(bool wait) {
    std::unique_lock<std::mutex> l(wmu_, std::defer_lock);
    if (wait)
        l.lock();
    else if (!l.try_lock())
        return;  // the holder writes what is queued
    std::string batch;
    while (out_.take(batch)) {
        if (!c_->writeAll(batch, after(writeLimit)).empty()) {
            // Half a sentence may be on the wire: nothing after it could be read right.
            c_->shutdown();
            out_.close(true);
            return;
        }
    }
}

void ApiConn::reply(const Menu* m, const Tag& tag, const Item& it) {
    const auto entries = orderedEntries(m, it);
    size_t bytes = tag ? tag->size() + 10 : 0;
    for (const auto* kv : entries) bytes += kv->first.size() + kv->second.size() + 7;
    Reply re("!re", bytes);
    for (const auto* kv : entries) re.attr(kv->first, kv->second);
    send(re.tag(tag).end());
}

void ApiConn::done(const Tag& tag, const std::string& result) {
    Reply d("!done");
    if (!result.empty()) d.attr("ret", result);
    send(d.tag(tag).end());
}

void ApiConn::trapErr(const Tag& tag, const Trap& t) {
    Reply tr("!trap");
    if (t.Cat != 0) tr.attr("category", std::to_string(t.Cat));
    tr.attr("message", t.Msg);
    send(tr.tag(tag).end());
    done(tag, "");
}

void ApiConn::acceptLogin(const std::string& name, const Router::PasswordTest& matches,
                          const Tag& tag) {
    ItemP row;
    if (Err e = r_.login(name, matches, via_, host_, &row)) {
        trapErr(tag, *e);
        return;
    }
    switch (login_ ? login_->enter() : LoginGate::Ticket::Entry::In) {
        case LoginGate::Ticket::Entry::In:
            break;
        case LoginGate::Ticket::Entry::Full:
            send(refusal(tag, "too many sessions"));
            out_.close(false);
            refused_ = true;
            return;
        case LoginGate::Ticket::Entry::Closed:
            refused_ = true;
            return;
    }
    std::string session =
        r_.userLogin(name, via_, host_, row, [w = weak_from_this()](const std::string& why) {
            if (auto self = w.lock()) self->lost(why);
        });
    if (session.empty()) {
        trapErr(tag, trap("invalid user name or password (6)"));
        return;
    }
    if (!session_.empty()) r_.userLogout(session_);
    user_ = name;
    row_ = std::move(row);
    session_ = std::move(session);
    done(tag, "");
}

void ApiConn::login(const Sentence& s) {
    auto name = s.attrs.find("name");
    auto resp = s.attrs.find("response");
    if (resp != s.attrs.end()) {
        // A challenge answers one login attempt: a seen response cannot be replayed.
        std::string chal = std::move(chal_);
        chal_.clear();
        std::string user = name == s.attrs.end() ? "" : name->second;
        const std::string got = lowerASCII(resp->second);
        // The same check as a password login, disabled users and the group's policy included.
        acceptLogin(
            user,
            [&](const std::string& stored) {
                if (chal.size() != 16 || got.size() != 34) return false;
                return samePassword(got, challengeResponse(stored, chal));
            },
            s.tag);
    } else if (name == s.attrs.end()) {
        unsigned char bytes[16];
        if (!randomBytes(bytes, sizeof bytes)) {
            trapErr(s.tag, trap("internal error: %s", kNoRandom));
            return;
        }
        chal_.assign(reinterpret_cast<char*>(bytes), sizeof bytes);
        done(s.tag, hexLower(chal_));
    } else {
        auto pw = s.attrs.find("password");
        const std::string password = pw == s.attrs.end() ? "" : pw->second;
        acceptLogin(
            name->second, [&](const std::string& stored) { return samePassword(password, stored); },
            s.tag);
    }
}

void ApiConn::cancel(const std::string& tag) {
    std::lock_guard<std::mutex> l(cmu_);
    for (auto it = cancels_.begin(); it != cancels_.end();) {
        if (tag.empty() || (it->tag && *it->tag == tag)) {
            it->done->close();
            it = cancels_.erase(it);
        } else {
            ++it;
        }
    }
}

ApiConn::Known ApiConn::known(const std::string& cmd) {
    // Clients mostly repeat their commands, and neither menus nor paths ever change.
    std::lock_guard<std::mutex> l(knownMu_);
    if (cmd != lastCmd_) {
        last_ = {menuAt(splitCmd(cmd).first), streamingOf(cmd)};
        lastCmd_ = cmd;
    }
    return last_;
}

void ApiConn::execute(const Sentence& s, Ctx& ctx) {
    struct Row {
        ApiConn* conn;
        const Menu* menu;
        const Tag& tag;
    } row{this, known(s.cmd).menu, s.tag};
    Out o;
    try {
        // One pointer captured: the receiver fits inside the function object, not on the heap.
        o = r_.Exec(s.cmd, s.attrs, s.queries, ctx,
                    [rp = &row](const Item& it) { rp->conn->reply(rp->menu, rp->tag, it); });
    } catch (const std::exception& e) {
        o = Trap{std::string("internal error: ") + e.what(), 0};
    } catch (...) {
        o = Trap{"internal error: unknown failure", 0};
    }
    if (!o.ok())
        trapErr(s.tag, *o.err);
    else
        done(s.tag, o.text);
}

void ApiConn::run(Sentence s) {
    Ctx ctx = Ctx::as(Identity{.User = user_, .Row = row_}, via_, host_);
    ctx.done = std::make_shared<Done>();
    if (!isStreaming(known(s.cmd).streaming, s.attrs)) {
        execute(s, ctx);
        return;
    }
    DoneP sig = ctx.done;
    Tag tag = s.tag;
    {
        std::lock_guard<std::mutex> l(cmu_);
        if (streaming_ >= apiMaxStreaming) {
            trapErr(s.tag, trap("too many commands"));
            return;
        }
        cancels_.push_back({s.tag, sig});
        ++streaming_;
    }
    auto unregister = [this, sig] {
        {
            std::lock_guard<std::mutex> l(cmu_);
            cancels_.remove_if([&](const Running& e) { return e.done == sig; });
            --streaming_;
        }
        idle_.notify_all();
    };
    if (!r_.spawn([self = shared_from_this(), s = std::move(s), ctx = std::move(ctx),
                   unregister]() mutable {
            self->execute(s, ctx);
            unregister();
        })) {
        unregister();
        trapErr(tag, trap("internal error: no task for the command"));
    }
}

void ApiConn::readLoop() {
    Deadline dl = noDeadline;
    WireReader rd([&](char* buf, size_t n, std::string& err) { return c_->read(buf, n, dl, err); },
                  readBuffer);
    std::vector<std::string> words;
    readingTask = this;
    struct Leave {
        ~Leave() { readingTask = nullptr; }
    } leave;
    for (;;) {
        flush(false);
        // Until a user is in, only this task answers, and it writes its answers itself: the
        // writer task starts after the login's answer went out, not before it.
        if (!user_.empty() && !writer_.joinable()) writer_ = std::thread([this] { writeLoop(); });
        dl = after(idleLimit);
        // Until a user is in, a peer can make the connection hold only a small sentence.
        if (!readSentence(rd, words, user_.empty() ? apiMaxLoginSentence : apiMaxSentence).empty())
            return;
        if (words.empty()) continue;
        Sentence s = parse(words);
        if (s.cmd == "/login") {
            login(s);
            if (refused_) return;
        } else if (s.cmd == "/cancel") {
            auto t = s.attrs.find("tag");
            cancel(t == s.attrs.end() ? "" : t->second);
            done(s.tag, "");
        } else if (s.cmd == "/quit") {
            send(encodeSentence({"!fatal", "session terminated on request"}));
            out_.close(false);
            return;
        } else if (user_.empty()) {
            trapErr(s.tag, trap("not logged in"));
        } else {
            run(std::move(s));
        }
    }
}

void ApiConn::writeLoop() {
    while (out_.wait()) flush(true);
}

void ApiConn::finish() {
    cancel("");
    {
        std::unique_lock<std::mutex> l(cmu_);
        idle_.wait(l, [&] { return streaming_ == 0; });
    }
    if (!session_.empty()) r_.userLogout(session_);
}

void ApiConn::closedByGate() {
    if (std::chrono::steady_clock::now() < login_->deadline()) {
        c_->shutdown();
        return;
    }
    // The reading ends as at the end of the stream; the reason can still go out.
    timeUp_.store(true);
    c_->shutdownRead();
}

void ApiConn::lost(const std::string& why) {
    {
        std::lock_guard<std::mutex> l(lostMu_);
        lostWhy_ = why;
    }
    c_->shutdownRead();
}

void ApiConn::serve() {
    if (login_)
        login_->onClose([w = weak_from_this()] {
            if (auto self = w.lock()) self->closedByGate();
        });
    try {
        readLoop();
    } catch (const std::exception& e) {
        problem(std::string("api error: ") + e.what());
        c_->shutdown();
    }
    finish();
    if (timeUp_.load() && user_.empty()) send(encodeSentence({"!fatal", "login timeout"}));
    {
        std::lock_guard<std::mutex> l(lostMu_);
        if (!lostWhy_.empty()) send(encodeSentence({"!fatal", "session terminated: " + lostWhy_}));
    }
    out_.close(false);
    if (writer_.joinable())
        writer_.join();
    else
        flush(true);  // the last words of a connection that never logged in
}

// A client that connects while the router is not running has its /login on the way; the
// refusal answers it. The wait for it is short and takes no more than a login may hold; a
// client that sent nothing meanwhile gets the last word alone.
void refuse(SockStream& c, SSL_CTX* tls, const std::string& why) {
    if (tls && !c.acceptTLS(tls, after(tlsLimit)).empty()) return;
    Deadline dl = after(refusalLimit);
    WireReader rd([&](char* buf, size_t n, std::string& err) { return c.read(buf, n, dl, err); },
                  4096);
    std::vector<std::string> words;
    std::string out;
    while (out.empty()) {
        if (!readSentence(rd, words, apiMaxLoginSentence).empty())
            out = encodeSentence({"!fatal", why});
        else if (!words.empty())
            out = refusal(parse(words).tag, why);
    }
    c.writeAll(out, after(refusalLimit));
}

}  // namespace

Streaming streamingOf(const std::string& cmd) {
    std::string p = normPath(cmd);
    auto ends = [&](std::string_view suffix) {
        return p.size() >= suffix.size() &&
               p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends("/listen")) return Streaming::always;
    if (ends("/monitor-traffic") || ends("/monitor")) return Streaming::unlessOnce;
    return p == "/ping" || p == "/tool/ping" || p == "/tool/traceroute" ||
                   p == "/tool/bandwidth-test"
               ? Streaming::always
               : Streaming::never;
}

bool isStreaming(Streaming kind, const Args& attrs) {
    return kind == Streaming::always || (kind == Streaming::unlessOnce && !attrs.count("once"));
}

bool isStreaming(const std::string& cmd, const Args& attrs) {
    return isStreaming(streamingOf(cmd), attrs);
}

void handleAPI(Router& r, const std::shared_ptr<SockStream>& c, SSL_CTX* tls,
               const std::string& peer, LoginTicketP login) {
    bool running;
    {
        std::lock_guard<std::mutex> l(r.mu);
        running = r.state == "running";
    }
    if (!running) {
        refuse(*c, tls, "router is not running");
        return;
    }
    // Clients that write each word in a segment of its own would otherwise wait for our
    // delayed acknowledgement before every next word.
    c->quickAck(true);
    if (tls && !c->acceptTLS(tls, after(tlsLimit)).empty()) return;
    auto conn =
        std::make_shared<ApiConn>(r, c, tls ? "api-ssl" : "api", hostOf(peer), std::move(login));
    conn->serve();
}

void handleAPI(Router& r, int fd, SSL_CTX* tls, const std::string& peer, LoginTicketP login) {
    auto c = std::make_shared<SockStream>(fd);
    int kick = r.onKick([c] { c->shutdown(); });
    handleAPI(r, c, tls, peer.empty() ? remoteAddr(fd) : peer, std::move(login));
    r.offKick(kick);
    c->close();
}

void registerAPIHandlers() {
    serviceHandlers["api"] = [](Router& r, const ConnP& c, const ConnInfo& ci) {
        handleAPI(r, c, nullptr, ci.peer, ci.login);
    };
    serviceHandlers["api-ssl"] = [](Router& r, const ConnP& c, const ConnInfo& ci) {
        // Without a certificate there is no api-ssl to speak.
        if (SSL_CTX* ctx = ci.tls ? sslContext(*ci.tls) : nullptr)
            handleAPI(r, c, ctx, ci.peer, ci.login);
    };
}

}  // namespace nelvar
