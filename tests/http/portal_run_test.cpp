// The real program's captive portal and file transfer as curl meets them: a browser with a
// cookie jar logs in by CHAP, sees its status and logs out; the console uploads and
// downloads with its token.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/command_output.h"
#include "core/process_fixture.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

using json = nlohmann::json;

// Folds stderr into the text, so that curl's own complaint shows up in a failed check. Only a
// return code of -1 is turned into a message; other exit codes are dropped, and callers judge by
// the text.
std::string sh(const std::string& cmd) {
    int rc = 0;
    std::string out = testing::commandOutput(cmd + " 2>&1", rc);
    return rc == -1 ? "cannot run " + cmd : out;
}

// Takes four characters per byte, a backslash and three octal digits: \101 gives 1*64 + 0*8 + 1 =
// 65, the letter A. The input must be escapes throughout, since the first character of each group
// is skipped unchecked; an incomplete group at the end is ignored.
std::string unOctal(const std::string& s) {
    std::string out;
    for (size_t i = 0; i + 4 <= s.size(); i += 4)
        out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
    return out;
}

std::string md5hex(const std::string& s) {
    unsigned char h[16];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), h, &n, EVP_md5(), nullptr);
    char out[33];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in out[32], hence 33 bytes.
    for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", h[i]);
    return out;
}

TEST(PortalRun, CurlThroughThePortal) {
    if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "no curl";
    testing::ScratchDir dir(false);
    testing::RouterProcess p({"-data", dir.str(), "-no-browser", "-no-discovery", "-bind",
                              "127.0.0.1", "-instance", "57"});
    // No request may go out before this line is printed, or curl could find nothing listening yet.
    ASSERT_TRUE(p.until("  Press Ctrl+C to stop. Configuration is saved automatically."))
        << p.seen();
    // The port goes with the -instance argument above: 57 stands for an offset of 570, giving
    // 8650. Change both together.
    const std::string base = "http://127.0.0.1:" + std::to_string(8080 + 570);
    // The same file is written by -c and read by -b, so the cookie of one curl run reaches the
    // next, as in one browser.
    const std::string jar = " -c " + dir.str() + "/jar -b " + dir.str() + "/jar ";
    json login = json::parse(sh("curl -s -XPOST " + base +
                                "/gui/login --data-binary "
                                "'{\"host\":\"127.0.0.1\",\"user\":\"admin\",\"password\":\"\"}'"),
                             nullptr, false);
    // Parsing above does not throw: an answer that is no JSON becomes a discarded value, which
    // contains nothing and so fails here.
    ASSERT_TRUE(login.contains("t")) << login.dump();
    const std::string t = login["t"];
    json users = json::parse(sh("curl -s -XPOST " + base + "/gui/exec --data-binary '{\"t\":\"" +
                                t + "\",\"cmd\":\"/ip/hotspot/user/print\"}'"),
                             nullptr, false);
    // The sample voucher is found by its comment; its name later serves as user name and password
    // alike.
    std::string voucher;
    for (const json& u : users["items"])
        if (u.value("comment", "") == "sample voucher") voucher = u["name"];
    ASSERT_FALSE(voucher.empty()) << users.dump();

    // The simulation brings the hotspot's ports up within its first steps.
    std::string page, first;
    // Asks every 200 ms for up to 30 seconds. The first answer is kept apart because only that
    // request is sure to go out with an empty jar, and the cookie check below needs the answer
    // that sets the cookie.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end;) {
        page = sh("curl -si" + jar + base + "/login");
        if (first.empty()) first = page;
        if (page.find("HTTP/1.1 200") == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_NE(page.find("Enter your voucher code to get online"), std::string::npos) << page;
    EXPECT_TRUE(std::regex_search(
        first, std::regex("Set-Cookie: nelvar_dev=[0-9a-f]{12}; Path=/; Max-Age=2592000")));
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(page, m, std::regex("hexMD5\\('([^']*)' \\+ pw \\+ '([^']*)'\\)")));
    // The answer is the MD5 of the first decoded string, the password and the second decoded
    // string, in that order. It has to be computed before page is assigned again, because m points
    // into page's text.
    std::string answer = md5hex(unOctal(m[1]) + voucher + unOctal(m[2]));
    page = sh("curl -s" + jar + "-d 'username=" + voucher + "&password=" + answer + "' " + base +
              "/login");
    EXPECT_NE(page.find("You are connected"), std::string::npos) << page;
    page = sh("curl -s" + jar + base + "/status");
    EXPECT_NE(page.find("Logged in by http-chap"), std::string::npos) << page;
    page = sh("curl -s" + jar + base + "/logout");
    EXPECT_NE(page.find("You have logged out"), std::string::npos) << page;
    // The body comes along so that a refusal says why.
    page = sh("curl -s -w '\\n%{http_code} %{redirect_url}'" + jar + base + "/status");
    // The -w format puts a newline before the status and target, so what follows the last newline
    // is those two alone, whatever the body holds.
    EXPECT_EQ(page.substr(page.rfind('\n') + 1), "302 " + base + "/login") << page;

    // The console's file transfer with its token.
    std::ofstream(dir.str() + "/a.html") << "<p>hi</p>";
    // The path field is taken below the dir parameter: pages and site/index.html are saved as
    // pages/site/index.html.
    json up = json::parse(sh("curl -s -F path=site/index.html -F file=@" + dir.str() + "/a.html '" +
                             base + "/gui/files/upload?t=" + t + "&dir=pages'"),
                          nullptr, false);
    EXPECT_EQ(up, (json{{"saved", {"pages/site/index.html"}}, {"errors", nullptr}}));
    EXPECT_EQ(sh("curl -s '" + base +
                 "/gui/files/download?inline=1&name=pages/site/index.html&t=" + t + "'"),
              "<p>hi</p>");
    // The name here is a page folder, not a single file; just the status is checked and the body
    // is thrown away.
    EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' '" + base +
                 "/gui/files/download?name=hotspot&t=" + t + "'"),
              "200");

    // The page studio's preview of a page set in a folder whose name needs escaping: the
    // page's base leads its relative links back into the same folder.
    std::ofstream(dir.str() + "/login.html") << "<html><head></head><p>$(identity)</p></html>";
    std::ofstream(dir.str() + "/style.css") << "p{color:red}";
    // The URL and the href differ by escaping: & stays plain in the path but becomes &amp; in the
    // attribute, while % becomes %25 in both.
    struct Folder {
        const char* name;
        const char* url;   // the folder as a URL path element
        const char* href;  // the base element's href as the page carries it
    } folders[] = {
        {"my pages", "my%20pages", "/hspreview/my%20pages/"},
        {"a+b", "a+b", "/hspreview/a+b/"},
        {"r&d", "r&d", "/hspreview/r&amp;d/"},
        {"50%", "50%25", "/hspreview/50%25/"},
    };
    for (const Folder& f : folders) {
        for (const char* file : {"login.html", "style.css"}) {
            // The quotes around the path field keep the shell from splitting "my pages" or taking
            // the & of "r&d" as an operator.
            json saved = json::parse(
                sh("curl -s -F 'path=" + std::string(f.name) + "/" + file + "' -F file=@" +
                   dir.str() + "/" + file + " '" + base + "/gui/files/upload?t=" + t + "'"),
                nullptr, false);
            ASSERT_EQ(saved["errors"], nullptr) << f.name << " " << saved.dump();
        }
        page = sh("curl -s '" + base + "/hspreview/" + f.url + "/login.html'");
        std::smatch href;
        // The base has to follow directly on <head>, ahead of any link it is meant to steer.
        ASSERT_TRUE(std::regex_search(page, href, std::regex("<head><base href=\"([^\"]*)\">")))
            << f.name << ": " << page;
        EXPECT_EQ(href[1], f.href) << f.name;
        // Undoes the attribute's escaping as a browser would before following the link:
        // /hspreview/r&amp;d/ becomes /hspreview/r&d/.
        std::string link = std::regex_replace(href[1].str(), std::regex("&amp;"), "&");
        EXPECT_EQ(sh("curl -s '" + base + link + "style.css'"), "p{color:red}") << f.name;
    }
}

}  // namespace
}  // namespace nelvar
