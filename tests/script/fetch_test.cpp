// /tool/fetch: the rules for headers, URLs, file names and failures, and whole fetches from a
// loopback HTTP and HTTPS server through the interpreter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/files.h"
#include "core/lab_view.h"
#include "core/scratch_dir.h"
#include "interp_fixture.h"
#include "script/fetch_fixture.h"
#include "script/ros_fetch.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;
using testing::FetchServer;
using testing::makeCert;

// Both sizes are the same number because a finished download has received its whole body. Callers
// pass KiB rounded up: the 12 bytes of "hello world\n" are report(1), an empty body is report(0).
// The duration is fixed at 0s, so a fetch compared with this has to finish within its first
// second.
std::string report(int kib) {
    return "      status: finished\n  downloaded: " + std::to_string(kib) +
           "KiB\n       total: " + std::to_string(kib) + "KiB\n    duration: 0s\n";
}

// A 16 MiB body can take more than a second on a loaded machine: the report is the same but
// for its duration.
std::string anyDuration(std::string text) {
    // Everything from the last duration label on is replaced, so this suits only reports that end
    // with the duration, not those with a data line after it. An error text has no such label and
    // comes back unchanged, which lets a failed comparison show the real error.
    auto at = text.rfind("    duration: ");
    if (at != std::string::npos) text = text.substr(0, at) + "    duration: 0s\n";
    return text;
}

// A comma may separate two headers or belong to a value, and the text after it decides. In "A: x,
// not a header, B: y" the first comma is followed by words with blanks and no colon of their own,
// so it stays in the value; the second is followed by "B:" and cuts. Blanks around a name are kept
// in the pieces, and so is a trailing comma.
TEST(FetchRules, SplitHeadersCutsOnlyWhereANameAndColonFollow) {
    struct Case {
        std::string in;
        std::vector<std::string> want;
    } cases[] = {
        {"", {}},
        {" \t", {}},
        {"X-Test: one", {"X-Test: one"}},
        {"X-Test: one, Accept: text/plain, text/html",
         {"X-Test: one", " Accept: text/plain, text/html"}},
        {"A:1,B :2,  c-d  : 3", {"A:1", "B :2", "  c-d  : 3"}},
        {"Accept: a, b,c", {"Accept: a, b,c"}},
        {"A: x, not a header, B: y", {"A: x, not a header", " B: y"}},
        {"A: x,", {"A: x,"}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitHeaders(c.in), c.want) << c.in;
    // Header names get a capital at the start and after each hyphen and small letters elsewhere,
    // so names that differ only in case become equal.
    EXPECT_EQ(canonicalHeader("content-type"), "Content-Type");
    EXPECT_EQ(canonicalHeader("X-TEST"), "X-Test");
    EXPECT_EQ(canonicalHeader("etag"), "Etag");
}

TEST(FetchRules, URLFromTheArguments) {
    struct Case {
        Args args;
        std::string url, err;
    } cases[] = {
        {{{"url", "http://a/b"}, {"address", "c"}, {"mode", "https"}}, "http://a/b", ""},
        {{{"address", "10.0.0.1"}}, "http://10.0.0.1/", ""},
        {{{"address", "h"}, {"port", "81"}, {"src-path", "/x/y"}}, "http://h:81/x/y", ""},
        {{{"address", "h"}, {"src-path", "x/y"}, {"mode", "https"}}, "https://h/x/y", ""},
        {{{"mode", "https"}}, "", "failure: url or address must be given"},
    };
    for (const auto& c : cases) {
        fetchTarget t = targetOf(c.args);
        EXPECT_EQ(t.url, c.url);
        EXPECT_EQ(t.err, c.err);
    }

    urlParts u;
    // A scheme, "://" and a host are all required; a port or a user name alone does not make up
    // for an empty host. Blanks and line breaks are refused as well, since a CR LF carried into
    // the request would start a header line of its own.
    for (const char* bad : {"nohost", "http://", "/just/a/path", "http//x", "", "http://:80/",
                            "http://u@/x", "http://h/a\r\nX-Injected: 1", "http://h /"})
        EXPECT_FALSE(parseURL(bad, u)) << bad;
    ASSERT_TRUE(parseURL("FTP://Host/x", u));
    EXPECT_EQ(u.scheme, "ftp");
    // The brackets of an IPv6 address stay part of the host, which keeps its colons apart from the
    // one before the port. The path comes back percent-decoded and without the query, and the file
    // name rules below build on that.
    ASSERT_TRUE(parseURL("http://[::1]:8080/a%20b.txt?q=1", u));
    EXPECT_EQ(u.host, "[::1]");
    EXPECT_EQ(u.port, "8080");
    EXPECT_EQ(u.path, "/a b.txt");
}

TEST(FetchRules, TheLogKeepsNoQueryAndNoCredentials) {
    EXPECT_EQ(logURL("http://h/x?token=1"), "http://h/x");
    EXPECT_EQ(logURL("http://user:pass@h:81/x?y"), "http://h:81/x");
    EXPECT_EQ(logURL("https://user@h"), "https://h");
    EXPECT_EQ(logURL("http://h/a@b"), "http://h/a@b");
    EXPECT_EQ(logURL("nohost?x"), "nohost");
    EXPECT_EQ(logURL(""), "");
}

// Without a dst-path the last part of the URL's path names the file, ignoring a trailing slash. A
// last part of "." or ".." would name a folder, so index.html takes its place; since the path is
// already decoded, "%2e%2e" is treated just like "..". A given dst-path loses its leading slash
// and "..", and "/" leaves an empty name, which a fetch reports as an error.
TEST(FetchRules, FileNameOfADownload) {
    struct Case {
        std::string dst, url, want;
    } cases[] = {
        {"", "http://h/a/b.txt", "b.txt"},       {"", "http://h/a/b/", "b"},
        {"", "http://h/", "index.html"},         {"", "http://h", "index.html"},
        {"", "http://h/a/..", "index.html"},     {"", "http://h/my%20file.txt?x=1", "my file.txt"},
        {"", "http://h/a/%2e%2e", "index.html"}, {"dl/x.bin", "http://h/y", "dl/x.bin"},
        {"/../x.bin", "http://h/y", "x.bin"},    {"/", "http://h/y", ""},
        {"", "http://h/dir/.", "index.html"},    {"", "http://h/dir/./", "index.html"},
        {"", "http://h/dir/%2E", "index.html"},  {"", "http://h/a/./b.txt", "b.txt"},
    };
    for (const auto& c : cases) {
        urlParts u;
        ASSERT_TRUE(parseURL(c.url, u)) << c.url;
        EXPECT_EQ(downloadName(c.dst, u), c.want) << c.dst << " " << c.url;
    }
}

// The port is always written out, with 80 or 443 filled in from the scheme, and an IPv6 host keeps
// its brackets so that the last colon is the one before the port.
TEST(FetchRules, HostAndPortOfAnAnswer) {
    struct Case {
        std::string url, want;
    } cases[] = {
        {"http://127.0.0.1/x", "127.0.0.1:80"},
        {"https://127.0.0.1/x", "127.0.0.1:443"},
        {"http://127.0.0.1:8080/x", "127.0.0.1:8080"},
        {"http://[::1]:81/", "[::1]:81"},
        // Look-ups are off in the tests: a name that cannot be resolved stays as it is.
        {"http://example.test/", "example.test:80"},
    };
    for (const auto& c : cases) {
        urlParts u;
        ASSERT_TRUE(parseURL(c.url, u));
        EXPECT_EQ(hostPortOf(u), c.want);
    }
    EXPECT_EQ(statusText(404), "Not Found");
    EXPECT_EQ(statusText(302), "Found");
    // A code without a known phrase gives an empty text, not an error.
    EXPECT_EQ(statusText(599), "");
}

// Both the kind and the text of an error count. A certificate failure keeps its own message even
// if its text says "timeout", while a Refused error whose text is "context deadline exceeded" is
// reported as a timeout. An Other error that matches nothing passes its text on after "failure: ".
TEST(FetchRules, FailuresInTheRoutersWords) {
    struct Case {
        netError e;
        std::string want;
    } cases[] = {
        {{netFail::UntrustedCA, "timeout"}, "failure: SSL: no trusted CA certificate found (6)"},
        {{netFail::HostMismatch, ""}, "failure: SSL: hostname does not match certificate (6)"},
        {{netFail::BadCert, ""}, "failure: SSL: certificate is not valid (6)"},
        {{netFail::Timeout, ""}, "failure: connection timeout"},
        {{netFail::Other, "Operation timed out after 10 ms"}, "failure: connection timeout"},
        {{netFail::Refused, "context deadline exceeded"}, "failure: connection timeout"},
        {{netFail::NoDNS, "Could not resolve host: x"}, "failure: could not resolve dns name"},
        {{netFail::Refused, "Couldn't connect"}, "failure: connection refused"},
        {{netFail::Other, "Recv failure: Connection reset by peer"},
         "failure: Recv failure: Connection reset by peer"},
    };
    for (const auto& c : cases) {
        ScriptError err = fetchErr(c.e);
        EXPECT_EQ(err.Msg, c.want) << c.e.text;
        EXPECT_FALSE(err.isInterrupted());
    }
    // Only a cancelled fetch counts as an interruption; the loop above checks that none of the
    // other kinds does.
    EXPECT_TRUE(fetchErr({netFail::Cancelled, "interrupted"}).isInterrupted());
}

// The interpreter of a running router whose default route is up, and a loopback server.
class FetchRun : public InterpTest {
  protected:
    // One server process serves a whole suite, which saves starting Python for each test. FetchTLS
    // inherits these two functions, so its suite starts and ends a plain server of its own.
    static void SetUpTestSuite() { server = new FetchServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // The port stays 0 when the server process printed no line. Stopping here keeps the tests
        // from running against port 0 and failing with misleading errors.
        ASSERT_NE(server->port, 0);
        route = put("/ip/route", {{"dst-address", "0.0.0.0/0"}, {"gateway", "ether1"}});
        // This router has no interfaces for the gateway to be reached through.
        std::lock_guard<std::mutex> l(r.mu);
        // A fetch goes out only over an active default route, so without this line the tests would
        // end in the offline timeout.
        route->put("active", "true");
    }

    std::string url(const std::string& path) const { return server->url(path); }
    // The extra arguments follow the quoted URL as they are, so callers do their own quoting and
    // escaping.
    std::string fetch(const std::string& path, const std::string& more = "") {
        return run("/tool fetch url=\"" + url(path) + "\" " + more);
    }
    std::string stored(const std::string& name) {
        std::lock_guard<std::mutex> l(r.mu);
        ItemP row = r.byName("/file", name);
        return row ? fileBytes(*row) : "<none>";
    }
    // The record is copied while r.mu is held, so the caller can look at it after the lock is
    // gone. An empty log gives a default record instead of reading past its end.
    fetchRec lastRec() {
        std::lock_guard<std::mutex> l(r.mu);
        return r.fetchLog.empty() ? fetchRec{} : r.fetchLog.back();
    }

    static FetchServer* server;
    // Kept so that a test can disable the route or make it inactive between fetches.
    ItemP route;
};
FetchServer* FetchRun::server = nullptr;

TEST_F(FetchRun, DownloadIsStoredReportedLoggedAndRecorded) {
    // The query takes part in the request only: the file is named hello.txt, and the URL in the
    // record below ends before the "?".
    EXPECT_EQ(fetch("/hello.txt?secret=1"), report(1));
    EXPECT_EQ(stored("hello.txt"), "hello world\n");
    const std::string host = "127.0.0.1:" + std::to_string(server->port);
    EXPECT_EQ(logs().back(), "fetch,info Download from " + host + " FINISHED");
    fetchRec rec = lastRec();
    EXPECT_TRUE(rec.OK);
    EXPECT_EQ(rec.Msg, "finished");
    EXPECT_EQ(rec.Method, "GET");
    EXPECT_EQ(rec.URL, url("/hello.txt"));

    EXPECT_EQ(fetch("/hello.txt", "dst-path=dl/copy.txt"), report(1));
    EXPECT_EQ(stored("dl/copy.txt"), "hello world\n");
    // An empty body still creates a file; output=none, two lines down, fetches and reports in the
    // same way but creates none.
    EXPECT_EQ(fetch("/bytes/0", "dst-path=empty.bin"), report(0));
    EXPECT_EQ(stored("empty.bin"), "");
    EXPECT_EQ(fetch("/hello.txt", "output=none dst-path=none.txt"), report(1));
    EXPECT_EQ(stored("none.txt"), "<none>");
    EXPECT_EQ(run("/tool fetch address=127.0.0.1 port=" + std::to_string(server->port) +
                  " src-path=/hello.txt dst-path=byaddress.txt"),
              report(1));
    EXPECT_EQ(stored("byaddress.txt"), "hello world\n");
    // The record holds the url argument, not the URL put together from address, port and src-path,
    // so it is empty here.
    EXPECT_EQ(lastRec().URL, "");
}

TEST_F(FetchRun, AnswerAsAValue) {
    // The body's line feed comes out as CR LF, and the line end of :put follows it. In the array,
    // downloaded is the bare number of KiB and duration is a time value, not text.
    EXPECT_EQ(run(":local r [/tool fetch url=\"" + url("/hello.txt") +
                  "\" output=user as-value]; :put ($r->\"data\"); :put ($r->\"status\");"
                  ":put ($r->\"downloaded\"); :put [:typeof ($r->\"duration\")]"),
              "hello world\r\n\nfinished\n1\ntime\n");
    EXPECT_EQ(fetch("/hello.txt", "output=user"),
              "      status: finished\n  downloaded: 1KiB\n       total: 1KiB\n"
              "    duration: 0s\n        data: hello world\n");
    // Inside a substitution and without as-value the call prints nothing and gives nothing.
    EXPECT_EQ(run(":put [:typeof [/tool fetch url=\"" + url("/hello.txt") + "\" output=user]]"),
              "nothing\n");
    EXPECT_EQ(run(":put [:typeof ([/tool fetch url=\"" + url("/hello.txt") +
                  "\" output=user-with-headers as-value]->\"data\")]"),
              "str\n");
    // The argument needs a value. A bare keep-result is a syntax error, which is why this message
    // lacks the "failure:" that errors of the fetch itself carry.
    EXPECT_EQ(fetch("/hello.txt", "keep-result"), "ERR expected end of command (line 1 column 1)");
    EXPECT_EQ(fetch("/hello.txt", "keep-result=no dst-path=k.txt"), report(1));
}

TEST_F(FetchRun, RequestCarriesMethodBodyHeadersAndCredentials) {
    // The headers given here collide with the fetch's own on purpose. Content-Length stays 7, the
    // size of "a=1&b=2", whatever the script says, and a body without a Content-Type is sent as a
    // form. The comma in the Accept value survives because no name and colon follow it.
    const std::string echo =
        run(":put ([/tool fetch url=\"" + url("/echo") +
            "\" http-method=post http-data=\"a=1&b=2\" user=bob password=secret "
            "http-header-field=\"X-Test: one, Accept: text/plain, text/html, "
            "authorization: Bearer x, content-length: 1\" output=user as-value]->\"data\")");
    for (const char* want :
         {"\"method\": \"POST\"", "\"body\": \"a=1&b=2\"", "\"X-Test\": [\"one\"]",
          "\"Accept\": [\"text/plain, text/html\"]", "\"User-Agent\": [\"Mikrotik/7.x Fetch\"]",
          "\"Content-Type\": [\"application/x-www-form-urlencoded\"]",
          "\"Content-Length\": [\"7\"]",
          // bob:secret, set last: it replaces the script's own Authorization header.
          "\"Authorization\": [\"Basic Ym9iOnNlY3JldA==\"]"})
        EXPECT_NE(echo.find(want), std::string::npos) << want << "\n" << echo;

    // Without a body or a user the request has neither Content-Type nor Authorization. The
    // script's user-agent replaces the default in spite of its different case.
    const std::string get = run(":put ([/tool fetch url=\"" + url("/echo") +
                                "\" http-header-field=\"user-agent: mine\" output=user "
                                "as-value]->\"data\")");
    EXPECT_NE(get.find("\"method\": \"GET\""), std::string::npos) << get;
    EXPECT_NE(get.find("\"User-Agent\": [\"mine\"]"), std::string::npos) << get;
    EXPECT_EQ(get.find("Content-Type"), std::string::npos) << get;
    EXPECT_EQ(get.find("Authorization"), std::string::npos) << get;

    EXPECT_EQ(fetch("/echo", "http-method=\"GE T\""),
              "ERR failure: invalid method \"GE T\" (line 1 column 1)");
    // The doubled backslashes leave \r\n in the command, which the script's string turns into a
    // real line break. The value is refused, since sending it would add X-Injected as a second
    // header, and the error names the header without repeating the value.
    EXPECT_EQ(fetch("/echo", "http-header-field=\"X-A: 1\\r\\nX-Injected: 2\""),
              "ERR failure: invalid header field value for \"X-A\" (line 1 column 1)");
}

TEST_F(FetchRun, StatusesAndRedirects) {
    const std::string at = " 127.0.0.1:" + std::to_string(server->port);
    EXPECT_EQ(fetch("/status/404"),
              "ERR failure: closing connection: <404 Not Found>" + at + " (line 1 column 1)");
    EXPECT_EQ(fetch("/status/500"), "ERR failure: closing connection: <500 Internal Server Error>" +
                                        at + " (line 1 column 1)");
    // No redirect is followed unless a count is given, so the 302 is itself the failure and no
    // file is left behind.
    EXPECT_EQ(fetch("/redirect"),
              "ERR failure: closing connection: <302 Found>" + at + " (line 1 column 1)");
    EXPECT_EQ(stored("redirect"), "<none>");
    EXPECT_EQ(fetch("/redirect", "http-max-redirect-count=1"), report(1));
    // The file is named after the URL that was asked for, not the one the redirect led to.
    EXPECT_EQ(stored("redirect"), "hello world\n");
    // A count that is no number acts like none at all. The first 40 characters reach just far
    // enough to show the 302.
    EXPECT_EQ(fetch("/redirect", "http-max-redirect-count=x").substr(0, 40),
              "ERR failure: closing connection: <302 Fo");
    // The count would allow this redirect; the scheme of its target is what stops it.
    EXPECT_EQ(fetch("/redirect-ftp", "http-max-redirect-count=5"),
              "ERR failure: redirect to ftp is not supported by the simulator's fetch (line 1 "
              "column 1)");
    fetchRec rec = lastRec();
    EXPECT_FALSE(rec.OK);
    EXPECT_EQ(rec.Msg, "failure: redirect to ftp is not supported by the simulator's fetch");
}

TEST_F(FetchRun, BodiesUpTo16MiB) {
    // The limit is inclusive: 16777216 bytes are 16 * 1024 * 1024, reported as 16384 KiB, and one
    // byte more fails.
    EXPECT_EQ(anyDuration(fetch("/bytes/16777216", "dst-path=big.bin")), report(16384));
    EXPECT_EQ(stored("big.bin").size(), 16777216u);
    EXPECT_EQ(fetch("/bytes/16777217", "dst-path=bigger.bin"),
              "ERR failure: download is larger than 16 MiB (line 1 column 1)");
    // Nothing of the oversized body is kept as a partial file, and the count below shows that only
    // the first download was logged as finished.
    EXPECT_EQ(stored("bigger.bin"), "<none>");
    auto lines = logs();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.ends_with("FINISHED"); }),
              1);
}

// The last row has a target that refuses connections and a dst-path without a name. It reports the
// dst-path, so the file name is settled before anything is dialled. Each failure is also recorded,
// with the message but without the "ERR " and the position that the console adds.
TEST_F(FetchRun, BadTargetsFailBeforeAnyExchange) {
    struct Case {
        std::string args, want;
    } cases[] = {
        {"", "failure: url or address must be given"},
        {"url=nohost", "failure: invalid url"},
        {"url=\"http:///x\"", "failure: invalid url"},
        {"url=\"ftp://127.0.0.1/x\"", "failure: ftp is not supported by the simulator's fetch"},
        {"address=127.0.0.1 mode=ftp", "failure: ftp is not supported by the simulator's fetch"},
        {"url=\"http://nohost.invalid/\"", "failure: could not resolve dns name"},
        {"url=\"http://127.0.0.1:1/\"", "failure: connection refused"},
        {"url=\"http://127.0.0.1:1/\" dst-path=/", "failure: dst-path names no file"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run("/tool fetch " + c.args), "ERR " + c.want + " (line 1 column 1)") << c.args;
        fetchRec rec = lastRec();
        EXPECT_FALSE(rec.OK);
        EXPECT_EQ(rec.Msg, c.want);
    }
}

TEST_F(FetchRun, WithoutADefaultRouteNothingIsDialled) {
    // This listener never accepts. The kernel completes a connection to it by itself and makes the
    // socket readable, so a look at the end is enough to notice a dial. The zeroed address asks
    // for port 0, meaning any free port, and getsockname then writes the chosen one into a.
    int ln = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(ln, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string target =
        "url=\"http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/\"";
    const std::string offline =
        "ERR failure: connection timeout (the simulated router has no "
        "active default route) (line 1 column 1)";

    {
        std::lock_guard<std::mutex> l(r.mu);
        // Three causes are tried one at a time, each block undoing the one before: a disabled
        // route still marked active, an enabled but inactive route, and an active route while the
        // lab's view is offline. The braces give up r.mu before the next command runs.
        route->put("disabled", "true");
    }
    EXPECT_EQ(run("/tool fetch " + target), offline);
    {
        std::lock_guard<std::mutex> l(r.mu);
        route->put("disabled", "false");
        route->put("active", "false");
    }
    EXPECT_EQ(run("/tool fetch " + target), offline);
    {
        std::lock_guard<std::mutex> l(r.mu);
        route->put("active", "true");
        r.lab = std::make_shared<LabView>();
        r.lab->online = false;
    }
    EXPECT_EQ(run("/tool fetch " + target), offline);
    // With a timeout of 0 poll only looks and does not wait; a result of 0 means that no
    // connection is queued from the three fetches above.
    pollfd p{ln, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection reached the server";
    ::close(ln);
}

TEST_F(FetchRun, StalledAndSlowAnswersEnd) {
    // idle-timeout ends the two stalled answers, before and after the headers, and duration ends
    // the slow one. All three give the same message.
    EXPECT_EQ(fetch("/stall-headers", "idle-timeout=300ms"),
              "ERR failure: connection timeout (line 1 column 1)");
    EXPECT_EQ(fetch("/stall-body", "idle-timeout=300ms"),
              "ERR failure: connection timeout (line 1 column 1)");
    EXPECT_EQ(fetch("/drip", "duration=500ms"),
              "ERR failure: connection timeout (line 1 column 1)");

    // The flag is set from a second thread because the fetch blocks this one, so the fetch has to
    // notice the flag while it waits. The join comes before the test ends, as the thread uses the
    // fixture's cli.
    std::thread ctrlC([this] {
        std::this_thread::sleep_for(300ms);
        cli.interrupt = true;
    });
    // An interruption carries neither "failure:" nor a position, yet it is still recorded as a
    // failed fetch.
    EXPECT_EQ(fetch("/drip"), "ERR interrupted");
    ctrlC.join();
    fetchRec rec = lastRec();
    EXPECT_FALSE(rec.OK);
    EXPECT_EQ(rec.Msg, "interrupted");
}

TEST_F(FetchRun, ProxyFromTheEnvironment) {
    ::setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(server->port)).c_str(), 1);
    // Names under .test do not resolve publicly, so an answer can come only through the proxy. The
    // test server plays that part: a proxy is sent the whole URL in the request line, which is
    // what its echo shows as the path.
    const std::string viaProxy =
        run(":put ([/tool fetch url=\"http://proxied.test/echo\" output=user as-value]->\"data\")");
    // The machine itself is never reached through a proxy; none listens on port 1.
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    EXPECT_EQ(fetch("/hello.txt", "dst-path=direct.txt"), report(1));
    ::unsetenv("HTTP_PROXY");
    // The variable belongs to the whole process, so it is removed before the test ends, or later
    // fetches would go to port 1.
    EXPECT_NE(viaProxy.find("\"path\": \"http://proxied.test/echo\""), std::string::npos)
        << viaProxy;
}

TEST_F(FetchRun, TheLogKeepsTheNewest40) {
    // The fetch with x0 is the oldest of 41 records. The forty after it push it out, which leaves
    // x1 at the front. Invalid URLs fail without a connection but are recorded all the same, so
    // they fill the log quickly.
    put("/system/script", {{"name", "dl"}, {"source", "/tool fetch url=x0"}});
    EXPECT_EQ(run("/system script run dl"), "ERR failure: invalid url (line 1 column 1)");
    EXPECT_EQ(lastRec().Job, "dl");
    for (int i = 1; i <= 40; i++) run("/tool fetch url=x" + std::to_string(i));
    // The log is read directly from here on. lastRec would lock r.mu a second time, and a
    // std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> l(r.mu);
    ASSERT_EQ(r.fetchLog.size(), 40u);
    EXPECT_EQ(r.fetchLog.front().URL, "x1");
    EXPECT_EQ(r.fetchLog.back().URL, "x40");
    // Job names the script that made the fetch and is empty for a command run directly.
    EXPECT_EQ(r.fetchLog.back().Job, "");
}

TEST_F(FetchRun, ReadOnlyUsersMayNotFetch) {
    put("/user/group", {{"name", "ro"}, {"policy", "read,test"}});
    put("/user", {{"name", "ro"}, {"group", "ro"}});
    cli.who = Identity{"ro"};
    // With output=user no file would be written, so the refusal concerns the fetch itself and not
    // the storing of a file.
    EXPECT_EQ(fetch("/hello.txt", "output=user"),
              "ERR not enough permissions (9) (line 1 column 1)");
}

// HTTPS against servers whose certificates the router may or may not trust.
class FetchTLS : public FetchRun {
  protected:
    // Holds the certificate and key files that the HTTPS servers are started with.
    testing::ScratchDir dir;
    // Puts the text into the router's file table under r.mu, then imports it by command once the
    // lock is released. The result is what the import prints.
    std::string importPEM(const std::string& name, const std::string& pem,
                          const std::string& more = "") {
        {
            std::lock_guard<std::mutex> l(r.mu);
            r.putFile(Ctx::program("test"), name, pem);
        }
        return run("/certificate import file-name=" + name + " " + more);
    }
};

TEST_F(FetchTLS, CertificatesAreCheckedOnlyWhenAsked) {
    // Each certificate is self-signed and marked as a CA, so importing it makes it its own trusted
    // root. The first fits the server's address, the second names another host, and the third ran
    // out an hour ago (from -7200 to -3600 seconds).
    const auto peer = makeCert("peer", "IP:127.0.0.1", true);
    const auto other = makeCert("other", "DNS:other.test", true);
    const auto expired = makeCert("old", "IP:127.0.0.1", true, -7200, -3600);
    FetchServer good(dir.str(), &peer), wrongName(dir.str(), &other), old(dir.str(), &expired);
    auto fetchTLS = [&](const FetchServer& s, const std::string& more) {
        return run(":put ([/tool fetch url=\"" + s.url("/hello.txt", "https") +
                   "\" output=user as-value " + more + "]->\"data\")");
    };
    // Column 8 is where the bracketed command starts: ":put ([" takes up the first seven.
    const std::string untrusted =
        "ERR failure: SSL: no trusted CA certificate found (6) (line 1 column 8)";

    EXPECT_EQ(fetchTLS(good, ""), "hello world\r\n\n");
    EXPECT_EQ(fetchTLS(old, "check-certificate=no"), "hello world\r\n\n");
    EXPECT_EQ(fetchTLS(good, "check-certificate=yes"), untrusted);

    // Importing is not enough by itself: with trusted=no the certificate is present but does not
    // count as a root.
    importPEM("untrusted.pem", peer.cert, "trusted=no");
    EXPECT_EQ(fetchTLS(good, "check-certificate=yes"), untrusted);
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.table("/certificate").clear();
    }

    // One file may hold several certificates, and each becomes a row. All three are trusted from
    // here on, so the failures below come from the host name and the validity alone.
    EXPECT_EQ(importPEM("all.pem", peer.cert + other.cert + expired.cert).substr(0, 30),
              "     certificates-imported: 3\n");
    EXPECT_EQ(fetchTLS(good, "check-certificate=yes"), "hello world\r\n\n");
    EXPECT_EQ(fetchTLS(wrongName, "check-certificate=yes-without-crl"),
              "ERR failure: SSL: hostname does not match certificate (6) (line 1 column 8)");
    EXPECT_EQ(fetchTLS(old, "check-certificate=yes"),
              "ERR failure: SSL: certificate is not valid (6) (line 1 column 8)");
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.single("/certificate/settings")->put("builtin-trust-anchors", "not-trusted");
    }
    // The setting covers the built-in anchors only; an imported certificate keeps its trust
    // without them.
    EXPECT_EQ(fetchTLS(good, "check-certificate=yes"), "hello world\r\n\n");

    // The host's own roots count only while the built-in anchors are trusted.
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.table("/certificate").clear();
    }
    const std::string hostRoots = dir.str() + "/host-roots.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // fetch reads it.
    std::ofstream(hostRoots) << peer.cert;
    const char* was = std::getenv("SSL_CERT_FILE");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards the
    // pointer only tells whether the variable was set at all.
    const std::string before = was ? was : "";
    setenv("SSL_CERT_FILE", hostRoots.c_str(), 1);
    // The table is empty and the anchors are still not trusted, so the root in the host's file is
    // ignored. The same fetch succeeds below once only the setting has changed.
    EXPECT_EQ(fetchTLS(good, "check-certificate=yes"), untrusted);
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.single("/certificate/settings")->put("builtin-trust-anchors", "trusted");
    }
    EXPECT_EQ(fetchTLS(good, "check-certificate=yes"), "hello world\r\n\n");
    // An unset variable is removed again and not left empty, so later tests find the environment
    // as it was.
    if (was)
        setenv("SSL_CERT_FILE", before.c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace nelvar
