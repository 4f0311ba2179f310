// The real program's web services as curl meets them: static files, the console's calls over
// HTTP and HTTPS, and a console session on the router's own api-ssl as a remote router.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/command_output.h"
#include "core/net_fixture.h"
#include "core/process_fixture.h"
#include "core/scratch_dir.h"
#include "http/websocket.h"
#include "http/ws_client.h"

namespace nelvar {
namespace {

using json = nlohmann::json;

// Runs a shell command and returns what it printed, with the error stream mixed in. Only an rc of
// -1 is turned into a message; any other exit code is dropped, so callers judge by the output
// alone.
std::string run(const std::string& cmd) {
    int rc = 0;
    std::string out = testing::commandOutput(cmd + " 2>&1", rc);
    return rc == -1 ? "cannot run " + cmd : out;
}

using testing::summaryPort;

// The body is wrapped in single quotes for the shell, so the JSON must not contain one. The -k
// lets the same helper serve HTTPS with a certificate curl does not know. A reply that is not JSON
// gives a discarded value, for which contains() is false.
json postJSON(const std::string& url, const json& body) {
    std::string quoted = body.dump();
    std::string out = run("curl -sk -XPOST " + url + " --data-binary '" + quoted + "'");
    return json::parse(out, nullptr, false);
}

TEST(WebRun, CurlAgainstTheProgram) {
    if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "no curl";
    testing::ScratchDir dir(false);
    testing::RouterProcess p({"-data", dir.str(), "-no-browser", "-no-discovery", "-bind",
                              "127.0.0.1", "-instance", "55"});
    // This line is awaited before the ports are read from the output, so that the summary naming
    // them has been printed.
    ASSERT_TRUE(p.until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p.seen();
    // The label is used as a pattern, hence the escaped parentheses in the HTTPS one. The ports
    // are taken from the program's own summary, so the test does not have to know how the instance
    // number maps to them.
    std::string www = summaryPort(p.seen(), "REST API"),
                https = summaryPort(p.seen(), "REST API \\(HTTPS\\)"),
                ssl = summaryPort(p.seen(), "RouterOS API-SSL");
    ASSERT_FALSE(www.empty() || https.empty() || ssl.empty()) << p.seen();
    const std::string base = "http://127.0.0.1:" + www;

    // The body goes to /dev/null and -D - writes the headers to standard output, so head holds
    // only the headers.
    std::string head = run("curl -si " + base + "/xterm.js -o /dev/null -D -");
    EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Server: Nelvar\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
    // curl expands redirect_url to a full address, which is why base stands in front of the
    // expected path. An old-style /webfig path is sent to the root with 302, and /gui gains its
    // slash with 301.
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' " + base + "/webfig/x"),
              "302 " + base + "/");
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' " + base + "/gui"),
              "301 " + base + "/gui/");
    EXPECT_EQ(run("curl -s " + base + "/gui/nope"), "404 page not found\n");

    json login =
        postJSON(base + "/gui/login", {{"host", "127.0.0.1"}, {"user", "admin"}, {"password", ""}});
    ASSERT_TRUE(login.contains("t")) << login.dump();
    EXPECT_EQ(login["local"], true);
    // The identity's number is one above the -instance argument: 55 gives MikroTik-56 here, and 59
    // gives MikroTik-60 in the next test.
    EXPECT_EQ(login["identity"], "MikroTik-56");
    EXPECT_EQ(login["services"]["www"], std::stoi(www));
    std::string t = login["t"];
    json ip = postJSON(base + "/gui/exec", {{"t", t}, {"cmd", "/ip/address/print"}});
    EXPECT_EQ(ip["items"][0]["address"], "192.168.88.1/24") << ip.dump();
    // Besides the answer itself, this failed attempt leaves the line that the log check near the
    // end of the test looks for.
    EXPECT_EQ(postJSON(base + "/gui/login",
                       {{"host", "127.0.0.1"}, {"user", "admin"}, {"password", "x"}}),
              (json{{"error", "ERROR: wrong username or password"}}));

    // An entry too large to store whole is skipped and named; the rest of the archive lands.
    const std::string zip = dir.str() + "/big.zip";
    // huge.bin is 33 MiB of zeros, which deflate shrinks to a small archive. The upload itself is
    // thus far below the limit, and only the unpacked size of that entry exceeds it. The entries
    // before and after it show that unpacking goes on past the refused one.
    run("/usr/bin/python3 -c 'import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr(\"small.txt\", \"s\")\n"
        "    z.writestr(\"huge.bin\", bytes(33 << 20))\n"
        "    z.writestr(\"after.txt\", \"a\")' " +
        zip);
    // The address is in quotes because the shell would otherwise take "&" as the end of the
    // command. The -F option makes curl build the multipart body itself.
    EXPECT_EQ(json::parse(run("curl -s -F 'file=@" + zip + "' '" + base +
                              "/gui/files/upload?t=" + t + "&extract=1'"),
                          nullptr, false),
              (json{{"saved", {"small.txt", "after.txt"}},
                    {"errors", {"big.zip: huge.bin is larger than 32 MiB"}}}));

    // The same calls over HTTPS, and a session on this router's own api-ssl as a far router.
    const std::string secure = "https://127.0.0.1:" + https;
    EXPECT_EQ(json::parse(run("curl -sk " + secure + "/gui/state"), nullptr, false)["state"],
              "running");
    json far = postJSON(
        secure + "/gui/login",
        {{"host", "127.0.0.1:" + ssl}, {"user", "admin"}, {"password", ""}, {"tls", true}});
    ASSERT_TRUE(far.contains("t")) << far.dump();
    EXPECT_EQ(far["local"], false);
    json id = postJSON(secure + "/gui/exec", {{"t", far["t"]}, {"cmd", "/system/identity/print"}});
    EXPECT_EQ(id["items"][0]["name"], "MikroTik-56") << id.dump();
    json d =
        json::parse(run("curl -sk '" + secure + "/gui/dash?t=" + far["t"].get<std::string>() + "'"),
                    nullptr, false);
    EXPECT_EQ(d["model"], "") << d.dump();

    // Both logins left a trace, and the service named in each differs: the failed console login
    // counts as winbox, while the far session came in through api-ssl. The reply is searched as
    // text, so the position of the lines does not matter.
    json log = postJSON(base + "/gui/exec", {{"t", t}, {"cmd", "/log/print"}});
    std::string lines = log.dump();
    EXPECT_NE(lines.find("login failure for user admin from 127.0.0.1 via winbox"),
              std::string::npos);
    EXPECT_NE(lines.find("user admin logged in from 127.0.0.1 via api-ssl"), std::string::npos);

    // The same signal as Ctrl+C. An exit code of 0 shows that the program shut down in order and
    // was not killed by the signal.
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

// REST and the web terminal of the real program, as curl and a browser's WebSocket meet them.
TEST(WebRun, RestAndTerminal) {
    if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "no curl";
    testing::ScratchDir dir(false);
    testing::RouterProcess p({"-data", dir.str(), "-no-browser", "-no-discovery", "-bind",
                              "127.0.0.1", "-instance", "59"});
    ASSERT_TRUE(p.until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p.seen();
    std::string www = summaryPort(p.seen(), "REST API"),
                https = summaryPort(p.seen(), "REST API \\(HTTPS\\)");
    ASSERT_FALSE(www.empty() || https.empty()) << p.seen();
    // The user is admin with an empty password; the colon keeps curl from asking for one. The -w
    // option adds a space and the status after the body, so a reply without a body reads " 204".
    const std::string base = "http://127.0.0.1:" + www,
                      curl = "curl -s -u admin: -w ' %{http_code}' ";

    EXPECT_EQ(run(curl + base + "/rest/system/identity"), "{\"name\":\"MikroTik-60\"}\n 200");
    EXPECT_EQ(run(curl + base + "/rest/nope"),
              "{\"detail\":\"no such command or directory (nope)\",\"error\":400,\"message\":"
              "\"Bad Request\"}\n 400");
    // Query parameters filter the rows by property, so only the address on bridge-lan comes back.
    // Without the quotes the shell could treat the "?" as a wildcard.
    json list =
        json::parse(run("curl -s -u admin: '" + base + "/rest/ip/address?interface=bridge-lan'"),
                    nullptr, false);
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["address"], "192.168.88.1/24");
    std::string anon = run("curl -si " + base + "/rest/ip/address");
    EXPECT_NE(anon.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos) << anon;
    EXPECT_NE(anon.find("WWW-Authenticate: Basic realm=\"RouterOS\"\r\n"), std::string::npos);

    std::string put = run(curl +
                          "-XPUT -H 'Content-Type: application/json' -d "
                          "'{\"address\":\"10.9.9.1/24\",\"interface\":\"ether2\"}' " +
                          base + "/rest/ip/address");
    // The last space is the one that -w added, so cutting there separates the status from the body
    // even when the JSON has spaces of its own.
    ASSERT_EQ(put.substr(put.rfind(' ')), " 201") << put;
    json added = json::parse(put.substr(0, put.rfind(' ')), nullptr, false);
    ASSERT_TRUE(added.contains(".id")) << put;
    EXPECT_EQ(added["address"], "10.9.9.1/24");
    // The id returned by the PUT becomes the last part of the path. The commands below put the
    // address in single quotes so that the shell leaves the id's characters alone.
    const std::string item = base + "/rest/ip/address/" + added[".id"].get<std::string>();
    // The comment is sent as a number and comes back as the text "24", as REST returns property
    // values as strings.
    EXPECT_NE(run(curl + "-XPATCH -d '{\"comment\":24}' '" + item + "'").find("\"comment\":\"24\""),
              std::string::npos);
    EXPECT_EQ(run(curl + "-XDELETE '" + item + "'"), " 204");
    // The identical request again: the row is gone, so the answer changes from 204 to 404.
    EXPECT_EQ(run(curl + "-XDELETE '" + item + "'"),
              "{\"error\":404,\"message\":\"Not Found\"}\n 404");
    // On a terminal this command keeps printing new samples. Over REST it has to finish, so a
    // single sample is expected.
    json mon = json::parse(run("curl -s -u admin: -XPOST -d '{\"interface\":\"ether1\"}' " + base +
                               "/rest/interface/monitor-traffic"),
                           nullptr, false);
    EXPECT_EQ(mon.size(), 1u) << mon.dump();
    // Sets the name it already has, so the later checks for MikroTik-60 still hold. A command
    // without output answers with an empty list.
    EXPECT_EQ(
        run(curl + "-XPOST -d '{\"name\":\"MikroTik-60\"}' " + base + "/rest/system/identity/set"),
        "[]\n 200");
    // Shortens the simulated boot to one second. This has to come before the reboot below, so that
    // the wait after it stays well inside its deadline.
    EXPECT_EQ(run(curl + "-XPATCH -d '{\"boot-time\":\"1s\"}' " + base + "/rest/sim/settings")
                  .substr(0, 1),
              "{");

    // The terminal over a real connection, with a console login's token.
    json login = json::parse(run("curl -s -XPOST " + base +
                                 "/gui/login --data-binary "
                                 "'{\"host\":\"127.0.0.1\",\"user\":\"admin\",\"password\":\"\"}'"),
                             nullptr, false);
    ASSERT_TRUE(login.contains("t")) << login.dump();
    int fd = testing::connectLocal(std::stoi(www));
    ASSERT_GE(fd, 0);
    // The key is the well-known example from RFC 6455. The accept value is computed from the key
    // alone, so it is known in advance and the whole reply can be compared word for word.
    std::string hello =
        "GET /gui/term?t=" + login["t"].get<std::string>() +
        "&cols=120 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(::write(fd, hello.data(), hello.size()), ssize_t(hello.size()));
    // The head is read one byte at a time so that reading stops exactly after the blank line. The
    // terminal's first frame may arrive right behind it, and a larger read would take bytes that
    // FrameReader needs.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
    EXPECT_EQ(head,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
              "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    testing::FrameReader rd(fd);
    // Waits for the prompt before anything is typed; the banner has to be in the text that comes
    // before it.
    EXPECT_NE(rd.textUntil("] > ").find("Simulating RouterOS 7.18.2 (stable) on RB4011iGS+"),
              std::string::npos);
    // The carriage return stands for the Enter key; without it the line would be typed but not
    // run.
    std::string line = testing::clientFrame(wsText, "/system identity print\r");
    ASSERT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
    EXPECT_NE(rd.textUntil("] > ").find("MikroTik-60"), std::string::npos);

    // A reboot ends the terminal, and REST answers 503 until the router runs again.
    EXPECT_EQ(run(curl + "-XPOST " + base + "/rest/system/reboot"), "[]\n 200");
    EXPECT_NE(rd.textUntil("(rebooting).").find("Connection closed by router (rebooting)."),
              std::string::npos);
    // The message alone is not enough: the router's side must also end the connection after
    // sending it.
    EXPECT_TRUE(rd.closes());
    ::close(fd);
    EXPECT_EQ(run(curl + base + "/rest/system/identity"),
              "{\"detail\":\"router is not running\",\"error\":503,\"message\":\"Service "
              "Unavailable\"}\n 503");
    std::string again;
    // The boot's length is the simulation's, but a loaded machine stretches it: wait on a
    // deadline well past it rather than a count of tries.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Asks every 100 ms until a reply ends in 200. At the deadline the loop simply stops, and the
    // comparison after it fails with the last answer shown.
    while (again.find(" 200") == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        again = run(curl + base + "/rest/system/identity");
    }
    EXPECT_EQ(again, "{\"name\":\"MikroTik-60\"}\n 200");

    // With www off, REST on any plain port answers 404; HTTPS goes by www-ssl and serves.
    EXPECT_EQ(run(curl + "-XPOST -d '{\"numbers\":\"www\",\"disabled\":\"yes\"}' " + base +
                  "/rest/ip/service/set"),
              "[]\n 200");
    // The match keeps iterators into the text from p.seen(), so that text must stay alive and
    // unchanged until winbox[1], the port, has been read.
    std::smatch winbox;  // the console's own port, which serves REST like any web port
    ASSERT_TRUE(
        std::regex_search(p.seen(), winbox, std::regex("Nelvar GUI +http://[^:]+:([0-9]+)/")));
    // The console's port itself stays open with www off; only REST on it is refused.
    EXPECT_EQ(run(curl + "http://127.0.0.1:" + winbox[1].str() + "/rest/system/identity"),
              "{\"error\":404,\"message\":\"Not Found\"}\n 404");
    EXPECT_EQ(run(curl + "-k https://127.0.0.1:" + https + "/rest/system/identity"),
              "{\"name\":\"MikroTik-60\"}\n 200");

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

// The PC's Wi-Fi password is a secret like any other: a user without the sensitive right
// finds it neither in REST nor in the browser console, and is refused it by name.
TEST(WebRun, ThePCWifiPasswordIsASecret) {
    if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "no curl";
    testing::ScratchDir dir(false);
    // The eight services get consecutive ports in the order of the list below: api takes base,
    // api-ssl base + 1, www base + 2, and so on up to ftp at base + 7. The web address further
    // down adds 2 for www, so reordering the list would break it.
    const int base = testing::freePorts(8);
    std::vector<std::string> args = {"-data",         dir.str(), "-no-browser",
                                     "-no-discovery", "-bind",   "127.0.0.1"};
    int i = 0;
    for (const char* s : {"api", "api-ssl", "www", "www-ssl", "winbox", "ssh", "telnet", "ftp"})
        args.insert(args.end(), {std::string("-") + s + "-port", std::to_string(base + i++)});
    testing::RouterProcess p(args);
    ASSERT_TRUE(p.until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p.seen();
    const std::string web = "http://127.0.0.1:" + std::to_string(base + 2);
    const std::string secret = "pcw-s3cret-word";
    // The user is given as "name:password". The words are pasted into the shell command as they
    // are, so they hold the options as well as the address and need their own quoting.
    auto rest = [&](const std::string& user, const std::string& words) {
        return json::parse(
            run("curl -s -u " + user + " -H 'content-type: application/json' " + words), nullptr,
            false);
    };
    // The admin stores the password first, then creates one user in the read group and one in the
    // write group. Neither group carries the sensitive right, and the write user shows that being
    // allowed to change settings does not reveal the secret.
    rest("admin:",
         "-XPATCH -d '{\"pc-wifi-password\":\"" + secret + "\"}' " + web + "/rest/sim/settings");
    rest("admin:", "-XPUT -d '{\"name\":\"rd\",\"group\":\"read\",\"password\":\"rp\"}' " + web +
                       "/rest/user");
    rest("admin:", "-XPUT -d '{\"name\":\"wr\",\"group\":\"write\",\"password\":\"wp\"}' " + web +
                       "/rest/user");
    // Logs in afresh for every call and puts the token into a copy of the request, so each read
    // runs with the rights of the user named.
    auto gui = [&](const std::string& user, const std::string& pass, const json& call) {
        json login = postJSON(web + "/gui/login",
                              {{"host", "127.0.0.1"}, {"user", user}, {"password", pass}});
        json body = call;
        body["t"] = login.value("t", "");
        return postJSON(web + "/gui/exec", body);
    };
    // One way of reading the settings as a given user. The reply is returned whole as text, so the
    // secret is found wherever in it it may appear, and what names the road when a check fails.
    struct Road {
        const char* what;
        std::function<std::string(const std::string& user, const std::string& pass)> read;
    };
    // The lambdas hold references to rest, gui and web, which is fine as long as the table is used
    // only inside this test.
    const Road roads[] = {
        {"rest print",
         [&](auto& u, auto& pw) { return rest(u + ":" + pw, web + "/rest/sim/settings").dump(); }},
        {"rest get",
         [&](auto& u, auto& pw) {
             // Asks for the one property by name, where the print roads return the full settings.
             return rest(u + ":" + pw, "-XPOST -d '{\"value-name\":\"pc-wifi-password\"}' " + web +
                                           "/rest/sim/settings/get")
                 .dump();
         }},
        {"browser console print",
         [&](auto& u, auto& pw) {
             return gui(u, pw, {{"cmd", "/sim/settings/print"}}).dump();
         }},
    };
    // Each road is also tried as admin, who must see the secret. Without that check a road that
    // returned nothing at all would pass for the other two users.
    for (const auto& road : roads) {
        SCOPED_TRACE(road.what);
        for (auto [user, pass] : {std::pair{"rd", "rp"}, std::pair{"wr", "wp"}})
            EXPECT_EQ(road.read(user, pass).find(secret), std::string::npos) << user;
        EXPECT_NE(road.read("admin", "").find(secret), std::string::npos);
    }
    // Asking for the value by name gets an open refusal. Leaving the secret out of the reply,
    // which is all the loop above checks, would not be enough here.
    EXPECT_NE(rest("rd:rp", "-XPOST -d '{\"value-name\":\"pc-wifi-password\"}' " + web +
                                "/rest/sim/settings/get")
                  .dump()
                  .find("not enough permissions (9)"),
              std::string::npos);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace nelvar
