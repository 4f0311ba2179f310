// The real program's web services as curl meets them: static files, the console's calls over
// HTTP and HTTPS, and a console session on the router's own api-ssl as a remote router.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/process_fixture.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

using json = nlohmann::json;

std::string run(const std::string& cmd) {
    FILE* f = popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return "cannot run " + cmd;
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
    return out;
}

std::string summaryPort(const std::string& console, const std::string& label) {
    std::smatch m;
    std::regex re("\n  " + label + " +[^\n]*:([0-9]+)/?\n");
    return std::regex_search(console, m, re) ? m[1].str() : "";
}

json postJSON(const std::string& url, const json& body) {
    std::string quoted = body.dump();
    std::string out = run("curl -sk -XPOST " + url + " --data-binary '" + quoted + "'");
    return json::parse(out, nullptr, false);
}

TEST(WebRun, CurlAgainstTheProgram) {
    if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "no curl";
    testing::ScratchDir dir(false);
    testing::RouterProcess p({"-data", dir.str(), "-no-browser", "-no-discovery", "-bind",
                              "127.0.0.1", "-instance", "53"});
    ASSERT_TRUE(p.until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p.seen();
    std::string www = summaryPort(p.seen(), "REST API"),
                https = summaryPort(p.seen(), "REST API \\(HTTPS\\)"),
                ssl = summaryPort(p.seen(), "RouterOS API-SSL");
    ASSERT_FALSE(www.empty() || https.empty() || ssl.empty()) << p.seen();
    const std::string base = "http://127.0.0.1:" + www;

    std::string head = run("curl -si " + base + "/xterm.js -o /dev/null -D -");
    EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Server: Nelvar\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' " + base + "/webfig/x"),
              "302 " + base + "/");
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' " + base + "/gui"),
              "301 " + base + "/gui/");
    EXPECT_EQ(run("curl -s " + base + "/gui/nope"), "404 page not found\n");

    json login =
        postJSON(base + "/gui/login", {{"host", "127.0.0.1"}, {"user", "admin"}, {"password", ""}});
    ASSERT_TRUE(login.contains("t")) << login.dump();
    EXPECT_EQ(login["local"], true);
    EXPECT_EQ(login["identity"], "MikroTik-54");
    EXPECT_EQ(login["services"]["www"], std::stoi(www));
    std::string t = login["t"];
    json ip = postJSON(base + "/gui/exec", {{"t", t}, {"cmd", "/ip/address/print"}});
    EXPECT_EQ(ip["items"][0]["address"], "192.168.88.1/24") << ip.dump();
    EXPECT_EQ(postJSON(base + "/gui/login",
                       {{"host", "127.0.0.1"}, {"user", "admin"}, {"password", "x"}}),
              (json{{"error", "ERROR: wrong username or password"}}));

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
    EXPECT_EQ(id["items"][0]["name"], "MikroTik-54") << id.dump();
    json d =
        json::parse(run("curl -sk '" + secure + "/gui/dash?t=" + far["t"].get<std::string>() + "'"),
                    nullptr, false);
    EXPECT_EQ(d["model"], "") << d.dump();

    json log = postJSON(base + "/gui/exec", {{"t", t}, {"cmd", "/log/print"}});
    std::string lines = log.dump();
    EXPECT_NE(lines.find("login failure for user admin from 127.0.0.1 via winbox"),
              std::string::npos);
    EXPECT_NE(lines.find("user admin logged in from 127.0.0.1 via api-ssl"), std::string::npos);

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace nelvar
