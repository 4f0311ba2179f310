// The real-router calls of one running simulator against a second one that plays the real
// router, over its API, SSH with SCP, and FTP.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/net.h"
#include "core/net_fixture.h"
#include "core/process_fixture.h"
#include "core/scratch_dir.h"
#include "proto/api_client.h"
#include "proto/api_wire.h"
#include "proto/ftp_client.h"

namespace nelvar {
namespace {

using json = nlohmann::json;

// Error output is folded into the result, so a failed curl leaves its text where the reply would
// be. The exit status is dropped; callers judge by the text alone.
std::string shell(const std::string& cmd) {
    int st;
    return testing::commandOutput(cmd + " 2>&1", st);
}

// A peer on loopback that is no router: it answers junk, or speaks just enough API to log in
// and take a /import that it answers only after the client's per-exchange limit.
class FakePeer {
  public:
    enum Mode { junk, slowImport };
    // Listens on a free port and gives each accepted connection its own thread. Only the accept
    // loop adds to conns_, and the destructor reads it after joining that loop, so the vector
    // needs no lock.
    explicit FakePeer(Mode mode) : mode_(mode) {
        std::string err;
        l_ = Listener::open("127.0.0.1", testing::freePorts(1), err);
        loop_ = std::thread([this] {
            for (int fd; (fd = l_->accept()) >= 0;) conns_.emplace_back([this, fd] { serve(fd); });
        });
    }
    // The order matters: closing the listener makes accept() fail, which ends the loop, and after
    // that join no new thread can appear in conns_. A connection still inside a slow import holds
    // the destructor until its sleep is over.
    ~FakePeer() {
        l_->close();
        loop_.join();
        for (auto& t : conns_) t.join();
    }
    int port() const { return l_->port(); }
    int imports() const { return imports_.load(); }

  private:
    void serve(int fd) {
        if (mode_ == junk) {
            std::string j = "\x13\x37 not a router at all \xff\xfe\r\n";
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // the SIGPIPE would end the whole test program.
            for (int i = 0; i < 3; i++) (void)::send(fd, j.data(), j.size(), MSG_NOSIGNAL);
            ::close(fd);
            return;
        }
        WireReader rd([fd](char* b, size_t n, std::string&) { return long(::read(fd, b, n)); },
                      4096);
        std::vector<std::string> words;
        // An empty result from readSentence means a sentence was read, so the loop ends on the
        // first read error, such as the client hanging up. Each sentence with words gets a plain
        // !done, which is why any login or upload command appears to succeed here.
        while (readSentence(rd, words).empty()) {
            if (words.empty()) continue;
            if (words[0] == "/import") {
                // Counted before the sleep, so a second /import sent while the first still waits
                // on another connection would show up in imports().
                imports_++;
                std::this_thread::sleep_for(std::chrono::seconds(20));
            }
            std::string done = encodeSentence({"!done"});
            if (::send(fd, done.data(), done.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::close(fd);
    }
    Mode mode_;
    std::shared_ptr<Listener> l_;
    std::thread loop_;
    std::vector<std::thread> conns_;
    std::atomic<int> imports_{0};
};

// Both programs, the simulator with a console login token.
class BridgeRun : public ::testing::Test {
  protected:
    // Starts the simulator without a password and the second router with "rpw", waits until both
    // print their ready line, then reads the service ports from their start-up text. A skip or
    // failed assertion here keeps the test body from running.
    void SetUp() override {
        if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "no curl";
        const std::string simData = (dir.path() / "sim").string();
        const std::string realData = (dir.path() / "real").string();
        sim = std::make_unique<testing::RouterProcess>(std::vector<std::string>{
            "-data", simData, "-no-browser", "-no-discovery", "-instance", "25"});
        real = std::make_unique<testing::RouterProcess>(
            std::vector<std::string>{"-data", realData, "-no-browser", "-no-discovery", "-instance",
                                     "26", "-password", "rpw"});
        const std::string ready = "  Press Ctrl+C to stop. Configuration is saved automatically.";
        ASSERT_TRUE(sim->until(ready)) << sim->seen();
        ASSERT_TRUE(real->until(ready)) << real->seen();
        www = testing::summaryPort(sim->seen(), "REST API");
        simAPI = testing::summaryPort(sim->seen(), "RouterOS API");
        api = testing::summaryPort(real->seen(), "RouterOS API");
        ssh = testing::summaryPort(real->seen(), "SSH");
        ftp = testing::summaryPort(real->seen(), "FTP \\(files\\)");
        ASSERT_FALSE(www.empty() || api.empty() || ssh.empty() || ftp.empty()) << real->seen();
        // This first post goes out while token is still empty, so it carries no t parameter; the
        // calls after it do.
        json login =
            post("/gui/login", {{"host", "127.0.0.1"}, {"user", "admin"}, {"password", ""}});
        token = login.value("t", "");
        ASSERT_FALSE(token.empty()) << login.dump();
    }
    // Sends a JSON body to the simulator with curl. The body travels in a file because quotes in
    // it, as in the script and file name tests, would otherwise be read by the shell.
    json post(const std::string& path, const json& body) {
        std::string file = (dir.path() / "body.json").string();
        {
            // The inner scope closes the stream, which flushes the body to disk before curl opens
            // the file.
            std::ofstream f(file);
            f << body.dump();
        }
        std::string out = shell("curl -s -XPOST 'http://127.0.0.1:" + www + path +
                                (token.empty() ? "" : "?t=" + token) + "' --data-binary @" + file);
        std::remove(file.c_str());
        // With exceptions off, a reply that is not JSON comes back as a discarded value, on which
        // contains() is false.
        return json::parse(out, nullptr, false);
    }
    // Fills in the second router's address and ports. A password or apiPort already in the body is
    // kept, but host, user, sshPort and ftpPort are overwritten, so tests that need other values
    // there call post() directly.
    json real_(const std::string& call, json body) {
        body["host"] = "127.0.0.1";
        body["user"] = "admin";
        if (!body.contains("password")) body["password"] = "rpw";
        if (!body.contains("apiPort")) body["apiPort"] = std::stoi(api);
        body["sshPort"] = std::stoi(ssh);
        body["ftpPort"] = std::stoi(ftp);
        return post("/gui/real/" + call, body);
    }
    // The rows of a print on the router that plays the real one.
    std::vector<Item> onReal(const std::string& path, const Args& attrs = {}) {
        // Each call logs in on a fresh connection, and a failed login gives no rows, the same as
        // an empty menu. The add commands in the tests also go through here and ignore the result,
        // so a failed add shows up later as a missing marker.
        auto c = dialAPI("127.0.0.1:" + api, "admin", "rpw", false);
        if (!c) return {};
        APIResult r = c->Exec(path, attrs.empty() ? nullptr : &attrs);
        return r.rows;
    }
    std::vector<Item> onSim(const std::string& path) {
        auto c = dialAPI("127.0.0.1:" + simAPI, "admin", "", false);
        return c ? c->Exec(path).rows : std::vector<Item>{};
    }

    // Declared before the two processes, so it is destroyed after them and their data folders
    // outlive them.
    testing::ScratchDir dir;
    std::unique_ptr<testing::RouterProcess> sim, real;
    std::string www, simAPI, api, ssh, ftp, token;
};

// Probes the same router by API, API over TLS, SSH by choice, SSH as a fallback, and API with a
// wrong password.
TEST_F(BridgeRun, ProbeEveryWay) {
    json p = real_("probe", json::object());
    EXPECT_EQ(p["via"], "API") << p.dump();
    EXPECT_EQ(p["identity"], "MikroTik-27");
    EXPECT_EQ(p["version"], "7.18.2 (stable)");
    EXPECT_EQ(p["matchKey"], "rb4011");
    EXPECT_EQ(std::count(p["hotspotDirs"].begin(), p["hotspotDirs"].end(), "hotspot"), 1);
    EXPECT_EQ(p["ftp"], true);
    EXPECT_TRUE(p["notes"].is_null());

    // Over TLS the certificate is pinned on first use.
    std::string ssl = testing::summaryPort(real->seen(), "RouterOS API-SSL");
    // The apiPort given here survives the defaults in real_, so the probe reaches the TLS service
    // and not the plain API port.
    p = real_("probe", {{"tls", true}, {"apiPort", std::stoi(ssl)}});
    EXPECT_EQ(p["via"], "API") << p.dump();
    EXPECT_NE(dir.read("sim/known-routers").find("[127.0.0.1]:" + ssl + " tls-sha256 "),
              std::string::npos);

    // Choosing SSH also rules out FTP: the reply reports it as unavailable and gives the choice as
    // the reason, even though the FTP service is running.
    p = real_("probe", {{"method", "ssh"}});
    EXPECT_EQ(p["via"], "SSH") << p.dump();
    EXPECT_EQ(p["identity"], "MikroTik-27");
    EXPECT_EQ(p["ftp"], false);
    EXPECT_EQ(p["ftpError"], "SSH only was chosen");

    // Nothing listens on port 1, so the API attempt is refused. The probe still succeeds over SSH
    // and records the reason for the switch in notes, which was null when the API worked.
    p = real_("probe", {{"apiPort", 1}});
    EXPECT_EQ(p["via"], "SSH") << p.dump();
    EXPECT_EQ(p["notes"],
              json::array({"127.0.0.1:1 refused the connection (API): that service is off or on "
                           "another port. Trying SSH instead."}));

    // A rejected password, unlike a closed port, must end the probe with the API's own error. The
    // last check looks for a trace of an SSH attempt in the second router's output.
    p = real_("probe", {{"password", "wrong"}});
    EXPECT_EQ(p["error"], "API login to 127.0.0.1:" + api +
                              " was refused by the router: invalid user name or password (6)")
        << p.dump();
    EXPECT_EQ(p["diag"]["headline"], "The router rejected the user name or password.");
    EXPECT_EQ(real->seen().find("via ssh"), std::string::npos);
}

// Plants a firewall entry, a hotspot user and a page on the second router, then clones it twice
// and looks for those markers. The first clone uses the API and FTP, the second SSH and SCP.
TEST_F(BridgeRun, CloneOverAPIAndSSH) {
    onReal("/ip/firewall/address-list/add", {{"list", "clone-marker"}, {"address", "10.77.0.1"}});
    onReal("/ip/hotspot/user/add", {{"name", "guest7"}, {"password", "s3cret-7"}});
    {
        std::string err;
        auto f = ftpDial("127.0.0.1:" + ftp, "admin", "rpw", err);
        ASSERT_TRUE(f) << err;
        std::string out, page = "<p>marker page</p>";
        // transfer() reports trouble as text, so the empty string means the upload succeeded.
        EXPECT_EQ(f->transfer("STOR hotspot/marker-page.html", &page, out), "");
        f->Close();
    }
    json c = real_("clone", {{"files", true}});
    ASSERT_TRUE(c.contains("script")) << c.dump();
    const std::string script = c["script"];
    EXPECT_NE(
        script.find(
            " cloned by Nelvar from 127.0.0.1 (RouterOS 7.18.2)\n# by RouterOS 7.18.2\n# model = "),
        std::string::npos)
        << script.substr(0, 300);
    EXPECT_NE(script.find("list=clone-marker"), std::string::npos);
    // The hotspot user's password has to appear in the script, so the clone must read sensitive
    // values too. The services menu, in contrast, must stay out of it.
    EXPECT_NE(script.find("s3cret-7"), std::string::npos);
    EXPECT_EQ(script.find("/ip service"), std::string::npos);
    const std::string log = c["log"].dump();
    EXPECT_NE(log.find("over the API (RB4011"), std::string::npos) << log;
    EXPECT_NE(log.find("menus over the API (read-only, nothing was changed on the router)"),
              std::string::npos);
    EXPECT_NE(log.find("files from hotspot via FTP"), std::string::npos) << log;
    EXPECT_NE(c["files"].dump().find("hotspot/marker-page.html"), std::string::npos);
    // The reply's file list alone would not prove that the page was saved, so the simulator's own
    // file store is read over its API.
    bool stored = false;
    for (const Item& f : onSim("/file/print"))
        if (f.get("name") == "hotspot/marker-page.html") stored = true;
    EXPECT_TRUE(stored);

    c = real_("clone", {{"files", true}, {"method", "ssh"}});
    ASSERT_TRUE(c.contains("script")) << c.dump();
    EXPECT_NE(c["script"].get<std::string>().find(
                  " cloned by Nelvar from 127.0.0.1 over SSH (RouterOS 7.18.2)\n"),
              std::string::npos);
    EXPECT_NE(c["script"].get<std::string>().find("clone-marker"), std::string::npos);
    const std::string sshLog = c["log"].dump();
    EXPECT_NE(sshLog.find("Ran /export show-sensitive over SSH: "), std::string::npos) << sshLog;
    EXPECT_NE(sshLog.find("files from hotspot via SCP"), std::string::npos) << sshLog;
}

// Sends a script plus the hotspot pages and has the router import it, then checks both ends: the
// new rows on the second router and the log entry on the simulator.
TEST_F(BridgeRun, SendAndImport) {
    json s = real_(
        "send", {{"script", "/ip firewall address-list add list=sent-marker address=10.88.0.1\n"},
                 {"fileName", "bar-send.rsc"},
                 {"pagesDir", "hotspot"},
                 {"run", true}});
    ASSERT_FALSE(s.contains("error")) << s.dump();
    const std::string log = s["log"].dump();
    EXPECT_NE(log.find("Uploaded bar-send.rsc ("), std::string::npos) << log;
    EXPECT_NE(log.find(") via FTP"), std::string::npos);
    EXPECT_NE(log.find("hotspot page files into hotspot via FTP"), std::string::npos);
    EXPECT_NE(log.find("Router ran /import file-name=bar-send.rsc successfully (API)"),
              std::string::npos);
    // Counting the rows, not just finding one, shows that the import added the entry exactly once.
    int found = 0;
    for (const Item& row : onReal("/ip/firewall/address-list/print"))
        if (row.get("list") == "sent-marker") found++;
    EXPECT_EQ(found, 1);
    bool page = false;
    for (const Item& row : onReal("/file/print"))
        if (row.get("name") == "hotspot/login.html") page = true;
    EXPECT_TRUE(page);
    EXPECT_NE(sim->seen().size(), 0u);
    bool logged = false;
    for (const Item& row : onSim("/log/print"))
        if (row.get("message") == "configuration sent to 127.0.0.1 by admin") logged = true;
    EXPECT_TRUE(logged);

    // A name made to break out of the command line stays one file name.
    s = real_("send",
              {{"script", "/ip firewall address-list add list=ssh-marker address=10.88.0.2\n"},
               {"fileName", "x\"[system identity set name=pwned]\".rsc"},
               {"method", "ssh"},
               {"run", true}});
    // Had the quote in the file name closed the quoted argument, the bracketed command would have
    // renamed the router to "pwned". The unchanged identity shows that it was not run.
    EXPECT_NE(s["log"].dump().find("via SCP"), std::string::npos) << s.dump();
    auto id = onReal("/system/identity/print");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id[0].get("name"), "MikroTik-27");
    EXPECT_EQ(real_("send", {{"script", "x"}, {"fileName", "a\nb.rsc"}})["error"],
              "the file name must not contain control characters");
}

// A port that answers junk must give a prompt, explained error, and an import slower than the
// usual exchange limit must still be reported as a success.
TEST_F(BridgeRun, PeersThatAreNoRouter) {
    FakePeer junk(FakePeer::junk);
    const auto start = std::chrono::steady_clock::now();
    json p = post("/gui/real/probe", {{"host", "127.0.0.1"},
                                      {"user", "admin"},
                                      {"apiPort", junk.port()},
                                      {"sshPort", junk.port()},
                                      {"ftpPort", junk.port()}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const std::string err = p.value("error", "");
    // rfind with start position 0 can match only at the beginning, so 0 means that the error
    // starts with this text; the rest, after "failed: ", is left open.
    EXPECT_EQ(err.rfind("API to 127.0.0.1:" + std::to_string(junk.port()) + " failed: ", 0), 0u)
        << p.dump();
    EXPECT_TRUE(p.contains("diag"));
    // The simulator still answers.
    EXPECT_TRUE(post("/gui/real/diagnose", {{"host", "127.0.0.1"}}).contains("diag"));

    // SSH and FTP point at port 1, which leaves the API connection as the working way in. The
    // request names no file, so the log shows the default, nelvar-config.rsc.
    FakePeer slow(FakePeer::slowImport);
    json s = post("/gui/real/send", {{"host", "127.0.0.1"},
                                     {"user", "admin"},
                                     {"apiPort", slow.port()},
                                     {"sshPort", 1},
                                     {"ftpPort", 1},
                                     {"script", "/log info x"},
                                     {"run", true}});
    EXPECT_FALSE(s.contains("error")) << s.dump();
    EXPECT_NE(
        s["log"].dump().find("Router ran /import file-name=nelvar-config.rsc successfully (API)"),
        std::string::npos);
    // One import means the client waited for the late answer and did not send the command again,
    // which on a real router could apply the script twice.
    EXPECT_EQ(slow.imports(), 1);
}

// Covers a router that answers, this PC's own address with closed ports, and a name that cannot be
// found.
TEST_F(BridgeRun, Diagnose) {
    json d = real_("diagnose", json::object())["diag"];
    EXPECT_EQ(d["headline"], "The router answers on the API port (" + api + ").") << d.dump();
    EXPECT_EQ(d["ports"].size(), 7u);
    EXPECT_EQ(d["ports"][0]["svc"], "api");
    EXPECT_EQ(d["ports"][0]["state"], "open");
    EXPECT_EQ(d["api"], "open");
    EXPECT_EQ(d["mikrotik"], "the FTP greeting says RouterOS 7.18.2") << d.dump();
    // The own-address case: nothing listens on these ports of this PC.
    d = post("/gui/real/diagnose",
             {{"host", "127.0.0.1"}, {"apiPort", 1}, {"sshPort", 2}, {"ftpPort", 3}})["diag"];
    EXPECT_EQ(d["headline"], "127.0.0.1 is this PC's own address, not the router's.") << d.dump();
    // The .invalid domain is reserved and does not resolve, so this case does not depend on the
    // network. The fix list must be an empty array, not null.
    d = post("/gui/real/diagnose", {{"host", "nosuch.invalid"}})["diag"];
    EXPECT_EQ(d["headline"], "Nelvar could not find the address nosuch.invalid.");
    EXPECT_EQ(d["fix"], json::array());
}

}  // namespace
}  // namespace nelvar
