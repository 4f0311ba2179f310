/*
 * Carries out a script's fetch: it settles the target, exchanges the HTTP request and stores,
 * prints or returns the body. Fetch::run goes from local checks to the network, so a bad URL, an
 * unusable file name or a missing route ends the call before a request is sent; finish then deals
 * with the answer. fetchTool wraps the run and logs its outcome, failures included. Several
 * helpers take the router's lock themselves, so it is held in short scopes and released before
 * waiting, exchanging or calling them.
 */
#include "script/ros_fetch.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "cli/cli.h"
#include "core/engine.h"
#include "core/files.h"
#include "core/lab_view.h"
#include "core/router.h"
#include "core/text.h"
#include "core/textenc.h"
#include "core/values.h"
#include "script/ros_interp.h"
#include "script/ros_resolve.h"
#include "script/ros_time.h"

namespace nelvar {

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kDefaultIdle{10'000};
constexpr milliseconds kDefaultDuration{600'000};
constexpr milliseconds kOfflineWait{1'000};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
// The characters of a method or header name.
bool isToken(std::string_view s) {
    // Static, so the lambda can use it without a capture.
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    // all_of is true for an empty range, so an empty name has to be refused separately.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}
// A value that cannot end its header line early.
bool safeValue(std::string_view v) {
    // The length is given because the set contains a NUL, at which a plain literal would be cut to
    // two characters.
    return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Expects the host without brackets, as inet_pton does not accept them; callers pass it through
// unbracket first. The buffer fits the 16 bytes of an IPv6 address.
bool isIPLiteral(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string unbracket(const std::string& host) {
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// A router time text above zero, else the default.
milliseconds limitOf(const std::string& text, milliseconds def) {
    int64_t ns = 0;
    if (!parseROSTime(text, ns) || ns <= 0) return def;
    // The cast drops fractions, so half a millisecond would become a limit of zero; it is raised
    // to 1 ms instead.
    return std::max(milliseconds(1),
                    std::chrono::duration_cast<milliseconds>(std::chrono::nanoseconds(ns)));
}

// Compares names exactly, so they must already be in canonical case. A later value replaces an
// earlier one, which lets a script override the defaults.
void setHeader(std::vector<std::pair<std::string, std::string>>& headers, std::string name,
               std::string value) {
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& h) { return h.first == name; });
    if (it != headers.end())
        it->second = std::move(value);
    else
        headers.emplace_back(std::move(name), std::move(value));
}

// Waits out the time a real router takes to give up on a missing route; false when the
// script was interrupted meanwhile.
bool offlineWait(const Interp& in) {
    // The steady clock is not moved by changes to the system time. Sleeping in slices of 20 ms
    // lets an interrupt end the wait early.
    const auto end = steady::now() + kOfflineWait;
    while (steady::now() < end) {
        if (in.cancelled()) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return !in.cancelled();
}

// The state of a single fetch. It keeps references to the interpreter, arguments and flags, so it
// must not outlive the call that owns them.
class Fetch {
  public:
    Fetch(Interp& in, const Args& args, const std::set<std::string>& flags, bool top)
        : in_(in), args_(args), flags_(flags), top_(top) {}

    Res run() {
        fetchTarget target = targetOf(args_);
        if (!target.err.empty()) return failRes(target.err);
        urlParts url;
        if (!parseURL(target.url, url)) return failRes("failure: invalid url");
        // A mode argument ends up as the scheme of the built URL, so an unsupported mode is
        // refused here as well.
        if (url.scheme != "http" && url.scheme != "https")
            return failRes(
                fmt::format("failure: {} is not supported by the simulator's fetch", url.scheme));

        const std::string output = arg("output").empty() ? "file" : arg("output");
        // Stays empty unless the output is a file; finish reads an empty name as nothing to store.
        std::string file;
        if (output == "file") {
            file = downloadName(arg("dst-path"), url);
            if (file.empty()) return failRes("failure: dst-path names no file");
            // A file that could not be stored is refused before anything is asked for.
            std::lock_guard<std::mutex> l(in_.r.mu);
            if (Err e = checkFilePut(in_.r, in_.c.ctx(), file)) return failRes(e->Msg);
        }

        // routerOnline takes the router's lock itself, which is why the guard above has to end
        // with its block.
        if (!in_.r.routerOnline()) {
            if (!offlineWait(in_)) return ScriptError::interrupted();
            return failRes(
                "failure: connection timeout (the simulated router has no active default route)");
        }

        httpRequest req;
        req.url = url;
        req.idle = limitOf(arg("idle-timeout"), kDefaultIdle);
        req.total = limitOf(arg("duration"), kDefaultDuration);
        req.method = upperASCII(arg("http-method").empty() ? "get" : arg("http-method"));
        req.body = arg("http-data");
        // POST and PUT send a body even when it is empty, and http-data is sent with other methods
        // too. This has to be set before headers() runs, which adds a content type by it.
        req.sendBody = !req.body.empty() || req.method == "POST" || req.method == "PUT";
        if (!isToken(req.method))
            return failRes(fmt::format("failure: invalid method {}", quoteText(req.method)));
        if (Fail err = headers(req)) return *std::move(err);
        // A value other than empty or "no" turns checking on, and the certificates are gathered
        // only then.
        req.verify = !arg("check-certificate").empty() && arg("check-certificate") != "no";
        if (req.verify) req.roots = certPool(in_.r);
        int64_t redirects = 0;
        // An unreadable or negative count means that no redirect is followed. A redirect that
        // comes back as the answer has a status of 300 or more and fails below.
        if (!wholeNumber(arg("http-max-redirect-count"), redirects) || redirects < 0) redirects = 0;
        req.maxRedirects = redirects;
        // Lets the exchange ask for an interrupt while it runs. It captures this object, which
        // outlives the request because the request is local to run.
        req.cancelled = [this] { return in_.cancelled(); };
        // With the real network off (as in the tests) no name reaches the resolver.
        if (!allowRealNetwork.load() && proxyFor(url).empty() && !isIPLiteral(unbracket(url.host)))
            return fetchErr({netFail::NoDNS, "look-ups are off"});

        // Measured around the exchange alone, so the reported duration leaves out the checks
        // before it and the storing after it.
        const auto sent = steady::now();
        httpResponse res = httpExchange(req);
        const auto took = steady::now() - sent;
        // A failed exchange is reported first; the status counts only when there was an answer.
        if (res.err.kind != netFail::None) return fetchErr(res.err);
        if (res.status >= 300)
            return failRes(fmt::format("failure: closing connection: <{} {}> {}", res.status,
                                       statusText(res.status), hostPortOf(url)));
        return finish(url, output, file, std::move(res.body), took);
    }

  private:
    Interp& in_;
    const Args& args_;
    const std::set<std::string>& flags_;
    // Lets finish print its report; without it, a call lacking as-value yields nothing and prints
    // nothing.
    bool top_;

    std::string arg(const char* key) const { return argText(args_, key); }

    // The order sets the precedence: defaults first, then the script's fields, then the
    // Authorization made from user and password, each replacing an earlier header of that name. A
    // password without a user is ignored. An empty result means success.
    Fail headers(httpRequest& req) const {
        setHeader(req.headers, "User-Agent", "Mikrotik/7.x Fetch");
        if (req.sendBody)
            setHeader(req.headers, "Content-Type", "application/x-www-form-urlencoded");
        for (const std::string& piece : splitHeaders(arg("http-header-field"))) {
            size_t colon = piece.find(':');
            // A piece without a colon is no header and is skipped without a failure.
            if (colon == std::string::npos) continue;
            // The canonical form makes the exact comparisons work: "content-type" replaces the
            // default Content-Type, and "host" is caught by the list below. Only the first colon
            // divides, so a value may contain more.
            std::string name = canonicalHeader(trimSpace(piece.substr(0, colon)));
            std::string value = trimSpace(piece.substr(colon + 1));
            if (!isToken(name))
                return ScriptError::error(
                    fmt::format("failure: invalid header field name {}", quoteText(name)));
            if (!safeValue(value))
                return ScriptError::error(
                    fmt::format("failure: invalid header field value for {}", quoteText(name)));
            // The library frames the request itself: a host, length or coding of the
            // script's own would let the request say something other than what is sent.
            if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" ||
                name == "Trailer")
                continue;
            setHeader(req.headers, std::move(name), std::move(value));
        }
        if (!arg("user").empty())
            setHeader(req.headers, "Authorization",
                      "Basic " + base64Encode(arg("user") + ":" + arg("password")));
        return std::nullopt;
    }

    Res finish(const urlParts& url, const std::string& output, const std::string& file,
               std::string body, steady::duration took) {
        // Rounds up to whole KiB: 1024 bytes give 2047 / 1024 = 1, 1025 give 2048 / 1024 = 2, and
        // an empty body gives 0.
        const int64_t kib = static_cast<int64_t>((body.size() + 1023) / 1024);
        // Whole seconds, rounded down, so 2.9 s is reported as 2; the time value below wants
        // nanoseconds.
        const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(took).count();
        ArrP result = newArr();
        result->Map["status"] = Value::str("finished");
        result->Map["downloaded"] = Value::num(kib);
        result->Map["total"] = Value::num(kib);
        result->Map["duration"] = Value::time(secs * 1'000'000'000);
        {
            // The content is prepared before the lock is taken, so other users of the router wait
            // only for the insertion and the log line. A store that fails returns before the
            // finish is logged.
            FileContent fc;
            if (!file.empty()) fc = prepareFile(file, body);
            std::lock_guard<std::mutex> l(in_.r.mu);
            if (!file.empty()) {
                Router::Added put = in_.r.putFile(in_.c.ctx(), fc);
                // Storing can still fail although run checked the name, since the lock was free
                // during the exchange and the router may have changed.
                if (put.err) return failRes(put.err->Msg);
                if (!put.item) return failRes("failure: could not store " + file);
            }
            in_.r.log("fetch,info", "Download from %s FINISHED",
                      url.port.empty() ? url.host : url.host + ":" + url.port);
        }
        // With as-value the script gets the result array; otherwise the call yields nothing, and a
        // report is written for a top-level call.
        if (!flags_.count("as-value")) {
            if (top_) {
                std::string report = fmt::format(
                    "      status: finished\n  downloaded: {}KiB\n       total: {}KiB\n"
                    "    duration: {}s\n",
                    kib, kib, secs);
                if (output == "user") report += "        data: " + trimSpace(body) + "\n";
                in_.write(report);
            }
            return Value::nothing();
        }
        if (output == "user" || output == "user-with-headers")
            result->Map["data"] = Value::str(std::move(body));
        return Value::array(std::move(result));
    }
};

Res fetchTool(Interp& in, Args& args, const std::set<std::string>& flags, bool top) {
    const auto start = steady::now();
    // Worked out here again because run can fail before it has built a request, and the log needs
    // a method in that case too.
    const std::string method =
        upperASCII(argText(args, "http-method").empty() ? "get" : argText(args, "http-method"));
    Res res = Fetch(in, args, flags, top).run();
    const auto ms = std::chrono::duration_cast<milliseconds>(steady::now() - start).count();
    // noteFetch locks the router, so it comes after run has let go of the lock. The URL passes
    // through logURL, which removes the query and the user part before it is kept.
    in.r.noteFetch(Clock::now(), method, logURL(argText(args, "url")), res.ok(),
                   res.ok() ? "finished" : res.err->Msg, ms, in.jobName);
    return res;
}

}  // namespace

// A comma splits only where a name and a colon follow, so commas inside values survive. In
// "Accept: a, b,X-Id: 7" the first comma is followed by b and another comma and stays; the second
// is followed by "X-Id:" and splits. The pieces keep their outer blanks, which headers() trims.
std::vector<std::string> splitHeaders(std::string_view text) {
    std::vector<std::string> out;
    // Empty or blank text gives no pieces; without this return the last line would add one.
    if (std::all_of(text.begin(), text.end(), isBlank)) return out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != ',') continue;
        size_t j = i + 1;
        while (j < text.size() && isBlank(text[j])) j++;
        size_t name = j;
        while (j < text.size() && isNameChar(text[j])) j++;
        if (j == name) continue;
        while (j < text.size() && isBlank(text[j])) j++;
        if (j < text.size() && text[j] == ':') {
            out.emplace_back(text.substr(start, i - start));
            // The next piece starts right after the comma, and i is not moved to j, so the
            // characters looked at ahead are still scanned for commas.
            start = i + 1;
        }
    }
    out.emplace_back(text.substr(start));
    return out;
}

// A letter at the start or right after a hyphen becomes upper case, the others lower case:
// "x-API-key" gives "X-Api-Key". Only ASCII letters change.
std::string canonicalHeader(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

fetchTarget targetOf(const Args& args) {
    const std::string url = argText(args, "url");
    if (!url.empty()) return {url, ""};
    const std::string address = argText(args, "address");
    if (address.empty()) return {"", "failure: url or address must be given"};
    const std::string mode = argText(args, "mode").empty() ? "http" : argText(args, "mode");
    const std::string port = argText(args, "port");
    std::string path = argText(args, "src-path");
    // One leading slash is removed because the join below adds its own.
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    return {mode + "://" + address + (port.empty() ? "" : ":" + port) + "/" + path, ""};
}

std::string logURL(std::string_view url) {
    // Without a question mark find gives npos, and substr then keeps the whole text.
    url = url.substr(0, url.find('?'));
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    size_t host = scheme + 3;
    size_t end = url.find_first_of("/#", host);
    // The search for '@' is confined to the part before the path, so one in the path is not taken
    // for the end of a user name.
    std::string_view authority = url.substr(host, end == std::string_view::npos ? end : end - host);
    // The last '@' is the divider, as a user name or password written unescaped may hold one
    // itself.
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

// Takes dst-path if given, else the last segment of the URL's path: "/a/b.txt/" gives b.txt and
// "/" gives index.html. The result is empty only when a given dst-path cleans to nothing, which
// run reports as a failure.
std::string downloadName(const std::string& dst, const urlParts& u) {
    if (!dst.empty()) return cleanPath(dst);
    std::string path = u.writtenPath.empty() ? u.path : u.writtenPath;
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    const std::string base = path.substr(path.rfind('/') + 1);
    // ".../." names the folder's index, not the folder.
    std::string name = base == "." ? "" : cleanPath(base);
    return name.empty() ? "index.html" : name;
}

// Builds the peer's name for the failure message. A host name is replaced by its looked-up
// address, and stays if the look-up gives none.
std::string hostPortOf(const urlParts& u) {
    std::string host = unbracket(u.host);
    if (!isIPLiteral(host)) {
        std::string addr = lookupHost(host, "");
        if (!addr.empty()) host = addr;
    }
    std::string port = u.port;
    if (port.empty()) port = u.scheme == "https" ? "443" : "80";
    // The port is kept apart, so a colon here means an IPv6 address, which needs brackets to tell
    // it from the port.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + port;
}

// An unlisted code gives an empty text, so a 599 appears as "<599 >" in the message. The views
// point to literals and stay valid after the call.
std::string_view statusText(long code) {
    static const std::map<long, std::string_view> texts = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    auto it = texts.find(code);
    return it == texts.end() ? std::string_view() : it->second;
}

// Certificate kinds are settled before the text is looked at, so a word such as "timeout" in their
// text cannot turn them into a timeout.
ScriptError fetchErr(const netError& e) {
    switch (e.kind) {
        case netFail::UntrustedCA:
            return ScriptError::error("failure: SSL: no trusted CA certificate found (6)");
        case netFail::HostMismatch:
            return ScriptError::error("failure: SSL: hostname does not match certificate (6)");
        case netFail::BadCert:
            return ScriptError::error("failure: SSL: certificate is not valid (6)");
        default:
            break;
    }
    // The lower-case copy is for searching; the message at the end uses the text as it came.
    std::string lower = e.text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (e.kind == netFail::Timeout || lower.find("timeout") != std::string::npos ||
        lower.find("timed out") != std::string::npos || lower.find("deadline") != std::string::npos)
        return ScriptError::error("failure: connection timeout");
    switch (e.kind) {
        case netFail::NoDNS:
            return ScriptError::error("failure: could not resolve dns name");
        case netFail::Refused:
            return ScriptError::error("failure: connection refused");
        case netFail::Cancelled:
            // An interrupt is passed on as such rather than as a failure message.
            return ScriptError::interrupted();
        default:
            return ScriptError::error("failure: " + e.text);
    }
}

// Copies the certificates out under the lock, so the exchange can use them without holding it.
trustRoots certPool(Router& r) {
    trustRoots roots;
    std::lock_guard<std::mutex> l(r.mu);
    // Anything but "not-trusted", an empty setting included, keeps the system's roots in use.
    roots.system = r.single("/certificate/settings")->get("builtin-trust-anchors") != "not-trusted";
    for (const ItemP& row : r.table("/certificate").Items)
        if (row->get("trusted") == "true" && !row->get("_pem").empty())
            roots.pems.push_back(row->get("_pem"));
    return roots;
}

// Takes the lock, so the caller must not hold it. New entries go to the back and the oldest leave
// at the front, which keeps the log at kFetchLogSize entries at most.
void Router::noteFetch(Clock::time_point at, const std::string& method, const std::string& url,
                       bool ok, const std::string& msg, int64_t ms, const std::string& job) {
    std::lock_guard<std::mutex> l(mu);
    fetchLog.push_back({at, method, url, ok, msg, ms, job});
    while (fetchLog.size() > kFetchLogSize) fetchLog.pop_front();
}

// Wants a running router, an online lab if there is one, and an enabled default route. A router
// without a route table counts as offline.
bool Router::routerOnline() {
    std::lock_guard<std::mutex> l(mu);
    if (state != "running" || (lab && !lab->online)) return false;
    auto t = T.find("/ip/route");
    if (t == T.end()) return false;
    return std::any_of(t->second.Items.begin(), t->second.Items.end(), [](const ItemP& rt) {
        // A route with no active value counts as active; only another text there than "true" rules
        // it out.
        const std::string& active = rt->get("active");
        return rt->get("dst-address") == "0.0.0.0/0" && rt->get("disabled") != "true" &&
               (active == "true" || active.empty());
    });
}

void registerFetch() {
    // Makes the command known under its path; a repeated call just sets the same entry again.
    scriptTools["/tool/fetch"] = fetchTool;
}

}  // namespace nelvar
