// The HTTP and HTTPS client of /tool/fetch: one exchange on fresh connections, bounded in
// time and in size, cancellable while it waits, with redirects followed only as asked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nelvar {

// The parts of an absolute URL.
struct urlParts {
    std::string url;     // the whole URL in normal form
    std::string scheme;  // lower case
    std::string host;    // as written; an IPv6 address keeps its brackets
    std::string port;    // "" when the URL names none
    std::string path;    // percent-decoded; "/" or "" for none
    std::string writtenPath;  // the same with its dot segments kept as written
};
// False when the text is no URL or names no host.
bool parseURL(const std::string& text, urlParts& out);

// Why an exchange failed, in the kinds the router tells apart.
enum class netFail : uint8_t {
    None,
    UntrustedCA,   // the server's certificate chains to no trusted root
    HostMismatch,  // the certificate is not for this host
    BadCert,       // expired, not yet valid, not for this use, ...
    Timeout,
    NoDNS,
    Refused,
    Cancelled,
    Other,  // text says what
};
struct netError {
    netFail kind = netFail::None;
    std::string text;
};

// The certificates that a checked connection may chain to.
struct trustRoots {
    bool system = true;             // the host's own root store
    std::vector<std::string> pems;  // further certificates in PEM form
};

struct httpRequest {
    urlParts url;
    std::string method = "GET";
    bool sendBody = false;  // a body goes, even an empty one
    std::string body;
    // Sent in this order; a later one of the same name replaces an earlier one.
    std::vector<std::pair<std::string, std::string>> headers;
    bool verify = false;  // check the server's certificate against roots
    trustRoots roots;
    // Limit for connecting, the handshake, the answer's headers and every gap in its body.
    std::chrono::milliseconds idle{10000};
    // Limit for the whole exchange.
    std::chrono::milliseconds total{600000};
    int64_t maxRedirects = 0;
    size_t maxBody = size_t(16) << 20;
    // Asked at least every 50 ms while the exchange waits; true ends it as Cancelled.
    std::function<bool()> cancelled;
};

struct httpResponse {
    netError err;
    long status = 0;
    std::string body;  // only for a status below 300
};

// The proxy that HTTP_PROXY or HTTPS_PROXY (or their lower-case forms) name for a URL, "" for
// none; NO_PROXY is applied by the exchange. The machine itself is never reached through one.
std::string proxyFor(const urlParts& u);

// Runs the exchange; takes no lock.
httpResponse httpExchange(const httpRequest& req);

}  // namespace nelvar
