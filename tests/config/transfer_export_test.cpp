// The configuration export: script header, which items become which lines, quoting, line
// wrapping, sections, sensitive values and the port mapping for another model.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "config/factory_router.h"
#include "config/transfer.h"
#include "core/jsonout.h"
#include "core/router.h"
#include "core/schema.h"

namespace nelvar {
namespace {

// The lines of a script that are not comments.
std::string commands(const std::string& script) {
    std::string out;
    size_t p = 0;
    while (p < script.size()) {
        size_t e = script.find('\n', p);
        // A last line without a line break ends at the end of the text, and p then moves past it,
        // which ends the loop.
        if (e == std::string::npos) e = script.size();
        // The length check drops empty lines and also keeps script[p] on a character of the line.
        // Each kept line gets a line break, even if the last one had none.
        if (e > p && script[p] != '#') out += script.substr(p, e - p) + "\n";
        p = e + 1;
    }
    return out;
}

// Works on an rb4011 without the default configuration, so an export holds only what the test
// itself changed and can be compared as a whole.
class ExportTest : public ::testing::Test {
  protected:
    ExportTest() : r(factoryRouter("rb4011", false)) { r->state = "running"; }

    // ASSERT macros need a function that returns void. A failure here leaves only this helper, and
    // the test that called it goes on.
    void exec(const std::string& path, Args args) {
        Ctx c = Ctx::forUser("admin", "api");
        Out res = r->Exec(path, std::move(args), {}, c);
        ASSERT_TRUE(res.ok()) << path << ": " << res.err->Msg;
    }

    // The export reads the router's items, so the mutex is held for the whole call. A caller must
    // not hold it already.
    ExportResult exportWith(ExportOpts o) {
        std::lock_guard<std::mutex> l(r->mu);
        return exportScript(*r, o);
    }

    std::unique_ptr<Router> r;
};

TEST(RosQuote, QuotesAndEscapesAsTheConsoleReadsThem) {
    // Plain words, addresses, commas and a leading exclamation mark stay bare, while an empty
    // value becomes a pair of quotes so that it is still a value. A dollar sign is escaped because
    // the console would read a variable. Bytes outside ASCII become a backslash and two capital
    // hex digits, as in \D0\96; control bytes do too unless they have a short form such as \t, and
    // 0x7F passes unchanged.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", "\"\""},
        {"ether1", "ether1"},
        {"8.8.8.8,1.1.1.1", "8.8.8.8,1.1.1.1"},
        {"two words", "\"two words\""},
        {"$x", "\"\\$x\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"\xD0\x96", "\"\\D0\\96\""},
        {"a\tb\nc\r", "\"a\\tb\\nc\\r\""},
        {std::string("\x01\x7F", 2), "\"\\01\x7F\""},
        {"a=b", "\"a=b\""},
        {"#;?[]{}", "\"#;?[]{}\""},
        {"!LAN", "!LAN"},
    };
    for (const auto& c : cases) EXPECT_EQ(rosQuote(c.in), c.want) << c.in;
}

TEST(WrapLine, BreaksBetweenWordsOutsideQuotes) {
    const std::string a80(80, 'a');
    // 4 + 80 + 6 makes 90 bytes, which stay on one line. One byte more, in the next check, moves
    // the last word to a line of its own.
    EXPECT_EQ(wrapLine("add " + a80 + " b=123"), "add " + a80 + " b=123");
    // The last word would take the line past 84 bytes.
    EXPECT_EQ(wrapLine("add " + a80 + " b=1234"), "add " + a80 + " \\\n    b=1234");

    // Blanks inside a quoted value never break; a word longer than a line is not split.
    const std::string value =
        "comment=\"" + std::string(50, 'x') + " " + std::string(50, 'y') + "\"";
    // The quoted value is 111 bytes long, more than a line holds, so it gets a line to itself and
    // the words before and after it are split off.
    EXPECT_EQ(wrapLine("add " + value + " name=n"), "add \\\n    " + value + " \\\n    name=n");

    // A quote escaped with a backslash opens no quoted value; continuations start with four
    // blanks and no physical line grows past the width.
    std::string many = "add";
    // Thirty words make 233 bytes, enough for at least two breaks. If the escaped quote in the
    // first word opened a value, no blank after it could be a break.
    for (int i = 0; i < 30; i++) many += " k" + std::to_string(i) + "=\\\"v";
    const std::string wrapped = wrapLine(many);
    const std::string brk = "\\\n    ";
    std::string joined;
    size_t p = 0, breaks = 0;
    // Cuts the text at each backslash, line break and four blanks. The piece from p to b plus its
    // backslash is measured, then added to joined without the break.
    for (size_t b; (b = wrapped.find(brk, p)) != std::string::npos; p = b + brk.size(), breaks++) {
        EXPECT_LE(b - p + 1, 86u);
        joined += wrapped.substr(p, b - p);
    }
    joined += wrapped.substr(p);
    // Wrapping only inserts text, so taking the breaks out must give back the original, including
    // the blank before each backslash.
    EXPECT_EQ(joined, many);
    EXPECT_GE(breaks, 2u);
}

TEST(ExportHeader, ConsoleExportOfAFreshRouterBeginsWithTheHeader) {
    auto r = factoryRouter("rb4011", true);
    r->state = "running";
    // The console keeps working on this router and hands its output to the callback, which may be
    // called several times, so the pieces are appended.
    CLI cli(*r);
    cli.who = Identity{"admin"};
    std::string out;
    cli.out = [&](std::string_view s) { out.append(s); };
    ASSERT_TRUE(cli.runOne("/export", true).ok());
    std::string software;
    {
        std::lock_guard<std::mutex> l(r->mu);
        // The id belongs to this router, so the expected header takes it from there rather than
        // from a fixed text.
        software = r->single("/system/license")->get("software-id");
    }
    // The date and time are checked by shape only. The last part asks for a first character other
    // than '#', so the header must end exactly there, and [\s\S] is used because a dot does not
    // match a line break.
    const std::regex head(
        "# \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d by RouterOS 7\\.18\\.2\n"
        "# software id = " +
        software +
        "\n#\n"
        "# model = RB4011iGS\\+\n"
        "# exported from Nelvar 1\\.4\\.1 \\(simulated RB4011iGS\\+\\)\n"
        "# passwords and keys are NOT included \\(export without sensitive data\\)\n"
        "#\n"
        "# To apply: upload to the router, then run  /import file-name=nelvar-config\\.rsc "
        "verbose=yes\n"
        "[^#][\\s\\S]*");
    EXPECT_TRUE(std::regex_match(out, head)) << out;
}

TEST_F(ExportTest, ItemsBecomeSetAndAddLines) {
    // The renamed port is still exported by its default-name, so the script finds it on a router
    // where it has its factory name.
    exec("/interface/ethernet/set", {{"numbers", "ether2"}, {"name", "lan2"}});
    exec("/interface/ethernet/set",
         {{"numbers", "ether5"}, {"auto-negotiation", "no"}, {"speed", "100M-baseT-full"}});
    exec("/ip/address/add",
         {{"interface", "lan2"}, {"address", "10.0.0.1/24"}, {"comment", "a b"}});
    exec("/system/identity/set", {{"name", "\xD0\x96$x"}});
    exec("/ip/firewall/filter/add",
         {{"chain", "forward"}, {"in-interface", "!ether9"}, {"disabled", "yes"}});
    exec("/ppp/profile/set", {{"numbers", "default"}, {"only-one", "no"}});
    // Two factory rows without names cannot be told apart in a script.
    exec("/system/logging/set", {{"numbers", "*1,*2"}, {"prefix", "x"}});
    // This change does not show in the export below, because the service ports are written only
    // when they are asked for.
    exec("/ip/service/set", {{"numbers", "www"}, {"port", "8080"}});
    exec("/user/add", {{"name", "bob"}, {"group", "write"}, {"password", "pw"}});
    exec("/ppp/secret/add", {{"name", "c1"}, {"password", "pw"}, {"service", "pppoe"}});

    ExportResult res = exportWith({.Wrap = true});
    // Menus come in the export's own order, not in the order of the commands above, and values
    // within a line are sorted by name. The network of the address was not given, yet it is
    // written as 10.0.0.0. The secret appears without its password.
    EXPECT_EQ(commands(res.Script),
              "/interface ethernet\n"
              "set [ find default-name=ether2 ] name=lan2\n"
              "set [ find default-name=ether5 ] auto-negotiation=no speed=100M-baseT-full\n"
              "/ppp profile\n"
              "set [ find name=default ] only-one=no\n"
              "/ip address\n"
              "add address=10.0.0.1/24 comment=\"a b\" interface=lan2 network=10.0.0.0\n"
              "/ip firewall filter\n"
              "add chain=forward disabled=yes in-interface=!ether9\n"
              "/ppp secret\n"
              "add name=c1 service=pppoe\n"
              "/system identity\n"
              "set name=\"\\D0\\96\\$x\"\n"
              "/user\n"
              "add group=write name=bob\n");
    // Counts the set and add commands, not the menu paths: two for ethernet and one for each of
    // the six other menus.
    EXPECT_EQ(res.Lines, 8);
    EXPECT_EQ(res.Target, "rb4011");
    EXPECT_EQ(res.Warnings, (std::vector<std::string>{
                                "user bob exported without a password: set it on the router "
                                "with /user set bob password=..."}));

    // Secrets only on request, and never a user's login password.
    res = exportWith({.Sensitive = true});
    EXPECT_EQ(res.Script.find("NOT included"), std::string::npos);
    EXPECT_NE(res.Script.find("add name=c1 password=pw service=pppoe\n"), std::string::npos);
    EXPECT_NE(res.Script.find("add group=write name=bob\n"), std::string::npos);
    EXPECT_EQ(res.Warnings.size(), 1u);
}

TEST_F(ExportTest, SectionsAndPrefixes) {
    exec("/ip/service/set", {{"numbers", "www"}, {"port", "8080"}});
    exec("/ip/address/add", {{"interface", "ether2"}, {"address", "10.0.0.1/24"}});
    exec("/ip/pool/add", {{"name", "p"}, {"ranges", "10.0.0.2-10.0.0.9"}});

    // Takes the mutex on each call through exportWith, so it can be used only before the lock
    // further down.
    auto lines = [&](ExportOpts o) { return commands(exportWith(o).Script); };
    const std::string service = "/ip service\nset www port=8080\n";
    const std::string address =
        "/ip address\nadd address=10.0.0.1/24 interface=ether2 "
        "network=10.0.0.0\n";
    const std::string pool = "/ip pool\nadd name=p ranges=10.0.0.2-10.0.0.9\n";
    // With no sections named, all are exported except the service ports, which could cut off
    // access to the router.
    EXPECT_EQ(lines({}), pool + address);
    EXPECT_EQ(lines({.Sections = {"services"}}), service);
    // An unknown section name is ignored, and the known one beside it still counts.
    EXPECT_EQ(lines({.Sections = {"dhcp", "nosuch"}}), pool);
    EXPECT_EQ(lines({.Prefix = "/"}), pool + address);
    std::lock_guard<std::mutex> l(r->mu);
    // The exact path brings the service ports out, while the wider prefix "/ip" in the next check
    // leaves them out.
    EXPECT_EQ(commands(exportConfig(*r, "/ip/service", false)), service);
    EXPECT_EQ(commands(exportConfig(*r, "/ip", false)), pool + address);
    EXPECT_EQ(commands(exportConfig(*r, "/ip/address", false)), address);
}

TEST_F(ExportTest, FullScriptForAFreshlyResetRouter) {
    std::string s = exportWith({.Full = true}).Script;
    EXPECT_NE(s.find("run-after-reset=nelvar-config.rsc\n"), std::string::npos);
    EXPECT_NE(s.find("#   /import file-name=nelvar-config.rsc verbose=yes\n"), std::string::npos);
    EXPECT_NE(s.find("\n:delay 15s\n"), std::string::npos);
    const std::string last = ":log info \"Nelvar configuration applied\"\n";
    // Without this check a shorter script would make the subtraction below wrap around to a huge
    // position.
    ASSERT_GE(s.size(), last.size());
    EXPECT_EQ(s.substr(s.size() - last.size()), last);
}

TEST_F(ExportTest, PortsMapOntoAnotherModel) {
    exec("/ip/address/add", {{"interface", "ether9"}, {"address", "10.0.9.1/24"}});
    exec("/ip/address/add", {{"interface", "ether9"}, {"address", "10.0.19.1/24"}});
    exec("/ip/address/add", {{"interface", "ether3"}, {"address", "10.0.3.1/24"}});
    exec("/interface/ethernet/set", {{"numbers", "ether10"}, {"mtu", "1400"}});
    exec("/ip/firewall/filter/add", {{"chain", "forward"}, {"in-interface", "!ether2"}});

    // An empty target, the router's own model and an unknown key all mean no mapping: the result
    // names rb4011 and has no warnings.
    for (const char* own : {"", "rb4011", "nosuch"}) {
        ExportResult res = exportWith({.Target = own});
        EXPECT_EQ(res.Target, "rb4011");
        EXPECT_TRUE(res.Warnings.empty()) << own;
        EXPECT_EQ(res.Script.find("interfaces mapped"), std::string::npos);
    }

    // The target has ether1 to ether5, so ether2 and ether3 carry over while whatever uses ether9
    // or ether10 is dropped with a warning.
    ExportResult res = exportWith({.Target = "hap-ac2"});
    EXPECT_EQ(res.Target, "hap-ac2");
    EXPECT_NE(res.Script.find("# model = RBD52G-5HacD2HnD\n"), std::string::npos);
    EXPECT_NE(res.Script.find("# interfaces mapped for target hAP ac^2 (RBD52G-5HacD2HnD)\n"),
              std::string::npos);
    EXPECT_EQ(commands(res.Script),
              "/ip address\n"
              "add address=10.0.3.1/24 interface=ether3 network=10.0.3.0\n"
              "/ip firewall filter\n"
              "add chain=forward in-interface=!ether2\n");
    // Two addresses use ether9, but the same warning is given only once.
    EXPECT_EQ(res.Warnings,
              (std::vector<std::string>{
                  "ether10 settings skipped: ether10 does not exist on the target router",
                  "/ip/address: skipped an entry that uses an interface missing on the target "
                  "(interface=ether9)"}));
}

TEST(ExportMapping, RadiosFollowTheTargetsKind) {
    auto r = factoryRouter("hap-ac2", false);
    Ctx c = Ctx::forUser("admin", "api");
    r->state = "running";
    ASSERT_TRUE(
        r->Exec("/interface/wireless/set", {{"numbers", "wlan1"}, {"ssid", "shop"}}, {}, c).ok());
    ASSERT_TRUE(r->Exec("/interface/bridge/add", {{"name", "br"}}, {}, c).ok());
    ASSERT_TRUE(
        r->Exec("/interface/bridge/port/add", {{"bridge", "br"}, {"interface", "wlan1"}}, {}, c)
            .ok());
    std::lock_guard<std::mutex> l(r->mu);
    // The source names its radios wlan and the target wifi, so wlan1 becomes wifi1 both where the
    // radio itself is set and where the bridge port refers to it.
    ExportResult res = exportScript(*r, {.Target = "hap-ax2"});
    EXPECT_NE(res.Script.find("\nset [ find default-name=wifi1 ] ssid=shop\n"), std::string::npos)
        << res.Script;
    EXPECT_NE(res.Script.find("\nadd bridge=br interface=wifi1\n"), std::string::npos);
}

TEST(ExportJSON, RecordsAsTheBrowserReadsThem) {
    // Members not named here keep their defaults, so skipped is written as 0 and the empty
    // warnings as null.
    ExportResult res{.Script = "s", .Lines = 2, .Target = "chr"};
    EXPECT_EQ(encodeJSON(nlohmann::ordered_json(res)),
              R"({"script":"s","warnings":null,"lines":2,"skipped":0,"target":"chr"})");
    res.Warnings = {"w"};
    EXPECT_EQ(nlohmann::ordered_json(res)["warnings"].dump(), R"(["w"])");
    // The raw strings carry the delimiter j because the title ends in a bracket followed by a
    // quote, which would close a plain raw string early.
    EXPECT_EQ(encodeJSON(nlohmann::ordered_json(exportSections.back())),
              R"j({"key":"services","title":"IP service ports (careful: affects access)",)j"
              R"j("paths":["/ip/service"]})j");

    // Values of the wrong type are passed over instead of failing: the number 5 drops out of the
    // sections, the number 7 leaves the target empty, and "yes" is not taken as true. The prefix
    // is not read from JSON at all, even as a proper string.
    ExportOpts o = exportOptsFromJSON(nlohmann::ordered_json::parse(
        R"({"sections":["ip",5],"sensitive":true,"target":7,"full":"yes","wrap":true,)"
        R"("fileName":"a.rsc","prefix":"/ip"})"));
    EXPECT_EQ(o.Sections, (std::vector<std::string>{"ip"}));
    EXPECT_TRUE(o.Sensitive);
    EXPECT_EQ(o.Target, "");
    EXPECT_FALSE(o.Full);
    EXPECT_TRUE(o.Wrap);
    EXPECT_EQ(o.FileName, "a.rsc");
    EXPECT_EQ(o.Prefix, "");
    // JSON that is not an object gives the default options.
    EXPECT_TRUE(exportOptsFromJSON(nlohmann::ordered_json::array()).Sections.empty());
}

TEST(ExportTables, EveryExportedMenuIsInOneSection) {
    EXPECT_EQ(exportOrder.size(), 88u);
    // Equal totals, together with the check below that every path has a section, mean that no path
    // is listed twice, as long as exportOrder itself has no repeats.
    size_t listed = 0;
    for (const auto& s : exportSections) listed += s.Paths.size();
    EXPECT_EQ(listed, exportOrder.size());
    for (const auto& p : exportOrder) {
        EXPECT_FALSE(sectionOf(p).empty()) << p;
        // menuAt gives null for an unknown path, so this catches an export path that has no menu
        // in the schema.
        EXPECT_NE(menuAt(p), nullptr) << p;
    }
}

}  // namespace
}  // namespace nelvar
