/*
 * Implements the request and response objects that the handlers share, along with URL and query
 * text handling. Query lookups on a request run through one decoding loop, so they agree on which
 * parameters exist. What depends on the connection (reading the body, taking over the socket,
 * watching the peer) goes through callbacks on the request, and without one each call falls back
 * to a harmless result. Answers are built in a Response, whose helpers replace what a handler had
 * set before.
 */
#include "http/http.h"

#include <vector>

#include "core/textenc.h"
#include "core/values.h"
#include "http/tpl.h"

namespace nelvar {

const std::string* findHeader(const Headers& h, std::string_view name) {
    // The first match wins, in any letter case. The pointer leads into h, so it must not be used
    // after the headers change.
    for (const auto& [k, v] : h)
        if (equalFoldASCII(k, name)) return &v;
    return nullptr;
}

std::string Request::header(std::string_view name) const {
    const std::string* v = findHeader(headers, name);
    return v ? *v : std::string();
}

namespace {

// Calls f(name, value) for every parameter of a query, both decoded, until f answers true.
template <class F>
void eachQuery(std::string_view q, F&& f) {
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        // The rest is cut off before the part is looked at, so a skipped part cannot stall the
        // loop. "a=1&&b" gives ("a", "1") and ("b", ""): the empty part is dropped and a name
        // without "=" has an empty value.
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (part.empty()) continue;
        size_t eq = part.find('=');
        std::string k, v;
        // A parameter with a broken escape is skipped alone and the others still count: in
        // "t=%zz&t=5" the value found for t is "5".
        if (!unescapeURL(part.substr(0, eq), true, k)) continue;
        if (eq != std::string_view::npos && !unescapeURL(part.substr(eq + 1), true, v)) continue;
        if (f(k, v)) return;
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
    std::vector<std::pair<std::string, std::string>> out;
    eachQuery(q, [&](std::string& k, std::string& v) {
        out.emplace_back(std::move(k), std::move(v));
        return false;
    });
    return out;
}

// Gives the first match; unlike header names, parameter names must match in letter case. An empty
// result means absent or empty, and hasQuery() tells which.
std::string Request::query(std::string_view name) const {
    std::string found;
    eachQuery(rawQuery, [&](const std::string& k, std::string& v) {
        if (k != name) return false;
        found = std::move(v);
        return true;
    });
    return found;
}

bool Request::hasQuery(std::string_view name) const {
    bool found = false;
    eachQuery(rawQuery,
              [&](const std::string& k, const std::string&) { return found = k == name; });
    return found;
}

std::vector<std::pair<std::string, std::string>> Request::params() const {
    std::vector<std::pair<std::string, std::string>> out;
    eachQuery(rawQuery, [&](std::string& k, std::string& v) {
        out.emplace_back(std::move(k), std::move(v));
        return false;
    });
    return out;
}

Request::BodyStatus Request::body(size_t limit, std::string& out, BodyWork work) {
    // A request without a reader has an empty body, which is no error. out is cleared so that no
    // older text of the caller's passes for the body.
    if (!readBody) {
        out.clear();
        return BodyStatus::ok;
    }
    return readBody(limit, out, work);
}

std::shared_ptr<SockStream> Request::hijack(std::string& buffered) {
    return hijacker ? hijacker(buffered) : nullptr;
}

// Null when nothing can watch the connection, so callers test the result before linking to it.
DoneP Request::peerGone() { return watchPeer ? watchPeer() : nullptr; }

void Request::endWith(const DoneP& end) {
    if (cutter && end) cutter(end);
}

void Response::set(std::string_view name, std::string value) {
    // Removes each entry of that name, in any letter case, before adding the new one. A header
    // that has to appear several times therefore cannot be built with set().
    std::erase_if(headers, [&](const auto& h) { return equalFoldASCII(h.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::get(std::string_view name) const {
    const std::string* v = findHeader(headers, name);
    return v ? *v : std::string();
}

const char* statusText(int code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Request Entity Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "";
    }
}

void httpError(Response& w, int status, std::string_view msg) {
    w.status = status;
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.set("X-Content-Type-Options", "nosniff");
    // A fixed body left by the handler would otherwise remain beside the error text. The header
    // entries not named here are kept.
    w.fixedBody = {};
    w.body.assign(msg);
    w.body += '\n';
}

void notFound(Response& w) { httpError(w, 404, "404 page not found"); }

void redirect(const Request& req, Response& w, const std::string& url, int code) {
    w.status = code;
    w.set("Location", url);
    w.fixedBody = {};
    w.body.clear();
    // Only GET and HEAD get the short page with the link. The URL is escaped for HTML there, while
    // Location carries it unchanged, so the caller must pass one that is already encoded.
    if (req.method == "GET" || req.method == "HEAD") {
        w.set("Content-Type", "text/html; charset=utf-8");
        w.body = "<a href=\"" + htmlEscape(url) + "\">" + statusText(code) + "</a>.\n\n";
    }
}

namespace {

const char kHex[] = "0123456789ABCDEF";

bool unreservedURL(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// c has to be unsigned: for byte 0xE9 the shifts give 14 and 9, hence "%E9". A signed char would
// be negative and index outside the table.
void percent(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

}  // namespace

// For names and values in a query: "a b/c" becomes "a+b%2Fc". Works byte by byte, so each byte of
// a UTF-8 character is escaped on its own.
std::string queryEscape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (unreservedURL(c))
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            percent(out, c);
    }
    return out;
}

// For a single path element, since "/" is escaped too: "a b/c" becomes "a%20b%2Fc". A whole path
// must be escaped element by element.
std::string pathEscape(std::string_view s) {
    // The sub-delimiters a path element may hold as they are; "+" among them, which is why a
    // query's escaping does not fit here.
    static constexpr std::string_view keep = "$&+=:@";
    std::string out;
    for (unsigned char c : s) {
        if (unreservedURL(c) || keep.find(static_cast<char>(c)) != std::string_view::npos)
            out += static_cast<char>(c);
        else
            percent(out, c);
    }
    return out;
}

// plusSpace is for query text, where "+" means a blank; in a path it stays a plus. On false, out
// holds only what was decoded before the broken escape and must not be used.
bool unescapeURL(std::string_view s, bool plusSpace, std::string& out) {
    out.clear();
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '%') {
            // Both digits must lie within the text: "%4" is refused, while "%41" gives 4 * 16 + 1
            // = 65, the letter A.
            if (i + 2 >= s.size()) return false;
            int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

// Resolves "." and ".." and joins repeated slashes: "/a/./b/../c/" becomes "/a/c/". The result
// begins with "/" even if p does not. Escapes are not decoded, so "%2e%2e" is an ordinary element
// here.
std::string cleanURLPath(std::string_view p) {
    if (p.empty()) return "/";
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view e = p.substr(i, j - i);
        if (e == "..") {
            // A ".." with nothing left to remove is dropped, so the result cannot climb above the
            // root: "/../a" becomes "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!e.empty() && e != ".") {
            parts.push_back(e);
        }
        i = j + 1;
    }
    std::string out;
    for (std::string_view e : parts) {
        out += '/';
        out += e;
    }
    // The root is answered before the final slash is restored, or "//" would come out with an
    // empty element instead of as "/".
    if (out.empty()) return "/";
    if (p.back() == '/') out += '/';
    return out;
}

}  // namespace nelvar
