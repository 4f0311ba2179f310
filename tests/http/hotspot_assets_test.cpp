// The built-in hotspot page set: every router starts with these files, so a broken tag or a
// missing form field would break the captive portal everywhere.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/embedded.h"

namespace nelvar {
namespace {

// Checks the embedded hotspot files as plain text, with no router or browser running: first the
// set of names, then the template tags, then the fragments each file must carry. The tests share
// page(), which puts "hotspot/" before a short name and returns a copy of the text; a name that is
// not embedded is recorded as a failure and the test goes on. The list of names, kHtmlPages and
// the table of needed fragments are kept apart, so a page that is added or renamed has to be
// changed in each.
std::string page(const std::string& name) {
    std::string_view text;
    EXPECT_TRUE(embedded("hotspot/" + name, text)) << name;
    return std::string(text);
}

// Only whole HTML documents belong here, since each must pass the doctype and viewport checks
// below. A page left out also escapes the tag check.
const std::vector<std::string> kHtmlPages = {"alogin.html", "error.html",    "login.html",
                                             "logout.html", "redirect.html", "rlogin.html",
                                             "status.html"};

TEST(HotspotAssets, TheTenFilesAreBuiltIn) {
    std::set<std::string> names;
    for (std::string_view n : embeddedUnder("hotspot/")) names.insert(std::string(n));
    const std::set<std::string> want = {
        "hotspot/alogin.html", "hotspot/error.html", "hotspot/errors.txt",    "hotspot/login.html",
        "hotspot/logout.html", "hotspot/md5.js",     "hotspot/redirect.html", "hotspot/rlogin.html",
        "hotspot/status.html", "hotspot/style.css"};
    // Equality works both ways: a file embedded under hotspot/ but not listed fails as surely as a
    // missing one. The sets make the order of the names irrelevant.
    EXPECT_EQ(names, want);
    for (const std::string& n : want) {
        std::string_view text;
        // A name that cannot be fetched ends the test here, while an empty file is only recorded,
        // so the remaining names are still checked.
        ASSERT_TRUE(embedded(n, text));
        EXPECT_FALSE(text.empty()) << n;
    }
}

// Every "$(...)" in a page is rendered by the router: an unbalanced block cuts the page, and
// a name the portal does not fill stays in the page as raw text.
TEST(HotspotAssets, TagsAreBalancedAndUseFilledVariables) {
    // The names the portal fills for every client, and the control words.
    std::set<std::string> filled;
    // The adjacent literals join into one string, so each line but the last needs its trailing
    // space: without it "link-login" and "link-login-only" would fuse into one unknown word.
    std::istringstream words(
        "if elif else endif identity hostname server-name server-address link-login "
        "link-login-only link-logout link-status link-orig link-orig-esc link-redirect "
        "link-redirect-esc link-advert mac mac-esc ip host-ip username logged-in "
        "login-by trial error error-orig chap-id chap-challenge popup refresh-timeout "
        "refresh-timeout-secs interface-name plain-passwd uptime session-time-left "
        "session-time-left-secs bytes-in bytes-out bytes-in-nice bytes-out-nice "
        "packets-in packets-out remain-bytes-total blocked http-status session-id var");
    for (std::string w; words >> w;) filled.insert(w);
    const RE2 anyTag(R"~(\$\(([^)]*)\))~");
    for (const std::string& name : kHtmlPages) {
        SCOPED_TRACE(name);
        const std::string text = page(name);
        // This is a view into text, and each match moves its start past the tag, which is what
        // ends the loop. The page itself stays unchanged.
        re2::StringPiece in(text);
        std::string inner;
        // Counts the open blocks: "$(if error)$(error)$(endif)" takes it from 0 to 1, leaves it at
        // 1, then back to 0.
        int depth = 0;
        while (RE2::FindAndConsume(&in, anyTag, &inner)) {
            // Just the first word is looked up, so "$(if chap-id)" is checked as "if". A tag
            // without a space, such as "$(username)", is taken whole because substr accepts npos
            // as the length.
            const std::string word = inner.substr(0, inner.find_first_of(" \t\r\n"));
            EXPECT_TRUE(filled.count(word)) << "$(" << inner << ")";
            if (word == "if") depth++;
            // These two continue the block already open, so they need a depth above 0 but do not
            // change it.
            if (word == "elif" || word == "else") {
                EXPECT_GT(depth, 0) << "$(" << inner << ")";
            }
            if (word == "endif") {
                EXPECT_GT(depth, 0) << "surplus $(endif)";
                depth--;
            }
        }
        EXPECT_EQ(depth, 0) << "$(if ...) without $(endif)";
    }
}

TEST(HotspotAssets, PagesCarryWhatThePortalNeeds) {
    // Each need is an exact, case-sensitive piece of the file, so even a change of spacing or
    // attribute order in a page must be repeated here.
    struct Case {
        std::string file;
        std::vector<std::string> needs;
    };
    const std::vector<Case> cases = {
        {"login.html",
         {R"~(href="style.css")~",
          R"~(src="md5.js")~",
          "$(if chap-id)",
          R"~(<form name="sendin")~",
          R"~(name="login" action="$(link-login-only)" method="post")~",
          R"~(onsubmit="return doLogin()")~",
          "function doLogin()",
          "hexMD5('$(chap-id)' + ",
          "'$(chap-challenge)')",
          "document.sendin.submit()",
          R"~(name="dst" value="$(link-orig)")~",
          R"~(name="popup" value="true")~",
          R"~(name="username" value="$(username)")~",
          R"~(type="password" id="password" name="password")~",
          "$(if error)",
          "$(error)",
          "$(identity)",
          "Enter your voucher code to get online",
          "Voucher code",
          "(leave empty if same as code)",
          ">Connect<",
          "$(mac)",
          "$(ip)",
          "$(server-name)",
          "Nelvar"}},
        {"alogin.html",
         {R"~(content="2; url=$(link-status)")~", "You are connected", "$(username)",
          R"~(href="$(link-status)">Continue<)~"}},
        {"status.html",
         {R"~(http-equiv="refresh" content="5")~", "$(username)", "$(identity)", "$(login-by)",
          "IP address", "$(ip)", "Connected", "$(uptime)", "Time left",
          "$(if session-time-left)$(session-time-left)$(else)unlimited$(endif)", "Data left",
          "$(if remain-bytes-total)$(remain-bytes-total)$(else)unlimited$(endif)", "Downloaded",
          "$(bytes-out-nice)", "Uploaded", "$(bytes-in-nice)",
          R"~(href="$(link-logout)">Log out<)~", "$(mac)"}},
        {"logout.html",
         {"You have logged out", "$(identity)", "$(username)", "Session time", "$(uptime)",
          "Data used", "$(bytes-out-nice)", R"~(href="$(link-login-only)">Log in again<)~"}},
        {"error.html",
         {"Hotspot error", "$(error)", R"~(href="$(link-login-only)">Back to login<)~"}},
        {"redirect.html", {R"~(content="0; url=$(link-redirect)")~"}},
        {"rlogin.html", {R"~(content="0; url=$(link-login)")~"}},
        {"md5.js", {"function hexMD5(text)", "& 0xff"}},
        {"style.css", {"max-width: 380px", "linear-gradient", "grid-template-columns: 1fr 1fr"}},
        {"errors.txt",
         {"\ninternal-error=", "\ninvalid-username=", "\ninvalid-password=", "\nuptime-limit=",
          "\ntraffic-limit=", "\nno-more-sessions=", "\nradius-timeout=", "\nradius-reply="}},
    };
    for (const Case& c : cases) {
        const std::string text = page(c.file);
        for (const std::string& need : c.needs) {
            // The fragment may stand anywhere in the file. The loop carries on after a failure, so
            // one run reports everything that is lacking.
            EXPECT_NE(text.find(need), std::string::npos) << c.file << " lacks: " << need;
        }
    }
    // Searching backwards from position 0 can match only at the very start. The keys above are
    // sought with a leading newline, so none of them could be found on the first line.
    EXPECT_EQ(page("errors.txt").rfind("#", 0), 0u) << "errors.txt starts with a comment line";
    for (const std::string& name : kHtmlPages) {
        const std::string text = page(name);
        // A blank line or a lower-case doctype would fail, as the text must begin with exactly
        // these characters.
        EXPECT_EQ(text.rfind("<!DOCTYPE html>", 0), 0u) << name;
        EXPECT_NE(text.find(R"~(name="viewport")~"), std::string::npos) << name;
        EXPECT_NE(text.find("</html>"), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace nelvar
