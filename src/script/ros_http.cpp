#include "script/ros_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/platform.h"
#include "core/values.h"

namespace nelvar {

namespace {

using steady = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// How often a waiting exchange looks at its cancel flag and its limits.
constexpr ms kPollStep{50};

// The library (and the thirty it pulls in) is loaded by the first fetch, not at start: most
// runs never fetch. Its set-up is safe beside other threads in the library's builds we use.
void prepareLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlURL {
    CURLU* h = curl_url();
    ~CurlURL() { curl_url_cleanup(h); }
    // The part, or "" when the URL has none.
    std::string get(CURLUPart part, unsigned flags = 0) const {
        char* s = nullptr;
        if (curl_url_get(h, part, &s, flags) != CURLUE_OK || !s) return "";
        std::string out(s);
        curl_free(s);
        return out;
    }
};

// Requests to the machine itself never take a proxy: the proxy could not reach its loopback,
// and through a proxy on this PC the fetch would reach the routers here as some other program
// of this PC, which they trust as the person at it.
bool loopbackHost(std::string host) {
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    host = lowerASCII(host);
    if (host == "localhost" || host == "::1") return true;
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127) return true;
    for (const std::string& own : hostAddressTexts())
        if (lowerASCII(own) == host) return true;
    return false;
}

std::string envVar(const char* upper, const char* lower) {
    for (const char* name : {upper, lower})
        if (const char* v = std::getenv(name); v && *v) return v;
    return "";
}

bool sameOrSubdomain(const std::string& dst, const std::string& first) {
    const std::string d = lowerASCII(dst), f = lowerASCII(first);
    if (d == f) return true;
    return d.size() > f.size() && d.compare(d.size() - f.size(), f.size(), f) == 0 &&
           d[d.size() - f.size() - 1] == '.';
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where the host keeps its root certificates: the same places, and the same variables that move
// them, as the TLS library's own defaults.
std::string systemRoots(const char* variable, const char* fallback) {
    if (const char* v = std::getenv(variable); v && *v) return v;
    return fallback;
}

netError certFailure(long verify, const char* detail) {
    switch (verify) {
        // The chain passed and the library's own host name check refused the certificate;
        // the result then still holds the library's placeholder (1) or success.
        case X509_V_OK:
        case X509_V_ERR_UNSPECIFIED:
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return {netFail::HostMismatch, detail};
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            return {netFail::UntrustedCA, detail};
        default:
            return {netFail::BadCert, detail};
    }
}

// One request and its answer on a connection of its own.
class Hop {
  public:
    Hop(const httpRequest& req, const urlParts& url, const std::string& method, bool sendBody,
        const std::vector<std::pair<std::string, std::string>>& headers, steady::time_point end)
        : req_(req), end_(end) {
        easy_ = curl_easy_init();
        if (!easy_) return;
        errbuf_[0] = 0;
        curl_easy_setopt(easy_, CURLOPT_URL, url.url.c_str());
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.idle.count()));
        curl_easy_setopt(easy_, CURLOPT_PROXY, proxyFor(url).c_str());
        const std::string noProxy = envVar("NO_PROXY", "no_proxy");
        curl_easy_setopt(easy_, CURLOPT_NOPROXY, noProxy.empty() ? nullptr : noProxy.c_str());

        if (method == "HEAD") {
            curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
        } else if (sendBody) {
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(req.body.size()));
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, req.body.c_str());
        }
        if (method != "HEAD" && method != (sendBody ? "POST" : "GET"))
            curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());

        // Only the headers asked for go out: none of the library's own extras.
        list_ = curl_slist_append(list_, "Accept:");
        list_ = curl_slist_append(list_, "Expect:");
        for (const auto& [name, value] : headers) {
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            list_ = curl_slist_append(list_, line.c_str());
        }
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list_);

        if (req.verify) {
            // The roots go to the library as text for its own TLS code to read: no object of
            // ours crosses into it, whichever copy of that code each side was built with.
            std::string file, dir;
            if (req.roots.system) {
                file = systemRoots(X509_get_default_cert_file_env(), X509_get_default_cert_file());
                dir = systemRoots(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
                // A missing bundle fails the whole connection in the library, but only means
                // fewer roots here.
                if (access(file.c_str(), R_OK) != 0) file.clear();
            }
            curl_easy_setopt(easy_, CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
            curl_easy_setopt(easy_, CURLOPT_CAPATH, dir.empty() ? nullptr : dir.c_str());
            for (const std::string& pem : req.roots.pems) roots_ += pem + "\n";
            if (!roots_.empty()) {
                curl_blob blob{roots_.data(), roots_.size(), CURL_BLOB_NOCOPY};
                curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
            }
        } else {
            curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    }
    ~Hop() {
        if (easy_) curl_easy_cleanup(easy_);
        curl_slist_free_all(list_);
    }
    Hop(const Hop&) = delete;
    Hop& operator=(const Hop&) = delete;

    httpResponse run(std::string& location) {
        httpResponse res;
        if (!easy_) return fail({netFail::Other, "out of memory"});
        CURLM* multi = curl_multi_init();
        if (!multi) return fail({netFail::Other, "out of memory"});
        curl_multi_add_handle(multi, easy_);
        netError stopped = wait(multi);
        CURLcode rc = CURLE_OK;
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left))
            if (m->msg == CURLMSG_DONE) rc = m->data.result;
        curl_multi_remove_handle(multi, easy_);
        curl_multi_cleanup(multi);
        if (stopped.kind != netFail::None) return fail(std::move(stopped));

        if (tooLarge_)
            return fail({netFail::Other,
                         "download is larger than " + std::to_string(req_.maxBody >> 20) + " MiB"});
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && statusOnly_)) return fail(failure(rc));
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &res.status);
        if (res.status < 300) res.body = std::move(body_);
        char* loc = nullptr;
        if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc)
            location = loc;
        return res;
    }

  private:
    const httpRequest& req_;
    steady::time_point end_;
    CURL* easy_ = nullptr;
    curl_slist* list_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE];
    std::string body_;
    std::string roots_;  // the library reads it where it lies, for as long as the handle lives
    bool tooLarge_ = false;
    bool statusOnly_ = false;  // the answer failed; its body is not wanted
    steady::time_point active_ = steady::now();

    static httpResponse fail(netError e) {
        httpResponse r;
        r.err = std::move(e);
        return r;
    }

    static size_t onHeader(char*, size_t size, size_t n, void* ud) {
        static_cast<Hop*>(ud)->active_ = steady::now();
        return size * n;
    }

    static size_t onBody(char* data, size_t size, size_t n, void* ud) {
        auto* h = static_cast<Hop*>(ud);
        const size_t len = size * n;
        h->active_ = steady::now();
        long status = 0;
        curl_easy_getinfo(h->easy_, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300) {
            h->statusOnly_ = true;
            return 0;
        }
        if (len > h->req_.maxBody - h->body_.size()) {
            h->tooLarge_ = true;
            return 0;
        }
        if (h->body_.empty()) {
            // Growing a large body step by step costs more than the transfer itself.
            curl_off_t announced = -1;
            curl_easy_getinfo(h->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (announced > 0)
                h->body_.reserve(std::min(static_cast<size_t>(announced), h->req_.maxBody));
        }
        h->body_.append(data, len);
        return len;
    }

    // Drives the transfer to its end; a failure only when it had to be stopped.
    netError wait(CURLM* multi) {
        bool connected = false;
        curl_off_t sent = 0;
        for (;;) {
            int running = 0;
            if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK)
                return {netFail::Other, curl_multi_strerror(mc)};
            if (!running) return {};
            if (req_.cancelled && req_.cancelled()) return {netFail::Cancelled, "interrupted"};
            const auto now = steady::now();
            if (now >= end_) return {netFail::Timeout, "deadline exceeded"};
            // Connecting is bounded by the library; after it the clock restarts, and again
            // whenever the request goes out further or the answer moves.
            curl_off_t pre = 0, up = 0;
            curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pre);
            curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &up);
            if (pre > 0 && !connected) {
                connected = true;
                active_ = now;
            }
            if (up != sent) {
                sent = up;
                active_ = now;
            }
            if (connected && now - active_ > req_.idle) return {netFail::Timeout, "idle timeout"};
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollStep.count()), nullptr);
        }
    }

    netError failure(CURLcode rc) {
        const std::string text = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
        switch (rc) {
            case CURLE_OPERATION_TIMEDOUT:
                return {netFail::Timeout, text};
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
                return {netFail::NoDNS, text};
            case CURLE_COULDNT_CONNECT: {
                long err = 0;
                curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &err);
                return {err == ECONNREFUSED ? netFail::Refused : netFail::Other, text};
            }
            case CURLE_PEER_FAILED_VERIFICATION: {
                long verify = 0;
                curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verify);
                return certFailure(verify, text.c_str());
            }
            default:
                return {netFail::Other, text};
        }
    }
};

}  // namespace

bool parseURL(const std::string& text, urlParts& out) {
    // The library reads "http:///x" as a URL of the host x; for us it names no host.
    const size_t sep = text.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    std::string_view authority(text);
    authority = authority.substr(sep + 3, authority.find_first_of("/?#", sep + 3) - sep - 3);
    authority = authority.substr(authority.rfind('@') + 1);
    if (authority.empty() || authority[0] == ':') return false;
    prepareLibrary();
    CurlURL u;
    if (!u.h ||
        curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return false;
    out.url = u.get(CURLUPART_URL);
    out.scheme = lowerASCII(u.get(CURLUPART_SCHEME));
    out.host = u.get(CURLUPART_HOST);
    out.port = u.get(CURLUPART_PORT);
    out.path = u.get(CURLUPART_PATH, CURLU_URLDECODE);
    // The library drops dot segments, which the download name still needs to see.
    CurlURL asIs;
    if (asIs.h && curl_url_set(asIs.h, CURLUPART_URL, text.c_str(),
                               CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK)
        out.writtenPath = asIs.get(CURLUPART_PATH, CURLU_URLDECODE);
    else
        out.writtenPath = out.path;
    return !out.url.empty() && !out.scheme.empty() && !out.host.empty();
}

// Read by us rather than by the library, which leaves out the upper-case HTTP_PROXY.
std::string proxyFor(const urlParts& u) {
    if (loopbackHost(u.host)) return "";
    return u.scheme == "https" ? envVar("HTTPS_PROXY", "https_proxy")
                               : envVar("HTTP_PROXY", "http_proxy");
}

httpResponse httpExchange(const httpRequest& req) {
    prepareLibrary();
    const auto end = steady::now() + req.total;
    urlParts url = req.url;
    std::string method = req.method;
    bool sendBody = req.sendBody;
    auto headers = req.headers;
    for (int64_t followed = 0;; followed++) {
        std::string location;
        httpResponse res = Hop(req, url, method, sendBody, headers, end).run(location);
        if (res.err.kind != netFail::None || !isRedirect(res.status) || location.empty() ||
            followed >= req.maxRedirects)
            return res;
        const std::string scheme = lowerASCII(location.substr(0, location.find(':')));
        if (scheme != "http" && scheme != "https")
            return {{netFail::Other,
                     "redirect to " + scheme + " is not supported by the simulator's fetch"},
                    0,
                    ""};
        urlParts next;
        if (!parseURL(location, next))
            return {{netFail::Other, "invalid redirect location"}, 0, ""};
        // As browsers do: the answers that mean "see other" are fetched with GET and without
        // the body; 307 and 308 repeat the request as it was.
        if (res.status != 307 && res.status != 308) {
            if (method != "GET" && method != "HEAD") method = "GET";
            if (sendBody) {
                sendBody = false;
                std::erase_if(headers, [](const auto& h) { return h.first == "Content-Type"; });
            }
        }
        // Credentials given for one host are not handed to another.
        if (!sameOrSubdomain(next.host, req.url.host))
            std::erase_if(headers, [](const auto& h) {
                return h.first == "Authorization" || h.first == "Www-Authenticate" ||
                       h.first == "Cookie" || h.first == "Cookie2";
            });
        url = std::move(next);
    }
}

}  // namespace nelvar
