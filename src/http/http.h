// HTTP requests and answers as the web handlers see them, and the server that reads them off
// a connection. Only server.cpp knows the HTTP library, which is costly to compile.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tasks.h"
#include "core/types.h"

namespace nelvar {

class MemoryBudget;
class SockStream;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared without regard to case; null when absent.
const std::string* findHeader(const Headers& h, std::string_view name);

struct Request {
    std::string method;    // "GET", "POST", ...
    std::string target;    // the request URI as received: path and query
    std::string path;      // the path, decoded
    std::string rawQuery;  // what follows "?", undecoded
    Headers headers;
    std::string peer;  // the remote end as "host:port" ("[host]:port" for IPv6)
    bool tls = false;
    // A connection that did not come straight from a listener of this machine (a tunnel):
    // its peer address is what the far side says it is.
    bool tunnelled = false;
    // Passed the Host and Origin checks of the router that took it first, so that a lab
    // router it is handed on to does not judge the primary's names again.
    bool admitted = false;

    // The header's first value, or "" when absent.
    std::string header(std::string_view name) const;
    std::string host() const { return header("Host"); }
    // The first value of a query parameter, decoded; "" when absent.
    std::string query(std::string_view name) const;
    bool hasQuery(std::string_view name) const;
    // Every query parameter in the order given, names and values decoded; a parameter that
    // does not decode is left out.
    std::vector<std::pair<std::string, std::string>> params() const;

    enum class BodyStatus { ok, tooLarge, failed, busy };
    // What a handler holds beside a body of that many bytes while it works on it.
    using BodyWork = size_t (*)(size_t body);
    // The whole body, at most limit bytes; read from the connection on the first call. A body
    // over the limit is not read: tooLarge, and the connection closes after the answer.
    // A handler that has checked the caller's login names what it holds beside the body
    // (work; bodyAlone for nothing): such a body counts among the uploads in flight as its
    // bytes come, and past their bound it is not kept: busy, and the server answers 503
    // itself, whatever the handler answered. A body read before any login check counts
    // against the bodies before a login instead, in the same way, so that strangers' bodies
    // neither keep users' uploads out nor grow the process without end.
    BodyStatus body(size_t limit, std::string& out, BodyWork work = nullptr);

    // Takes the connection over (a WebSocket): the stream, and the bytes already read past
    // the request's header in buffered. The server then writes no answer and leaves the
    // stream to the caller. Null when this request cannot be taken over.
    std::shared_ptr<SockStream> hijack(std::string& buffered);

    // A signal that closes when the peer hangs up while the answer is still being made, for
    // commands that run until someone stops them; null when the connection cannot tell.
    DoneP peerGone();

    // Cuts the connection off when end closes while this request is under way, from its body
    // to the last byte of its answer: a body still coming is cut short, an answer still going
    // out breaks off. For what must not outlive whoever asked for it, such as a download of a
    // console session that ends. Nothing happens when the connection cannot be watched.
    void endWith(const DoneP& end);

    // Set by whoever delivers the request.
    std::function<BodyStatus(size_t, std::string&, BodyWork)> readBody;
    std::function<std::shared_ptr<SockStream>(std::string&)> hijacker;
    std::function<DoneP()> watchPeer;
    std::function<void(const DoneP&)> cutter;
};

// The work of a handler that holds nothing beside the body it read.
inline size_t bodyAlone(size_t) { return 0; }

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // A body that lives as long as the program (an embedded file); used when set, so that
    // large static files are not copied.
    std::string_view fixedBody;
    bool hijacked = false;  // the connection was taken over: nothing is written

    // Replaces every header of that name.
    void set(std::string_view name, std::string value);
    void add(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
    std::string get(std::string_view name) const;
    std::string_view content() const { return fixedBody.data() ? fixedBody : body; }
};

using Handler = std::function<void(Request&, Response&)>;

// The standard reason phrase of a status code.
const char* statusText(int code);

// The server's plain error answer: text/plain, the message and a line end.
void httpError(Response& w, int status, std::string_view msg);
// 404 "404 page not found".
void notFound(Response& w);
// A redirect to url with the code; GET and HEAD also get a short page with the link.
void redirect(const Request& req, Response& w, const std::string& url, int code);

// The parameters of a query or form body in order, decoded; a broken escape drops its
// parameter.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q);

// Escapes a text for a URL query value (blanks become "+").
std::string queryEscape(std::string_view s);
// Escapes one element of a URL path: a blank becomes "%20", and "/" and "?" are escaped too,
// so the text stays one element.
std::string pathEscape(std::string_view s);
// Decodes %XX escapes, and "+" as a blank when plusSpace; false on a broken escape.
bool unescapeURL(std::string_view s, bool plusSpace, std::string& out);
// The canonical form of a URL path: "." and ".." resolved, repeated "/" merged, a trailing
// "/" kept.
std::string cleanURLPath(std::string_view p);

// How long a request's header may take to arrive, counted from the moment the server starts
// waiting for it.
constexpr int headerSeconds = 20;

// What the bodies read before any login check may hold at once, across every connection and
// router of the process: eight of the largest that the browser console's calls take, whose
// session is in the body. Anyone may send such a body, so this bound is what strangers'
// bodies cost. A body of at most 64 KiB (a login, a portal's form) goes uncounted, so that a
// flood of large ones keeps no login out.
inline constexpr size_t kBodiesBeforeLogin = 64u << 20;
MemoryBudget& bodiesBeforeLogin();

// How long a request's body may take to arrive in all, for a body of that many bytes.
std::chrono::steady_clock::duration bodyTime(uint64_t bytes);

// A connection's hold on its service's max-sessions. HTTP logs in per request: a request
// takes a slot once it has arrived whole, so that connections that trickle in their requests
// keep nobody out, and gives it back while the connection waits for the next request. A
// connection taken over (a WebSocket) leaves the count, having bounds of its own. Empty
// functions: nothing to count.
struct HTTPSlot {
    // false: no slot is free, and the request is answered with busy; the connection then ends
    std::function<bool()> take;
    std::function<void()> give;
    std::function<void()> leave;
    // The 503 answer, with the reason, to a request that found no slot free or no room
    // among the uploads in flight; without one a plain 503.
    std::function<void(const Request&, Response&, const std::string& why)> busy;
};

// Serves HTTP/1.1 requests on a connection until the peer closes it, an answer ends it or a
// read times out; the caller closes the stream afterwards (unless a handler took it over).
// With tls the connection starts with the TLS handshake. peer is the remote "host:port";
// when empty it is read from the socket. spawn starts the watcher that tells a long answer
// that its peer hung up.
void serveHTTP(const std::shared_ptr<SockStream>& stream, SSL_CTX* tls, const std::string& peer,
               bool tunnelled, const Handler& handler, const SpawnF& spawn,
               const HTTPSlot& slot = {});

}  // namespace nelvar
