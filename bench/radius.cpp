// Times a hotspot login through RADIUS: FreeRADIUS on loopback answers both a bare
// Access-Request sent from a plain UDP socket and the router's login through Exec, so the
// difference is what the router adds to the server's own round trip.
#include "sim/radius.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/init.h"
#include "core/models.h"
#include "core/router.h"
#include "sim/sim.h"
#include "sim_router.h"
#include "timing.h"

using namespace nelvar;

namespace {

// Takes its own copy to sort, so the caller's samples keep their order. With an even count it
// picks the upper middle value: of 200 samples, index 100, the 101st smallest. No samples give 0,
// as when every login failed.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One Access-Request for bob from a plain socket, waiting for the answer.
bool bareRoundTrip(int fd, uint8_t id) {
    radNAS nas;
    nas.identity = "bench";
    nas.ip = "10.5.50.9";
    const radRequest req =
        radAccessRequest(id, "bob", "bobpass", "", nas, "127.0.0.1", "testing123");
    if (::send(fd, req.bytes.data(), req.bytes.size(), 0) < 0) return false;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // A lost answer costs at most one second and counts as a failed trip instead of blocking the
    // run.
    if (::poll(&p, 1, 1000) <= 0) return false;
    // A RADIUS header is 20 bytes long and code 2 is Access-Accept, so a reject counts as a
    // failure too.
    return ::recv(fd, buf, sizeof buf, 0) >= 20 && buf[0] == 2;
}

}  // namespace

int main() {
    initProcess();
    const std::string scratch = std::filesystem::temp_directory_path() /
                                ("nelvar-bench-radius-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    // The shell puts the script in the background and echoes its pid; the script itself prints the
    // two ports, which the scan below reads after the pid.
    const std::string cmd =
        "/usr/bin/python3 " NELVAR_SOURCE_DIR "/tests/sim/freeradius.py " + scratch + " & echo $!";
    FILE* f = popen(cmd.c_str(), "r");
    int pid = 0, auth = 0, acct = 0;
    if (!f || std::fscanf(f, "%d %d %d", &pid, &auth, &acct) != 3) {
        std::printf("FreeRADIUS did not start\n");
        return 1;
    }
    // Waits for the shell only, which has not waited for its background job, so the server runs on
    // until the kill at the end.
    pclose(f);

    const int n = 200;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(auth));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<double> bare;
    int bareFailed = 0;
    for (int i = 0; i < 20; i++) bareRoundTrip(fd, static_cast<uint8_t>(i));  // warm up
    for (int i = 0; i < n; i++) {
        bool ok = true;
        // The highest i is 199, so each timed request has its own one-byte identifier. A failed
        // trip still leaves its time among the samples.
        bare.push_back(millis([&] { ok = bareRoundTrip(fd, static_cast<uint8_t>(i)); }));
        bareFailed += !ok;
    }
    ::close(fd);

    Router r;
    startSimRouter(r, SimStart::step);
    Ctx ctx = Ctx::forUser("admin", "api");
    r.Exec("/radius/add",
           {{"address", "127.0.0.1"},
            {"secret", "testing123"},
            {"service", "hotspot"},
            {"authentication-port", std::to_string(auth)},
            {"accounting-port", std::to_string(acct)}},
           {}, ctx);
    r.Exec("/ip/hotspot/profile/set", {{"numbers", "hsprof1"}, {"use-radius", "yes"}}, {}, ctx);
    const std::string client =
        r.Exec("/sim/client/add",
               {{"name", "b"}, {"kind", "phone"}, {"interface", "bridge-hotspot"}}, {}, ctx)
            .text;
    r.Exec("/sim/client/connect", {{"numbers", client}}, {}, ctx);
    const Args login = {{"numbers", client}, {"user", "bob"}, {"password", "bobpass"}};
    std::vector<double> viaExec;
    int execFailed = 0;
    // The first 20 logins are warm-up: their times are dropped, but their failures count. A failed
    // login adds no sample, so the median covers 200 values only when all succeed.
    for (int i = 0; i < n + 20; i++) {
        Out o;
        const double ms = millis([&] { o = r.Exec("/sim/client/login", login, {}, ctx); });
        if (!o.ok()) {
            execFailed++;
            continue;
        }
        if (i >= 20) viaExec.push_back(ms);
        // Ends the session outside the timed call, so that the next round logs in afresh; the
        // login's text output names the entry to remove.
        r.Exec("/ip/hotspot/active/remove", {{"numbers", o.text}}, {}, ctx);
    }

    std::printf("bare FreeRADIUS round trip: %.3f ms (median of %d, %d failed)\n", median(bare), n,
                bareFailed);
    std::printf("RADIUS login through Exec: %.3f ms (median of %d, %d failed)\n", median(viaExec),
                n, execFailed);
    ::kill(pid, SIGTERM);
    std::filesystem::remove_all(scratch);
    return bareFailed || execFailed ? 1 : 0;
}
