// Black-box start-up tests: the real program on a scratch data folder and loopback ports.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/net_fixture.h"
#include "core/process_fixture.h"
#include "core/scratch_dir.h"
#include "proto/api_wire.h"

namespace nelvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RouterProcess;

// Each test gets its own scratch folder and drives real processes in it. Starting the program
// again within a test reuses that folder, which is how the tests see what was saved.
class StartupRun : public ::testing::Test {
  protected:
    // Each test passes a different instance number, which moves its ports by 10 per step, so tests
    // running side by side do not compete for ports.
    std::vector<std::string> args(int instance) {
        return {"-data", dir.string(), "-no-browser", "-no-discovery",
                "-bind", "127.0.0.1",  "-instance",   std::to_string(instance)};
    }
    std::string read(const std::string& name) { return scratch.read(name); }
    unsigned mode(const std::string& name) { return scratch.mode(name); }
    // Files are written while the program runs, at no fixed moment, so this looks every 50 ms
    // until the limit has passed. The steady clock keeps the limit right when the system time is
    // changed.
    bool appears(const std::string& name, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(dir / name)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // The lines from the banner to the end of the summary.
    std::vector<std::string> startLines(RouterProcess& p) {
        std::vector<std::string> lines;
        std::string l;
        // If the output ends before the closing line, the lines so far are returned. Callers
        // therefore check the count before they index.
        while (p.line(l)) {
            lines.push_back(l);
            if (l == "  Press Ctrl+C to stop. Configuration is saved automatically.") break;
        }
        return lines;
    }
    static std::string baseMAC(const std::string& config) {
        // Returns an empty string if there is no base MAC, so a caller that compares two results
        // should first check that one is not empty.
        std::smatch m;
        std::regex re("\"base_mac\": \"([0-9a-f:]+)\"");
        return std::regex_search(config, m, re) ? m[1].str() : "";
    }

    // UnknownModelCreatesNothing expects the folder to be missing at the end, so the fixture must
    // not create it. scratch must also stay above dir, which refers to its path and is initialised
    // after it.
    testing::ScratchDir scratch{false};
    const fs::path& dir = scratch.path();
};

// The summary line of a service with the address blanked, which depends on the PC.
std::string blankAddress(const std::string& line) {
    return std::regex_replace(line, std::regex("(https?://)?[0-9.]+:([0-9]+)"), "$1ADDR:$2");
}

TEST_F(StartupRun, FreshStartSummarySavesAndStopsOnInterrupt) {
    const int n = 47;  // ports 9198, 9199, 8550, 8913, 8761, 2692, 2793, 2591
    RouterProcess p(args(n));
    auto lines = startLines(p);
    // Seven lines of heading and twelve of summary. This has to be an ASSERT, because the fixed
    // indexes below would run past the end of a shorter list.
    ASSERT_EQ(lines.size(), 19u) << p.seen();
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1].rfind("  Nelvar 1.4.1 - ", 0), 0u);
    EXPECT_EQ(lines[2], "  " + std::string(45, '-'));
    EXPECT_EQ(lines[3], "  - fresh configuration created (RB4011iGS+)");
    // The default identity ends in the instance number plus one, so 47 gives MikroTik-48.
    EXPECT_EQ(lines[4],
              "  - model RB4011iGS+ (rb4011): 10 x 1G, 1 x SFP+, identity \"MikroTik-48\"");
    EXPECT_EQ(lines[5], "  - data directory: " + dir.string());
    EXPECT_EQ(lines[6], "");
    std::vector<std::string> summary;
    for (size_t i = 7; i < lines.size(); i++) summary.push_back(blankAddress(lines[i]));
    const std::vector<std::string> want = {
        "  Nelvar GUI         http://ADDR:8761/      (this PC: http://ADDR:8761/)",
        "  RouterOS API       ADDR:9198",
        "  RouterOS API-SSL   ADDR:9199",
        "  REST API           http://ADDR:8550",
        "  Hotspot portal     http://ADDR:8550/login",
        "  REST API (HTTPS)   https://ADDR:8913",
        "  SSH                ADDR:2692",
        "  Telnet             ADDR:2793",
        "  FTP (files)        ADDR:2591",
        "",
        "  Login: admin (empty)   -   Discovery (MNDP, UDP 5678): off",
        "  Press Ctrl+C to stop. Configuration is saved automatically.",
    };
    EXPECT_EQ(summary, want);

    // The ports answer.
    int fd = testing::connectLocal(9198);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);

    EXPECT_TRUE(appears("config.json", 30s));
    EXPECT_EQ(mode("config.json"), 0600u);
    EXPECT_EQ(mode("nelvar-key.pem"), 0600u);
    std::string mac = baseMAC(read("config.json"));
    EXPECT_FALSE(mac.empty());

    // With the file gone, the one read after the exit can only come from the save at shutdown. The
    // same base MAC in it shows that the running state was written, not a new configuration.
    fs::remove(dir / "config.json");
    p.signal(SIGINT);
    EXPECT_TRUE(p.until("  saving configuration..."));
    EXPECT_TRUE(p.until("  bye"));
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(baseMAC(read("config.json")), mac) << "saved on the way out";

    // The second run finds the saved file and must load it. It is stopped with SIGTERM to show
    // that this ends the program as cleanly as SIGINT does.
    RouterProcess again(args(n));
    auto second = startLines(again);
    ASSERT_GE(second.size(), 4u) << again.seen();
    EXPECT_EQ(second[3], "  - configuration loaded from " + (dir / "config.json").string());
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0);
    EXPECT_EQ(baseMAC(read("config.json")), mac) << "the serial number follows the base MAC";
}

// What the process has loaded of OpenSSL, from its memory map.
bool openSSLLoaded(pid_t pid) {
    // Linux lists the files mapped into a process here, shared libraries among them. If the
    // process has ended nothing can be read and the result is false, so call this only while it
    // runs.
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    for (std::string l; std::getline(in, l);)
        if (l.find("/libssl.so") != std::string::npos ||
            l.find("/libcrypto.so") != std::string::npos)
            return true;
    return false;
}

TEST_F(StartupRun, OpenSSLWaitsForTheFirstClientThatNeedsIt) {
#ifndef NELVAR_OPENSSL_LAZY
    // The skip returns from the test, so nothing below runs in a build without the macro.
    GTEST_SKIP() << "this build links OpenSSL";
#endif
    const int n = 46;  // api 9188, api-ssl 9189
    {
        // The inner block ends the cold run before the warm one starts on the same folder and
        // ports. Only the warm run can show the lazy loading, since the keys are already there.
        RouterProcess cold(args(n));
        ASSERT_FALSE(startLines(cold).empty()) << cold.seen();
        // The first start makes the keys, with OpenSSL.
        EXPECT_TRUE(appears("ssh_host_rsa.pem", 30s) && appears("nelvar-cert.pem", 30s));
        cold.signal(SIGINT);
        EXPECT_EQ(cold.wait(), 0);
    }
    RouterProcess warm(args(n));
    ASSERT_FALSE(startLines(warm).empty()) << warm.seen();
    int fd = testing::connectLocal(9188);
    ASSERT_GE(fd, 0);
    std::string login = encodeSentence({"/login", "=name=admin", "=password="}), got;
    ASSERT_EQ(::write(fd, login.data(), login.size()), static_cast<ssize_t>(login.size()));
    char buf[256];
    // A reply may arrive in several pieces, so they are joined until "!done" turns up or the
    // connection closes or fails.
    for (ssize_t k;
         got.find("!done") == std::string::npos && (k = ::read(fd, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(k));
    ::close(fd);
    EXPECT_NE(got.find("!done"), std::string::npos);
    // This must come before the TLS connection below, which makes the program load the libraries.
    EXPECT_FALSE(openSSLLoaded(warm.pid())) << "a warm start and a plain login";

    // The test uses OpenSSL in its own process. That does not disturb the check, which reads the
    // memory map of the router process.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    fd = testing::connectLocal(9189);
    ASSERT_GE(fd, 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // SSL_connect returns 1 only after a complete handshake. A new client context does not verify
    // the peer by default, so the certificate made by the program is accepted.
    EXPECT_EQ(SSL_connect(ssl), 1) << "api-ssl answers with the saved certificate";
    EXPECT_TRUE(openSSLLoaded(warm.pid()));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    warm.signal(SIGINT);
    EXPECT_EQ(warm.wait(), 0);
}

TEST_F(StartupRun, BusyPortMovesToTheNextFreeOne) {
    const int n = 48;  // api 9208, api-ssl 9209
    std::string err;
    // The listener has to live until the router has chosen its ports, or 9208 would be free again.
    auto busy = Listener::open("127.0.0.1", 9208, err);
    ASSERT_TRUE(busy) << err;
    RouterProcess p(args(n));
    auto lines = startLines(p);
    std::string all;
    for (const auto& l : lines) all += blankAddress(l) + "\n";
    // The shift carries over: api finds 9208 taken and moves to 9209, which is the default of
    // api-ssl, so api-ssl moves on to 9210.
    EXPECT_NE(all.find("  RouterOS API       ADDR:9209\n"), std::string::npos) << all;
    EXPECT_NE(all.find("  RouterOS API-SSL   ADDR:9210\n"), std::string::npos) << all;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
    // Read only after the process has ended, so that the save on the way out is in the file.
    std::string config = read("config.json");
    EXPECT_TRUE(std::regex_search(config, std::regex("\"name\": \"api\",\\s*\"port\": \"9209\"")))
        << "the port in use is written back";
}

TEST_F(StartupRun, SavedModelStaysUnlessTheCommandLineNamesAnother) {
    const int n = 50;
    // Runs the program through one whole life and returns its start text. Waiting for the exit
    // matters, because the next call needs the saved configuration and the same ports.
    auto start = [&](std::vector<std::string> extra) {
        auto a = args(n);
        a.insert(a.end(), extra.begin(), extra.end());
        RouterProcess p(a);
        auto lines = startLines(p);
        p.signal(SIGINT);
        EXPECT_EQ(p.wait(), 0);
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    };
    std::string first = start({"-model", "hap-ac2"});
    EXPECT_NE(first.find("  - fresh configuration created ("), std::string::npos) << first;
    // No model is named here, and the saved hap-ac2 must win over the option's default, rb4011.
    std::string kept = start({});
    EXPECT_NE(kept.find("  - configuration loaded from"), std::string::npos) << kept;
    EXPECT_NE(kept.find(" (hap-ac2): "), std::string::npos) << kept;
    // This names the model that is also the default. The reset shows that the program tells a
    // default that was typed from an option left out.
    std::string changed = start({"-model", "rb4011"});
    EXPECT_NE(changed.find("  - model changed - resetting configuration\n"
                           "  - fresh configuration created (RB4011iGS+)\n"),
              std::string::npos)
        << changed;
}

TEST_F(StartupRun, ServicesWithoutARowStartOnTheirDefaultPorts) {
    const int n = 61;  // api 9338, www 8690, ssh 2832
    {
        // A first run writes a complete configuration for the test to cut down.
        RouterProcess p(args(n));
        startLines(p);
        p.signal(SIGINT);
        ASSERT_EQ(p.wait(), 0);
    }
    // A hand-made configuration: only the api row is left, and it says nothing of disabled.
    auto doc = nlohmann::json::parse(read("config.json"));
    auto& items = doc["tables"]["/ip/service"]["items"];
    // items refers into doc and is overwritten below, so the api row has to be copied out first.
    nlohmann::json api;
    for (const auto& it : items)
        if (it["name"] == "api") api = it;
    api.erase("disabled");
    items = nlohmann::json::array({api});
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts.
    std::ofstream(dir / "config.json") << doc.dump();

    RouterProcess p(args(n));
    std::string all;
    for (const auto& l : startLines(p)) all += blankAddress(l) + "\n";
    // Services without a row fall back to the ports of instance 61: winbox 8291 + 610 = 8901, ssh
    // 2222 + 610 = 2832, ftp 2121 + 610 = 2731.
    for (const char* want :
         {"  Nelvar GUI         http://ADDR:8901/", "  RouterOS API       ADDR:9338\n",
          "  REST API           http://ADDR:8690\n", "  SSH                ADDR:2832\n",
          "  FTP (files)        ADDR:2731\n"})
        EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
    int fd = testing::connectLocal(2832);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);

    // The rows are written back, so the next start finds every service in its table.
    doc = nlohmann::json::parse(read("config.json"));
    std::map<std::string, std::string> ports;
    for (const auto& it : doc["tables"]["/ip/service"]["items"])
        ports[it["name"].get<std::string>()] = it.value("port", "");
    // Comparing the whole map also catches a service too many, and a row without a port, which
    // would show up as an empty string.
    EXPECT_EQ(ports, (std::map<std::string, std::string>{{"api", "9338"},
                                                         {"api-ssl", "9339"},
                                                         {"ftp", "2731"},
                                                         {"ssh", "2832"},
                                                         {"telnet", "2933"},
                                                         {"winbox", "8901"},
                                                         {"www", "8690"},
                                                         {"www-ssl", "9053"}}));
}

TEST_F(StartupRun, UnknownModelCreatesNothing) {
    RouterProcess bad({"-data", dir.string(), "-no-browser", "-no-discovery", "-model", "nope"});
    // No signal is sent: the program has to end by itself with code 1.
    EXPECT_EQ(bad.wait(), 1);
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace nelvar
