// Times /tool/fetch of a 16 MiB file from a loopback HTTP server of its own, through the
// interpreter as a console line runs it (body kept as a value, and stored in the file store),
// next to the curl program fetching the same file from the same server in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/init.h"
#include "cli/cli.h"
#include "core/router.h"
#include "script/ros_interp.h"
#include "timing.h"

using namespace nelvar;

namespace {

// The cast comes before the shift, so the product is a size_t: 16 << 20 is 16,777,216 bytes, or
// 16,384 KiB.
constexpr size_t kSize = size_t(16) << 20;
constexpr int kRounds = 7;

// Answers every request on the socket with the same 16 MiB body, one connection at a time.
void serve(int ln, const std::atomic<bool>& stop) {
    // The stated length tells a client where the body ends, and closing after each answer makes
    // every fetch pay for a connection of its own.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                             "\r\nConnection: close\r\n\r\n";
    const std::string body(kSize, 'a');
    // The flag is looked at only between connections, so a thread blocked in accept does not
    // notice it until accept returns.
    while (!stop) {
        int fd = ::accept(ln, nullptr, nullptr);
        if (fd < 0) continue;
        std::string req;
        char buf[4096];
        // A request can arrive in several pieces, so reading goes on until the blank line that
        // ends its header.
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        // One send may take only part of 16 MiB, so at marks what has gone out. MSG_NOSIGNAL turns
        // a client that hung up into an error here instead of a SIGPIPE that would end the
        // program.
        for (const std::string* part : {&head, &body}) {
            size_t at = 0;
            while (at < part->size()) {
                ssize_t n = ::send(fd, part->data() + at, part->size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
        }
        ::close(fd);
    }
}

// Sorts its own copy, so the caller's order stays. v must not be empty; with seven values it
// returns the sorted v[3], a time that was really measured.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double curlOnce(const std::string& url) {
    return millis([&] {
        pid_t pid = ::fork();
        // The child is a copy of a process with a server thread, so it does nothing but exec.
        // Should that fail, _exit leaves without flushing the parent's copied stdio buffers.
        if (pid == 0) {
            ::execlp("curl", "curl", "-s", "-o", "/dev/null", url.c_str(), (char*)nullptr);
            ::_exit(127);
        }
        ::waitpid(pid, nullptr, 0);
    });
}

}  // namespace

int main() {
    initProcess();
    int ln = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is still zero at bind, so the system picks a free one and getsockname writes
    // it back into a for the URL. Listening starts before the server thread does, so an early
    // connection simply queues.
    if (::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ln, 8) != 0 ||
        ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::printf("no loopback listener\n");
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/big.bin";
    std::atomic<bool> stop{false};
    // std::thread copies its arguments and an atomic cannot be copied, hence cref. stop must
    // therefore outlive the thread, which the join at the end of main ensures.
    std::thread server(serve, ln, std::cref(stop));

    Router r;
    r.state = "running";
    {
        std::lock_guard<std::mutex> l(r.mu);
        auto rt = std::make_shared<Item>(Item{{"dst-address", "0.0.0.0/0"}, {"active", "true"}});
        r.table("/ip/route").add(rt);
        // The script runs as admin, and a fetch checks the rights of its user.
        r.addItem(*menuAt("/user/group"), {{"name", "full"}, {"policy", "read,write,test"}}, true);
        r.addItem(*menuAt("/user"), {{"name", "admin"}, {"group", "full"}}, true);
    }
    std::string out;
    CLI c(r);
    c.who = Identity{"admin"};
    c.via = "script";
    c.out = [&out](std::string_view s) { out.append(s); };
    // Each call gets a new interpreter, built before the clock starts, so the time covers RunText
    // alone. Clearing out first leaves just this fetch's output in it.
    auto fetchOnce = [&](const std::string& more) {
        out.clear();
        Interp in(r, c);
        Fail err;
        double ms = millis([&] {
            err = in.RunText(":local r [/tool fetch url=\"" + url + "\" as-value " + more +
                             "]; :put ($r->\"downloaded\")");
        });
        if (err) std::printf("fetch failed: %s\n", err->Where().c_str());
        return ms;
    };

    std::vector<double> user, none, file, curl;
    // The four variants take turns within a round, so a slow spell of the machine is spread over
    // them instead of hitting one variant's whole series.
    for (int i = 0; i < kRounds; i++) {
        user.push_back(fetchOnce("output=user"));
        none.push_back(fetchOnce("output=none"));
        file.push_back(fetchOnce("dst-path=big.bin"));
        curl.push_back(curlOnce(url));
    }
    // out still holds what the last fetch printed, the one into the file store, and its first line
    // is the figure shown.
    std::printf("16 MiB over loopback, median of %d (KiB reported: %s)\n", kRounds,
                out.substr(0, out.find('\n')).c_str());
    std::printf("  fetch output=user:        %7.1f ms\n", median(user));
    std::printf("  fetch into the file store: %7.1f ms\n", median(file));
    std::printf("  fetch output=none:         %7.1f ms\n", median(none));
    std::printf("  curl -o /dev/null:         %7.1f ms (process start included)\n", median(curl));

    // The flag has to be set before the shutdown wakes accept: the failed accept leads back to the
    // loop's test, which then ends the thread so that join can return.
    stop = true;
    ::shutdown(ln, SHUT_RDWR);
    ::close(ln);
    server.join();
    return 0;
}
