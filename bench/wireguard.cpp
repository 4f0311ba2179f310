// Times WireGuard handshakes: the median time from an initiation sent to its response
// received, for 50 initiations of the tests' Python initiator 100 ms apart, against the real
// program and, in the same run, against wireguard-go on the same loopback. The ratio is the
// figure that matters. Needs the rights to make a tunnel device (run it through
// scripts/netns-run, as make bench does).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/init.h"
#include "proto/api_client.h"
#include "wireguard/keys.h"

using namespace nelvar;
using namespace std::chrono_literals;

namespace {

const char* const kScript = NELVAR_SOURCE_DIR "/bench/wg_handshake.py";
constexpr int kInstance = 57;
constexpr int kRouterPort = 43231;
constexpr int kGoPort = 43232;
constexpr int kCount = 50;
constexpr int kSpacingMs = 100;

// The child's output goes to /dev/null. A failed exec still gives the caller a positive pid: the
// child exits with 127, and it shows only later, when the API or the control socket does not
// appear. A failed fork gives -1, which stop ignores.
pid_t spawn(const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        // execvp wants writable char pointers, so they point into a private copy of the strings,
        // which must stay untouched until the exec.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Waits until the child has ended, so its files can be removed afterwards. The guard matters: kill
// with pid 0 would signal the bench's own process group, and with -1 every process it may signal.
void stop(pid_t pid, int sig) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    ::waitpid(pid, nullptr, 0);
}

// "median lost" as the script prints them.
std::string timeHandshakes(const std::string& responderPub, int port, const std::string& priv) {
    // The words are the script, the responder's public key, the port, the initiator's private key,
    // the count and the spacing, so the router's run ends in "50 100".
    std::string cmd = std::string("/usr/bin/python3 ") + kScript + " " + responderPub + " " +
                      std::to_string(port) + " " + priv + " " + std::to_string(kCount) + " " +
                      std::to_string(kSpacingMs);
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return "";
    // Only the first line is taken, at most 255 characters; no output leaves the empty string that
    // report counts as a failure.
    char buf[256] = {};
    std::string out = std::fgets(buf, sizeof buf, f) ? buf : "";
    ::pclose(f);
    return out;
}

void report(const char* who, const std::string& result, double& median) {
    int lost = 0;
    median = -1;
    // Both numbers have to read. "812.4 2" prints "812 us (2 unanswered)", and "812.4 0" prints
    // the time alone.
    if (std::sscanf(result.c_str(), "%lf %d", &median, &lost) != 2 || median < 0) {
        std::printf("%-13s no handshake completed\n", who);
        return;
    }
    std::printf("%-13s %.0f us%s\n", who, median,
                lost ? (" (" + std::to_string(lost) + " unanswered)").c_str() : "");
}

}  // namespace

int main() {
    initProcess();
    // Missing tools end the bench with status 0, so a machine without them counts as skipped and
    // not as failed.
    if (std::system("command -v wireguard-go wg ip >/dev/null 2>&1") != 0 ||
        std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0) {
        std::printf("skipped: needs wireguard-go, wg, ip and /usr/bin/python3 with cryptography\n");
        return 0;
    }
    // The router and wg take keys as text, while wgPublic works on the parsed key, hence the way
    // back through wgParseKey.
    const std::string routerPriv = wgKeyText(wgNewPrivate());
    const std::string routerPub = wgKeyText(wgPublic(wgParseKey(routerPriv).first));
    // One initiator key serves both runs, so each responder is given the same peer.
    const WgKey initiatorKey = wgNewPrivate();
    const std::string initiatorPriv = wgKeyText(initiatorKey);
    const std::string initiatorPub = wgKeyText(wgPublic(initiatorKey));

    auto dir =
        std::filesystem::temp_directory_path() / ("nelvar-bench-wg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    pid_t router = spawn({NELVAR_BIN, "-data", dir.string(), "-no-browser", "-no-discovery",
                          "-bind", "127.0.0.1", "-instance", std::to_string(kInstance)});
    std::unique_ptr<APIClient> api;
    // Dials every 20 ms for up to 30 s, since the API port opens some time after the fork.
    // Instance 57 shifts 8728 by 570, to port 9298.
    for (auto t0 = std::chrono::steady_clock::now();
         !api && std::chrono::steady_clock::now() - t0 < 30s; std::this_thread::sleep_for(20ms))
        api = dialAPI("127.0.0.1:" + std::to_string(8728 + 10 * kInstance), "admin", "", false);
    if (!api) {
        std::printf("the router did not answer the API\n");
        stop(router, SIGKILL);
        return 1;
    }
    Args wg = {{"name", "wg-bench"},
               {"listen-port", std::to_string(kRouterPort)},
               {"private-key", routerPriv}};
    Args peer = {
        {"interface", "wg-bench"}, {"public-key", initiatorPub}, {"allowed-address", "10.98.0.2"}};
    api->Exec("/interface/wireguard/add", &wg);
    api->Exec("/interface/wireguard/peers/add", &peer);
    std::this_thread::sleep_for(1500ms);  // the next pass of the WireGuard task opens it

    // wireguard-go with the same peer, on the same loopback.
    const std::string name = "wgbench" + std::to_string(::getpid() % 100000);
    const std::string goPriv = wgKeyText(wgNewPrivate());
    const std::string goPub = wgKeyText(wgPublic(wgParseKey(goPriv).first));
    // The temporary stream closes at the end of this statement, so the key is in the file before
    // wg reads it.
    std::ofstream((dir / "go.key").string()) << goPriv << "\n";
    // With -f wireguard-go stays in the foreground, so this pid remains the one to signal and wait
    // for.
    pid_t go = spawn({"wireguard-go", "-f", name});
    bool goUp = false;
    // Up to 100 looks 50 ms apart give it about 5 s to create the control socket, which wg needs
    // to configure the device.
    for (int i = 0; i < 100 && !goUp; i++) {
        std::this_thread::sleep_for(50ms);
        goUp = std::filesystem::exists("/var/run/wireguard/" + name + ".sock");
    }
    if (goUp) {
        // The private key is given as a file because wg set takes a path there. The link comes up
        // only if wg set succeeded, and a failure of either clears goUp.
        std::string set = "wg set " + name + " private-key " + (dir / "go.key").string() +
                          " listen-port " + std::to_string(kGoPort) + " peer " + initiatorPub +
                          " allowed-ips 10.98.0.2/32 && ip link set " + name + " up";
        goUp = std::system(set.c_str()) == 0;
    }

    std::printf(
        "WireGuard handshake, initiation sent to response received (median of %d, %d ms "
        "apart):\n",
        kCount, kSpacingMs);
    // A value of -1 stands for not measured and suppresses the ratio. The runs follow one another,
    // so they do not compete for the processor; a ratio above 1 means that the router was slower.
    double ours = -1, theirs = -1;
    report("nelvar", timeHandshakes(routerPub, kRouterPort, initiatorPriv), ours);
    if (goUp)
        report("wireguard-go", timeHandshakes(goPub, kGoPort, initiatorPriv), theirs);
    else
        std::printf("wireguard-go  could not start (no tunnel device?)\n");
    if (ours > 0 && theirs > 0) std::printf("ratio: %.2f\n", ours / theirs);

    // The API client goes before the router it talks to, and both children have ended before their
    // folder is removed. SIGINT lets the router save and stop in order, which still needs that
    // folder.
    stop(go, SIGTERM);
    api.reset();
    stop(router, SIGINT);
    std::filesystem::remove_all(dir);
    return 0;
}
