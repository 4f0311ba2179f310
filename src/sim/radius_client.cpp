// The RADIUS exchange with its resends and deadlines, authentication across the servers,
// the accounting task and the statistics behind /radius/monitor.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/random.h"
#include "core/router.h"
#include "core/timing.h"
#include "sim/radius.h"

namespace nelvar {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a wait looks whether it was told to stop.
constexpr milliseconds kSlice{50};

bool usableSrc(const std::string& src) {
    in_addr a{};
    return src != "0.0.0.0" && inet_pton(AF_INET, src.c_str(), &a) == 1;
}

// At least a header, this request's identifier, and a length field that the datagram holds.
bool candidate(std::string_view got, uint8_t reqID) {
    if (got.size() < 20 || static_cast<uint8_t>(got[1]) != reqID) return false;
    // The length is big-endian, so bytes 1 and 44 mean 300. Without the casts, a byte above 127
    // would turn negative where char is signed.
    const size_t len =
        static_cast<size_t>(static_cast<uint8_t>(got[2])) << 8 | static_cast<uint8_t>(got[3]);
    return len >= 20 && len <= got.size();
}

// Closes the descriptor on every way out of exchange. It also accepts the -1 of a failed dial; a
// copy would close the same descriptor twice.
class socketFD {
  public:
    explicit socketFD(int fd) : fd_(fd) {}
    ~socketFD() {
        if (fd_ >= 0) ::close(fd_);
    }
    socketFD(const socketFD&) = delete;
    socketFD& operator=(const socketFD&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

// The stop must come before the wait: it ends a running exchange and the accounting loop. The wait
// is needed because the task uses the members of this object until it closes ended.
radiusClient::~radiusClient() {
    stop->close();
    acct.close();
    if (ended) ended->wait();
}

bool radiusClient::stopping(const DoneP& cancel) const {
    return stop->closed() || (cancel && cancel->closed());
}

// One counter serves logins and accounting alike. It starts at 1 and wraps from 255 to 0.
uint8_t radiusClient::nextID() {
    std::lock_guard<std::mutex> l(mu);
    return ++id;
}

// The function runs with mu held, so it must not call anything here that locks mu again, such as
// nextID or with itself. An id not seen before gets a fresh row of zeros.
void radiusClient::with(const std::string& server, const std::function<void(radStats&)>& fn) {
    std::lock_guard<std::mutex> l(mu);
    fn(stats[server]);
}

Item radiusClient::monitorItem(const std::string& server) {
    radStats s;
    // Copied under the lock and formatted outside it, so the figures belong to one moment.
    with(server, [&](radStats& st) { s = st; });
    const double ms = std::chrono::duration<double, std::milli>(s.lastRTT).count();
    return Item{{"pending", std::to_string(s.pending)},
                {"requests", std::to_string(s.requests)},
                {"accepts", std::to_string(s.accepts)},
                {"rejects", std::to_string(s.rejects)},
                {"resends", std::to_string(s.resends)},
                {"timeouts", std::to_string(s.timeouts)},
                {"bad-replies", std::to_string(s.badReplies)},
                {"last-request-rtt", s.lastRTT.count() == 0 ? "0ms" : fmtRTT(ms)}};
}

// Returns a connected UDP socket that the caller must close, or -1 with err filled. A source
// address that cannot be bound is no failure: the request leaves from an address the system picks,
// and a warning is given once per source address, even when several servers share it.
int radiusClient::dial(const radServer& s, const std::string& port, std::string& err,
                       std::string& warning) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(s.host.c_str(), port.c_str(), &hints, &res); rc != 0 || !res) {
        const std::string dest = s.host.find(':') != std::string::npos ? "[" + s.host + "]:" + port
                                                                       : s.host + ":" + port;
        err = "lookup " + dest + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        freeaddrinfo(res);
        err = "socket: " + std::string(std::strerror(errno));
        return -1;
    }
    if (usableSrc(s.src)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, s.src.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            bool first;
            {
                std::lock_guard<std::mutex> l(mu);
                first = warned.insert(s.src).second;
            }
            if (first)
                warning = "src-address " + s.src +
                          " is not an address of the computer running Nelvar, RADIUS requests "
                          "leave from the computer's own address";
            // A socket that failed to bind cannot be bound again: start afresh.
            ::close(fd);
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }
    }
    // Connecting a UDP socket sends nothing. It fixes the local address that exchange reads back,
    // limits what is received to datagrams from this server, and lets a refused port show up as an
    // error on the socket. This also catches a second socket call that failed.
    if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        err = "dial: " + std::string(std::strerror(errno));
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// Sends one request up to the given number of times within the budget and returns the first reply
// that verifies, or err. Each resend repeats the same bytes, identifier and authenticator, so a
// late answer to an earlier send is still accepted.
radiusClient::exchangeResult radiusClient::exchange(const radServer& s, const std::string& port,
                                                    const builder& build, int sends,
                                                    std::chrono::nanoseconds budget,
                                                    const DoneP& cancel) {
    exchangeResult out;
    std::string warning;
    socketFD fd(dial(s, port, out.err, warning));
    if (!warning.empty()) out.warnings.push_back(warning);
    if (fd.get() < 0) {
        // A server that cannot be dialled still counts as asked and timed out, so the monitor
        // shows it. Pending was not raised yet and stays as it is.
        with(s.id, [](radStats& st) {
            st.requests++;
            st.timeouts++;
        });
        return out;
    }

    std::string nasAddr = s.src;
    // With no source configured, the address the system chose for this connection is the one the
    // request must name.
    if (!usableSrc(s.src)) {
        sockaddr_in local{};
        socklen_t n = sizeof local;
        char text[INET_ADDRSTRLEN] = "0.0.0.0";
        if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &n) == 0)
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        nasAddr = text;
    }
    const uint8_t reqID = nextID();
    const radRequest req = build(nasAddr, reqID);
    // This return comes before the counters, so a request that was never built is not counted.
    if (req.bytes.empty()) {
        out.err = kNoRandom;
        out.warnings.push_back(std::string(kNoRandom) + ": no request sent to " + s.host);
        return out;
    }
    with(s.id, [](radStats& st) {
        st.requests++;
        st.pending++;
    });
    // Takes back the pending count on every return below. Its destructor locks mu through with, so
    // no return may be made while mu is held.
    struct pendingDone {
        radiusClient& c;
        const std::string& id;
        ~pendingDone() {
            c.with(id, [](radStats& st) { st.pending--; });
        }
    } done{*this, s.id};

    const auto t0 = Steady::now();
    char buf[4096];
    for (int k = 1; k <= sends; k++) {
        // Deadlines are counted from the first send, so delays do not add up: 300 ms and 3 sends
        // give 100, 200 and 300 ms after t0.
        const auto deadline = t0 + budget * k / sends;
        if (k > 1) with(s.id, [](radStats& st) { st.resends++; });
        const auto sent = Steady::now();
        (void)::send(fd.get(), req.bytes.data(), req.bytes.size(), MSG_NOSIGNAL);
        bool failed = false;  // the network refused: nothing more comes for this send
        while (!failed) {
            const auto now = Steady::now();
            if (now >= deadline || stopping(cancel)) break;
            // Rounding down can leave 0 ms, which would make poll spin until the deadline, hence
            // the lower bound of 1 ms. The upper bound of one slice lets a stop be noticed in
            // time.
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
            pollfd p{fd.get(), POLLIN, 0};
            int rc =
                ::poll(&p, 1, static_cast<int>(std::clamp(left, milliseconds(1), kSlice).count()));
            if (rc == 0) continue;
            if (rc < 0) {
                if (errno == EINTR) continue;
                failed = true;
                break;
            }
            ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                failed = true;
                break;
            }
            const std::string_view got(buf, static_cast<size_t>(n));
            radPacket packet;
            // The cheap check comes first, and a datagram that fails any of the three is counted
            // and dropped while the wait goes on. A stray packet therefore cannot end the exchange
            // or use up a send.
            if (!candidate(got, reqID) ||
                !radVerifyReply(got, s.secret, req.auth, req.messageAuth) ||
                !radDecode(got, packet).empty()) {
                with(s.id, [](radStats& st) { st.badReplies++; });
                // A server that signs its replies only the old way gets them all refused:
                // the log says why, once.
                if (req.messageAuth && candidate(got, reqID) &&
                    radVerifyReply(got, s.secret, req.auth, false)) {
                    std::lock_guard<std::mutex> l(mu);
                    if (unsignedFrom.insert(s.host).second)
                        out.warnings.push_back(
                            "reply from " + s.host +
                            " refused: it has no Message-Authenticator although the request had "
                            "one");
                }
                continue;
            }
            const auto rtt = Steady::now() - sent;
            with(s.id, [&](radStats& st) { st.lastRTT = rtt; });
            out.packet = std::move(packet);
            return out;
        }
        // A refusal does not hurry the next send: the server gets its full share of time.
        while (failed && Steady::now() < deadline && !stopping(cancel))
            std::this_thread::sleep_for(std::min(
                kSlice, std::chrono::duration_cast<milliseconds>(deadline - Steady::now()) +
                            milliseconds(1)));
        if (stopping(cancel)) break;
    }
    // Counted once for the exchange, not for each send, and also when a stop cut it short.
    with(s.id, [](radStats& st) { st.timeouts++; });
    out.err = "RADIUS server is not responding";
    return out;
}

// The first server with a verified reply settles the login, a rejection included; only silence or
// a failed send leads to the next. Warnings from the servers passed over are kept and returned
// with the result.
std::pair<radReply, std::vector<std::string>> radiusClient::authenticate(
    const std::vector<radServer>& servers, const std::string& user, const std::string& password,
    const radNAS& nas, const std::string& chap, const DoneP& cancel) {
    std::vector<std::string> warnings;
    for (const radServer& s : servers) {
        auto build = [&](const std::string& nasAddr, uint8_t reqID) {
            return radAccessRequest(reqID, user, password, chap, nas, nasAddr, s.secret);
        };
        // The three sends share one timeout here, so 300 ms leaves 100 ms for each and a login is
        // not held up for long.
        exchangeResult res = exchange(s, s.authPort, build, 3, s.timeout, cancel);
        warnings.insert(warnings.end(), res.warnings.begin(), res.warnings.end());
        if (!res.packet) {
            // A cancelled login asks no further server and comes back as timedOut, like one that
            // got no answer.
            if (stopping(cancel)) break;
            continue;
        }
        radReply reply = radParseReply(*res.packet);
        for (const std::string& what : reply.refused)
            warnings.push_back("reply from " + s.host + " for " + user + ": " + what + ", refused");
        with(s.id, [&](radStats& st) { (reply.accepted ? st.accepts : st.rejects)++; });
        reply.nas = nas;
        return {std::move(reply), std::move(warnings)};
    }
    radReply none;
    none.timedOut = true;
    none.nas = nas;
    return {std::move(none), std::move(warnings)};
}

bool radiusClient::queue(radAcctJob job) { return acct.push(std::move(job)); }

// True only for the first overflow until acctLoop has emptied the queue, so the caller can report
// each spell of overflow once.
bool radiusClient::markFull() {
    std::lock_guard<std::mutex> l(mu);
    const bool first = !full;
    full = true;
    return first;
}

// If spawn refuses, ended stays null, so the destructor has nothing to wait for, and later calls
// do not try again.
void radiusClient::startAccounting(Router& r, const DoneP& quit) {
    // Without a task (no thread to be had, or the router stopping) the jobs wait in the
    // queue, and a full queue says so.
    std::call_once(once, [&] {
        auto done = std::make_shared<Done>();
        if (r.spawn([this, &r, quit, done] {
                // Closes done however the loop is left, even by an exception; otherwise the
                // destructor would wait forever. The task holds its own reference to done.
                struct CloseAtEnd {
                    DoneP d;
                    ~CloseAtEnd() { d->close(); }
                } atEnd{done};
                acctLoop(r, quit);
            }))
            ended = done;
    });
}

void radiusClient::acctLoop(Router& r, DoneP quit) {
    while (!stopping(quit)) {
        // The pop waits a slice at most, so an idle task still sees a stop.
        std::optional<radAcctJob> job = acct.pop(kSlice);
        if (!job) continue;
        // Cleared only once the queue is empty. Clearing it at the first free place would bring a
        // new report for every job while the queue hovers at its limit.
        if (acct.size() == 0) {
            std::lock_guard<std::mutex> l(mu);
            full = false;
        }
        for (const radServer& s : job->servers) {
            auto build = [&](const std::string& nasAddr, uint8_t reqID) {
                return radAccountingRequest(reqID, *job, nasAddr, s.secret);
            };
            // Three times the timeout over three sends gives each send the full timeout, 300 ms of
            // 900 by default. No login waits on this task, so it can be more patient than
            // authenticate.
            exchangeResult res = exchange(s, s.acctPort, build, 3, s.timeout * 3, quit);
            for (const std::string& warning : res.warnings) {
                // The router lock is wanted only for the line; a router that is stopping
                // may hold it while it waits for this task.
                std::unique_lock<std::mutex> l(r.mu, std::defer_lock);
                while (!l.try_lock()) {
                    if (stopping(quit)) return;
                    std::this_thread::sleep_for(milliseconds(5));
                }
                r.log("radius,warning", warning);
            }
            // Code 5 is the Accounting-Response and finishes the job. After any other outcome the
            // next server is tried, and a job that no server took is dropped, not queued again.
            if (res.packet && res.packet->code == 5) break;
            // A stop gives up the job's remaining servers along with whatever is still queued.
            if (stopping(quit)) return;
        }
    }
}

}  // namespace nelvar
