// The HTTP/1.1 server loop of the web services. The library parses requests; answers are
// written here, since they are plain text with a length.
#include <poll.h>

#include <atomic>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>  // before Boost.Asio: GCC 12 in C++20 misses std::exchange otherwise

#include "core/console.h"
#include "core/stream.h"
#include "core/upload_hold.h"
#include "core/values.h"
#include "http/http.h"

namespace nelvar {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr uint32_t headerLimit = 64 * 1024;
// A body that no handler read is read and dropped up to this size, so that the connection can
// carry the next request; a larger one ends the connection.
constexpr size_t drainLimit = 256 * 1024;
constexpr auto bodyIdle = 60s;   // the longest pause within a body
constexpr auto writeIdle = 60s;  // and within an answer
constexpr size_t writePiece = 256 * 1024;
constexpr auto busyWrite = 5s;  // the longest pause of a peer taking a busy answer
// Uploads that a handler works on with less than this go uncounted among the uploads in
// flight, so that a small one is never refused; so do bodies before a login up to the smaller
// size.
constexpr size_t heldFrom = 1u << 20;
constexpr size_t strangerHeldFrom = 64 * 1024;
// The most one read of a body brings beside what the buffer holds already.
constexpr size_t readPiece = 64 * 1024;
const char* const uploadsBusy = "too many uploads in progress; try again later";
const char* const strangersBusy = "too many requests in progress; try again later";

// The library's synchronous stream over our socket stream: reads wait until a fixed deadline
// and, for a body, no longer than an idle time after the previous read.
class Wire {
  public:
    explicit Wire(SockStream& s) : s_(s) {}

    void fixed(Deadline dl) {
        dl_ = dl;
        idle_ = {};
    }
    // Keeps the fixed deadline.
    void idle(std::chrono::steady_clock::duration d) { idle_ = d; }

    template <class Buffers>
    size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        ec = {};
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            Deadline dl = idle_.count() > 0 ? std::min(dl_, after(idle_)) : dl_;
            std::string err;
            long n = s_.read(static_cast<char*>(b.data()), b.size(), dl, err);
            if (n < 0) {
                ec = err == "i/o timeout" ? asio::error::timed_out : asio::error::connection_reset;
                return 0;
            }
            if (n == 0) ec = asio::error::eof;
            return static_cast<size_t>(n);
        }
        return 0;
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

  private:
    SockStream& s_;
    Deadline dl_ = noDeadline;
    std::chrono::steady_clock::duration idle_{};
};

// A text body that takes memory as its bytes come: the library's own text body reserves the
// whole announced length before the first byte, which a peer could announce and never send.
struct GrowBody {
    using value_type = std::string;

    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(bhttp::header<isRequest, Fields>&, value_type& b) : body_(b) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class Buffers>
        size_t put(const Buffers& buffers, beast::error_code& ec) {
            size_t n = 0;
            for (const auto b : beast::buffers_range_ref(buffers)) {
                body_.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }
        void finish(beast::error_code& ec) { ec = {}; }

      private:
        value_type& body_;
    };
};
using Parser = bhttp::request_parser<GrowBody>;

// Closes gone when the peer of s hangs up (or a kick shuts s), until finished is set. It never
// reads, so a request that arrives meanwhile waits for its turn.
void watchHangUp(SockStream& s, const DoneP& gone,
                 const std::shared_ptr<std::atomic<bool>>& finished) {
    while (!finished->load() && !gone->closed()) {
        pollfd p{s.fd(), POLLRDHUP, 0};
        int k = ::poll(&p, 1, 100);
        if (k > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
            gone->close();
            return;
        }
    }
}

// A request's cut-off (endWith): its watcher wakes at the first of the ends it was given and
// the request's own end, and shuts the connection only while the request is still under way.
struct CutOff {
    std::mutex m;
    bool over = false;  // under m
    DoneP wake = std::make_shared<Done>();

    void watch(SockStream& s) {
        wake->wait();
        std::lock_guard<std::mutex> l(m);
        if (!over) s.abort();
    }
    void finish() {
        {
            std::lock_guard<std::mutex> l(m);
            over = true;
        }
        wake->close();
    }
};

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string httpDate() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
                  tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

// Header text from handlers never breaks the header block, whatever it holds.
void appendHeaderText(std::string& out, std::string_view s) {
    for (char c : s)
        if (c != '\r' && c != '\n') out += c;
}

bool writeOut(SockStream& s, std::string_view data,
              std::chrono::steady_clock::duration idle = writeIdle) {
    while (!data.empty()) {
        std::string_view piece = data.substr(0, writePiece);
        if (!s.writeAll(piece, after(idle)).empty()) return false;
        data.remove_prefix(piece.size());
    }
    return true;
}

// Writes an answer; false when the connection failed. idle bounds each pause of the peer.
bool writeResponse(SockStream& s, const Response& w, bool head, bool close,
                   std::chrono::steady_clock::duration idle = writeIdle) {
    std::string_view body = w.content();
    bool noBody = w.status == 204 || w.status == 304 || (w.status >= 100 && w.status < 200);
    std::string out = "HTTP/1.1 " + std::to_string(w.status) + " " + statusText(w.status) + "\r\n";
    bool hasType = false;
    for (const auto& [k, v] : w.headers) {
        if (equalFoldASCII(k, "Content-Length") || equalFoldASCII(k, "Connection") ||
            equalFoldASCII(k, "Transfer-Encoding") || equalFoldASCII(k, "Date"))
            continue;
        if (equalFoldASCII(k, "Content-Type")) hasType = true;
        appendHeaderText(out, k);
        out += ": ";
        appendHeaderText(out, v);
        out += "\r\n";
    }
    if (!hasType && !noBody && !body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Date: " + httpDate() + "\r\n";
    if (!noBody) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (head || noBody) return writeOut(s, out, idle);
    // Small answers leave in one write; a large body is not copied.
    if (body.size() <= 16 * 1024) {
        out += body;
        return writeOut(s, out, idle);
    }
    return writeOut(s, out, idle) && writeOut(s, body, idle);
}

// Reads a body to its end within its time: a minute, and a second more for every 256 KiB that
// came, so that a trickle ends early whatever length it announced, while a large upload over
// a slow link still arrives. room is asked, before each read, whether the body may grow to
// that many bytes; once it says no, the rest is read and dropped (false).
bool pullBody(Wire& wire, beast::flat_buffer& buf, Parser& p, size_t limit,
              const std::function<bool(size_t)>& room, beast::error_code& ec) {
    p.body_limit(limit);
    std::string& body = p.get().body();
    const auto start = std::chrono::steady_clock::now();
    uint64_t came = 0;
    bool keep = true;
    ec = {};
    while (!p.is_done() && !ec) {
        if (keep && !room(body.size() + buf.size() + readPiece)) {
            keep = false;
            body = std::string();
        }
        wire.fixed(start + bodyTime(came));
        wire.idle(bodyIdle);
        const size_t had = body.size();
        bhttp::read_some(wire, buf, p, ec);
        came += body.size() - had;
        if (!keep) body.clear();
    }
    return keep;
}

// Reads a body to its end without keeping it.
void drainBody(Wire& wire, beast::flat_buffer& buf, Parser& p, size_t limit) {
    beast::error_code ec;
    pullBody(wire, buf, p, limit, [](size_t) { return false; }, ec);
}

// The 503 answer, in the caller's own form where the slot knows it, to a request that found no
// session slot free or no room for its body among the uploads in flight.
void busyAnswer(const Request& req, Response& w, const HTTPSlot& slot, const std::string& why) {
    w = Response();
    if (slot.busy)
        slot.busy(req, w, why);
    else
        httpError(w, 503, "503 Service Unavailable");
    w.set("Retry-After", "1");
    w.set("Server", "Nelvar");
}

// A request that found every session slot taken hears so, and its connection ends. The
// answer is small and the wait for a peer that does not take it short, so that a flood of
// requests holds no task for long.
void answerBusy(SockStream& s, const Request& req, const HTTPSlot& slot) {
    Response w;
    busyAnswer(req, w, slot, "too many sessions");
    writeResponse(s, w, req.method == "HEAD", true, busyWrite);
}

// An answer of the server itself, before any handler saw the request.
void refuse(SockStream& s, int status) {
    Response w;
    httpError(w, status, std::to_string(status) + " " + statusText(status));
    w.set("Server", "Nelvar");
    writeResponse(s, w, false, true);
}

// The path and query of a request target in origin form ("/a?b") or absolute form
// ("http://host/a?b"); false when it is neither or its path does not decode.
bool splitTarget(std::string_view target, Request& req) {
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
        size_t start = target.find("//") + 2;
        size_t slash = target.find_first_of("/?", start);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target.empty()) return false;
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    if (path.empty()) path = "/";
    if (path.front() != '/' && path != "*") return false;
    if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
    return unescapeURL(path, false, req.path);
}

}  // namespace

MemoryBudget& bodiesBeforeLogin() {
    static MemoryBudget strangers(kBodiesBeforeLogin);
    return strangers;
}

std::chrono::steady_clock::duration bodyTime(uint64_t bytes) {
    // A minute, and a second more for every 256 KiB: a large upload over a slow link still
    // arrives, and a trickle ends.
    return std::chrono::seconds(60) + std::chrono::seconds(bytes / (256 * 1024));
}

void serveHTTP(const std::shared_ptr<SockStream>& stream, SSL_CTX* tls, const std::string& peerIn,
               bool tunnelled, const Handler& handler, const SpawnF& spawn, const HTTPSlot& slot) {
    const std::string peer = peerIn.empty() ? remoteAddr(stream->fd()) : peerIn;
    if (tls && !stream->acceptTLS(tls, after(std::chrono::seconds(headerSeconds))).empty()) return;
    Wire wire(*stream);
    beast::flat_buffer buf;
    for (;;) {
        Parser p;
        p.header_limit(headerLimit);
        // Each handler sets its own limit when it reads the body.
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
        beast::error_code ec;
        wire.fixed(after(std::chrono::seconds(headerSeconds)));
        bhttp::read_header(wire, buf, p, ec);
        if (ec) {
            if (ec == bhttp::error::header_limit)
                refuse(*stream, 431);
            else if (ec != bhttp::error::end_of_stream && ec != asio::error::timed_out &&
                     ec != asio::error::connection_reset && ec != asio::error::eof &&
                     ec != bhttp::error::partial_message)
                refuse(*stream, 400);
            return;
        }
        const auto& msg = p.get();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.peer = peer;
        req.tls = tls != nullptr;
        req.tunnelled = tunnelled;
        for (const auto& f : msg)
            req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        if (!splitTarget(std::string(req.target), req)) {
            refuse(*stream, 400);
            return;
        }

        // The request's slot: taken once the request is whole, given back after its answer.
        bool holding = false;
        auto take = [&] {
            if (!holding) holding = !slot.take || slot.take();
            return holding;
        };
        if (p.is_done() && !take()) {
            answerBusy(*stream, req, slot);
            return;
        }

        bool bodyRead = false, bodyFailed = false, continued = false, bodyGiven = false;
        Request::BodyStatus bodyStatus = Request::BodyStatus::ok;
        std::string bodyText;
        size_t bodyLimit = 0;
        // The request's share of the memory for bodies in flight, until its answer is out: of
        // the uploads' once a handler checked the login, else of the bodies before a login.
        UploadHold uploadHold, strangerHold(bodiesBeforeLogin());
        bool stranger = false;
        const bool expectContinue = equalFoldASCII(req.header("Expect"), "100-continue");
        req.readBody = [&](size_t limit, std::string& out, Request::BodyWork work) {
            if (!bodyRead) {
                bodyRead = true;
                bodyLimit = limit;
                stranger = !work;
                if (stranger) work = bodyAlone;
                UploadHold& hold = stranger ? strangerHold : uploadHold;
                const size_t from = stranger ? strangerHeldFrom : heldFrom;
                auto len = p.content_length();
                // A body's share grows with the bytes that came, doubling, up to what its
                // length or the limit allows: an announced length holds nothing by itself.
                const size_t most =
                    len ? static_cast<size_t>(std::min<uint64_t>(*len, limit)) : limit;
                // One that can outgrow the uncounted size counts from its first byte.
                const bool counted = most + work(most) > from;
                size_t share = 0;
                auto room = [&](size_t n) {
                    if (!counted || n <= share || share == most) return true;
                    const size_t next = std::min(std::max({2 * share, n, from}), most);
                    if (!hold.raise(next + work(next))) {
                        // What came so far is dropped with the rest.
                        hold.release();
                        return false;
                    }
                    share = next;
                    p.get().body().reserve(share);
                    return true;
                };
                if (len && *len > limit) {
                    bodyStatus = Request::BodyStatus::tooLarge;
                } else if (!p.is_done() && !room(buf.size() + readPiece)) {
                    bodyStatus = Request::BodyStatus::busy;
                } else if (!p.is_done()) {
                    if (expectContinue && !continued) {
                        continued = true;
                        if (!stream->writeAll("HTTP/1.1 100 Continue\r\n\r\n", after(writeIdle))
                                 .empty())
                            bodyStatus = Request::BodyStatus::failed;
                    }
                    if (bodyStatus == Request::BodyStatus::ok) {
                        beast::error_code rec;
                        const bool kept = pullBody(wire, buf, p, limit, room, rec);
                        if (rec == bhttp::error::body_limit)
                            bodyStatus = Request::BodyStatus::tooLarge;
                        else if (rec)
                            bodyStatus = Request::BodyStatus::failed;
                        else if (!kept)
                            bodyStatus = Request::BodyStatus::busy;
                    }
                }
                if (!take()) bodyStatus = Request::BodyStatus::failed;
                if (bodyStatus == Request::BodyStatus::ok)
                    bodyText = std::move(p.get().body());
                else
                    bodyFailed = true;
            }
            // A large body is handed over, not copied: a second reader of it gets none.
            if (bodyStatus != Request::BodyStatus::ok || bodyGiven) {
                out.clear();
                return bodyGiven ? Request::BodyStatus::failed : bodyStatus;
            }
            if (bodyText.size() > drainLimit) {
                out = std::move(bodyText);
                bodyGiven = true;
            } else {
                out = bodyText;
            }
            return bodyStatus;
        };
        bool hijacked = false;
        req.hijacker = [&](std::string& buffered) -> std::shared_ptr<SockStream> {
            if (bodyRead) return nullptr;
            hijacked = true;
            // What takes the connection over counts it under bounds of its own.
            if (slot.leave) slot.leave();
            buffered.assign(static_cast<const char*>(buf.data().data()), buf.size());
            buf.consume(buf.size());
            return stream;
        };

        DoneP gone;
        auto finished = std::make_shared<std::atomic<bool>>(false);
        req.watchPeer = [&]() -> DoneP {
            if (!gone) {
                gone = std::make_shared<Done>();
                // Without a task to watch, the answer runs until its own end.
                spawn([stream, gone, finished] { watchHangUp(*stream, gone, finished); });
            }
            return gone;
        };

        std::shared_ptr<CutOff> cut;
        req.cutter = [&](const DoneP& end) {
            if (!cut) {
                auto c = std::make_shared<CutOff>();
                if (!spawn([stream, c] { c->watch(*stream); })) return;
                cut = std::move(c);
            }
            end->link(cut->wake);
        };
        // The watcher lets go once the answer is out, or the request ends otherwise.
        struct CutOver {
            std::shared_ptr<CutOff>& cut;
            ~CutOver() {
                if (cut) cut->finish();
            }
        } cutOver{cut};

        Response w;
        bool failed = false;
        try {
            handler(req, w);
        } catch (const std::exception& e) {
            conWrite(std::string("  ! http request error: ") + e.what() + "\n");
            w = Response();
            httpError(w, 500, "internal error");
            w.set("Server", "Nelvar");
            failed = true;
        }
        finished->store(true);
        if (hijacked || w.hijacked) return;
        if (bodyStatus == Request::BodyStatus::busy) {
            busyAnswer(req, w, slot, stranger ? strangersBusy : uploadsBusy);
            // Read and dropped, so that a browser that sends the body before it reads the
            // answer hears it; a client that waits for 100 Continue sends none.
            if (!(expectContinue && !continued)) drainBody(wire, buf, p, bodyLimit);
        }

        // A body nobody read is passed over when it is small; the connection ends otherwise.
        bool keep = msg.keep_alive() && !failed;
        if (keep && !bodyRead && !p.is_done()) {
            std::string dropped;
            keep = req.readBody(drainLimit, dropped, nullptr) == Request::BodyStatus::ok;
        }
        if (bodyFailed) keep = false;
        // A request whose body nobody read counts too, once it is in.
        if (!take()) {
            answerBusy(*stream, req, slot);
            return;
        }
        if (!writeResponse(*stream, w, req.method == "HEAD", !keep) || !keep) return;
        holding = false;
        if (slot.give) slot.give();
    }
}

}  // namespace nelvar
