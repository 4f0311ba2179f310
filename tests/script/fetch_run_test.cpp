// /tool/fetch, /file/read and /certificate/import typed over SSH into the real program,
// against loopback HTTP and HTTPS servers.
#include <regex>
#include <thread>

#include "cli/ssh_router.h"
#include "script/fetch_fixture.h"

namespace nelvar {
namespace {

using testing::FetchServer;

class FetchBinary : public testing::SSHRouter {
  protected:
    // What a command prints, with plain line ends.
    std::string run(const std::string& command) {
        std::string out;
        exec(command, out);
        return std::regex_replace(out, std::regex("\r\n"), "\n");
    }
    // A fetch's report, with its duration as a mark: how long it took is the machine's.
    std::string fetch(const std::string& command) {
        return std::regex_replace(run(command), std::regex("duration: \\d+s\n"), "duration: Ns\n");
    }
    // Waits until the router has as many active default routes as asked, up to a generous
    // limit.
    bool defaultRoutes(int count) {
        const std::string want = std::to_string(count) + "\n";
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < end;) {
            if (run(":put [:len [/ip route find dst-address=0.0.0.0/0 active]]") == want)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // The first fetch once the router counts as online (or offline): the lab's once-a-second
    // view of the network decides that, and on a busy machine that view comes late.
    std::string fetchWhen(const std::string& command, bool online) {
        std::string out;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < end;) {
            out = fetch(command);
            if ((out.find("has no active default route") == std::string::npos) == online) break;
        }
        return out;
    }
};

TEST_F(FetchBinary, FetchReadAndImportAtTheConsole) {
    FetchServer http;
    const auto peer = testing::makeCert("peer", "IP:127.0.0.1", true);
    FetchServer https(scratch.str(), &peer);
    const std::string hello = http.url("/hello.txt");
    const std::string report =
        "      status: finished\n  downloaded: 1KiB\n       total: 1KiB\n    duration: Ns\n";

    ASSERT_EQ(run("/ip route add gateway=ether1"), "");
    ASSERT_TRUE(defaultRoutes(2)) << run("/ip route print detail");
    EXPECT_EQ(fetchWhen("/tool fetch url=\"" + hello + "\"", true), report);
    EXPECT_NE(run("/log print")
                  .find("Download from 127.0.0.1:" + std::to_string(http.port) + " FINISHED"),
              std::string::npos);
    EXPECT_EQ(run(":put ([/file read file=hello.txt chunk-size=3 as-value]->\"data\")"), "hel\n");
    EXPECT_EQ(run(":put ([/tool fetch url=\"" + hello + "\" output=user as-value]->\"data\")"),
              "hello world\r\n\n");

    // A path that ends in "." names the folder's index page; one that ends in "/" the folder.
    EXPECT_EQ(fetch("/tool fetch url=\"" + http.url("/site/.") + "\""), report);
    EXPECT_EQ(run(":put [/file get index.html contents]"), "<p>index</p>\n");
    EXPECT_EQ(fetch("/tool fetch url=\"" + http.url("/site/") + "\""), report);
    EXPECT_EQ(run(":put [/file get site contents]"), "<p>index</p>\n");

    const std::string tls =
        "/tool fetch url=\"" + https.url("/hello.txt", "https") + "\" dst-path=tls.txt";
    EXPECT_EQ(fetch(tls), report);
    EXPECT_EQ(run(tls + " check-certificate=yes"),
              "failure: SSL: no trusted CA certificate found (6)\n");
    std::string pem = std::regex_replace(peer.cert, std::regex("\n"), "\\n");
    run("/file add name=peer.pem contents=\"" + pem + "\"");
    EXPECT_EQ(run("/certificate import file-name=peer.pem").substr(0, 30),
              "     certificates-imported: 1\n");
    const std::string cert = run("/certificate print detail");
    EXPECT_NE(cert.find("name=\"peer_0\""), std::string::npos) << cert;
    EXPECT_NE(cert.find("authority=yes"), std::string::npos) << cert;
    EXPECT_EQ(fetch(tls + " check-certificate=yes"), report);
    EXPECT_EQ(run("/certificate import file-name=peer.pem").substr(0, 30),
              "     certificates-imported: 0\n");

    // Without the WAN the router is offline from the lab's next view of the network on, though
    // the DHCP client's default route stays.
    run("/ip route remove [find gateway=ether1]; /sim settings set wan-online=no");
    EXPECT_EQ(fetchWhen("/tool fetch url=\"" + hello + "\"", false),
              "failure: connection timeout (the simulated router has no active default route)\n");
}

}  // namespace
}  // namespace nelvar
