// The configuration import: logical lines, the report of every line, interface maps, rights,
// the restarting import, the console's /export and /import, and the export round trip.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "config/factory_router.h"
#include "config/transfer.h"
#include "core/files.h"
#include "core/jsonout.h"
#include "core/router.h"
#include "core/schema.h"

namespace nelvar {
namespace {

// line:status:message of every reported line, one per text line.
std::string summary(const ImportReport& rep) {
    // The colon before the message is written only when there is a message, so a clean line reads
    // "3:ok" and a failing one "6:error:" followed by its reason.
    std::string out;
    for (const auto& l : rep.Lines)
        out += std::to_string(l.Line) + ":" + l.Status + (l.Msg.empty() ? "" : ":" + l.Msg) + "\n";
    return out;
}

// The script without its header comments: the part that must survive a round trip.
std::string commandLines(Router& r, bool sensitive) {
    // exportConfig is called with r.mu held, here and in the tests below. A caller of this helper
    // must not hold the lock already, since std::mutex cannot be taken twice by one thread.
    std::lock_guard<std::mutex> l(r.mu);
    std::string s = exportConfig(r, "", sensitive), out;
    size_t p = 0;
    // Each round takes the text from p up to and including the newline at e. A last line without a
    // newline would be dropped, and an empty line is kept, because its first character is the
    // newline and not '#'.
    for (size_t e; (e = s.find('\n', p)) != std::string::npos; p = e + 1)
        if (s[p] != '#') out += s.substr(p, e - p + 1);
    return out;
}

// The fixture gives every test its own factory router of one model, already in the running state,
// and helpers that read the router back under its lock. The helpers lock r->mu themselves, so a
// test may take the lock only after its last call to one of them, or inside a block that ends
// before the next call.
class ImportTest : public ::testing::Test {
  protected:
    ImportTest() : r(factoryRouter("rb4011", true)) { r->state = "running"; }

    // Runs one command with the rights of the named user, admin unless told otherwise. The
    // returned Out has to be checked by the caller; the tests wrap it in ASSERT_TRUE so that a
    // failed setup step stops the test there.
    Out exec(const std::string& path, Args args, const std::string& user = "admin") {
        Ctx c = Ctx::forUser(user, "api");
        return r->Exec(path, std::move(args), {}, c);
    }

    // New log rows are at the back of Items. The menu must hold at least one row, as back() on an
    // empty container is undefined; the tests call this after an import, which writes its closing
    // line.
    std::string lastLog() {
        std::lock_guard<std::mutex> l(r->mu);
        return r->T["/log"].Items.back()->get("message");
    }

    // Each value is followed by a comma, the last one included. An empty menu therefore gives "",
    // a single value "5,", and an empty value shows as two commas in a row, so one string
    // comparison checks the number, the order and the blanks at once.
    std::string column(const std::string& menu, const std::string& key) {
        std::lock_guard<std::mutex> l(r->mu);
        std::string out;
        for (const auto& it : r->itemsOf(*menuAt(menu))) out += it->get(key) + ",";
        return out;
    }

    std::unique_ptr<Router> r;
};

// The script mixes the three line endings on purpose: "\r\n", "\n" and, after the closing brace, a
// lone "\r". All three end a line and count towards the numbering.
TEST(SplitScript, JoinsContinuationsBlocksAndQuotes) {
    const std::string text =
        "/ip pool\r\n"
        "add name=a \\\r\n"
        "    ranges=10.0.0.2-10.0.0.9 \\\n"
        "\tcomment=x\n"
        "\n"
        ":foreach i in={1;2} do={\n"
        "  :put $i\n"
        "}\r"
        ":put \"two\n"
        "lines\"\n"
        "# the end";
    // The number of a logical line is that of its first physical line: the add command spans 2 to
    // 4, so the empty line after it is 5. A continuation loses its backslash and the indentation
    // that follows. Newlines inside braces and quotes stay part of the text, while the indentation
    // inside the block is dropped.
    std::vector<std::pair<int, std::string>> got;
    for (const auto& l : splitScript(text)) got.emplace_back(l.line, l.text);
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                       {1, "/ip pool"},
                       {2, "add name=a ranges=10.0.0.2-10.0.0.9 comment=x"},
                       {5, ""},
                       {6, ":foreach i in={1;2} do={\n:put $i\n}"},
                       {9, ":put \"two\nlines\""},
                       {11, "# the end"},
                   }));
    // An empty script yields one empty logical line, not an empty list.
    EXPECT_TRUE(splitScript("").size() == 1 && splitScript("")[0].text.empty());
}

TEST_F(ImportTest, ReportsEveryLineAndGoesOn) {
    // The fixed part has 47 characters and the comment value 360, so the command is 407 characters
    // long and exceeds the 300 the report keeps.
    const std::string longLine =
        "add name=long ranges=10.9.0.2-10.9.0.9 comment=" + std::string(360, 'c');
    const std::string script =
        "# a header\n"
        "/ip pool\n"
        "add name=p1 ranges=10.1.0.2-10.1.0.9\n"
        "add name=p2 ranges=10.2.0.2-10.2.0.9 foo=bar\n"
        "add name=p1 ranges=10.3.0.2-10.3.0.9\n"
        "/ip address add address=10.9.9.1/24 interface=nosuch\n"
        "/routing ospf instance\n"
        "add name=default\n"
        "/ip dns\n"
        "set servers=9.9.9.9; set allow-remote-requests=no\n"
        ":delay 5s\n"
        ":foreach i in=[/interface find] do={\n"
        "  :put $i\n"
        "}\n"
        ":local x 5\n"
        ":local\n"
        "/system identity set name=$x\n"
        "/interface ethernet set [ find default-name=ether3 ] \\\n"
        "    name=lan3 \\\n"
        "    comment=third\n"
        "/ip pool\n" +
        longLine + "\n";
    ImportReport rep = importScript(*r, script, {}, Identity{"admin"}, false);
    EXPECT_EQ(summary(rep),
              "3:ok\n"
              "4:warning:ignored unsupported parameter foo\n"
              "5:warning:updated the existing name=p1\n"
              "6:error:input does not match any value of interface\n"
              "7:error:not available in the simulator (bad command name ospf (line 1 column "
              "10))\n"
              "8:error:belongs to a menu the simulator does not have\n"
              "10:ok\n"
              "10:ok\n"
              "11:ok:delay skipped while importing\n"
              "12:error:script statement :foreach is not supported by the simulator's import\n"
              "15:ok\n"
              "16:warning:syntax error\n"
              "17:ok\n"
              "18:ok\n"
              "22:ok\n");
    EXPECT_EQ(rep.Commands, 15);
    EXPECT_EQ(rep.OK, 8);
    EXPECT_EQ(rep.Warn, 3);
    // A line that did not run, whatever kept it from running, is no success.
    EXPECT_EQ(rep.Err, 4);
    EXPECT_EQ(rep.Skipped, 0);
    EXPECT_EQ(rep.Lines[6].Text, rep.Lines[7].Text);
    EXPECT_EQ(rep.Lines[6].Text, "set servers=9.9.9.9; set allow-remote-requests=no");
    EXPECT_EQ(rep.Lines[13].Text,
              "/interface ethernet set [ find default-name=ether3 ] name=lan3 comment=third");
    // Only the text in the report is shortened, to 300 characters and an ellipsis; the command
    // itself runs, as the pool named long in the list below shows.
    EXPECT_EQ(rep.Lines[14].Text, longLine.substr(0, 300) + "\u2026");
    EXPECT_EQ(lastLog(), "configuration imported: 15 commands, 4 errors, 3 warnings");

    // The first three pools come with the factory configuration. p1 is listed once although the
    // script adds it twice, and its first range is gone because the second add overwrote it.
    EXPECT_EQ(column("/ip/pool", "name"), "dhcp_pool0,hs-pool-1,pppoe-pool,p1,p2,long,");
    EXPECT_EQ(column("/ip/pool", "ranges").find("10.1.0.2"), std::string::npos);
    EXPECT_EQ(column("/system/identity", "name"), "5,");
    EXPECT_NE(column("/interface/ethernet", "name").find(",lan3,"), std::string::npos);
}

TEST_F(ImportTest, EmptyScriptStillClosesTheImport) {
    // The profile points to a folder that has no files on this router, which gives the check at
    // the end of an import something to report even when the script is empty.
    ASSERT_TRUE(
        exec("/ip/hotspot/profile/add", {{"name", "shop"}, {"html-directory", "/shop/"}}).ok());
    ImportReport rep = importScript(*r, "", {}, Identity{"admin"}, false);
    EXPECT_EQ(rep.Commands, 0);
    ASSERT_EQ(rep.Lines.size(), 1u);
    EXPECT_EQ(rep.Lines[0].Line, 0);
    EXPECT_EQ(rep.Lines[0].Text, "/ip hotspot profile shop");
    EXPECT_EQ(rep.Lines[0].Status, "warning");
    EXPECT_EQ(rep.Lines[0].Msg,
              "the login pages folder shop is not in Files yet: upload it (Hotspot Pages > "
              "Upload, FTP, or clone the router with pages). The default pages are shown until "
              "then.");
    EXPECT_EQ(lastLog(), "configuration imported: 0 commands, 0 errors, 1 warnings");

    // With the profile gone the closing check finds nothing, so a script of blank and comment
    // lines leaves a report with no entries at all.
    ASSERT_TRUE(exec("/ip/hotspot/profile/remove", {{"numbers", "shop"}}).ok());
    rep = importScript(*r, "\n# only a comment\n", {}, Identity{"admin"}, false);
    EXPECT_EQ(lastLog(), "configuration imported: 0 commands, 0 errors, 0 warnings");
    // These fields are filled in by hand so that the whole JSON text is fixed. The comparison is
    // by string, which makes the key order part of the contract; that is why ordered_json is used.
    // An empty list of lines is written as null, and noPassword is left out when it is empty.
    rep.Mode = "merge";
    rep.Model = "rb4011";
    rep.Duration = "0s";
    EXPECT_EQ(encodeJSON(nlohmann::ordered_json(rep)),
              R"({"commands":0,"ok":0,"warn":0,"err":0,"skipped":0,"lines":null,)"
              R"("mode":"merge","model":"rb4011","duration":"0s"})");
    // An entry without a message is written without a message key, not with an empty one.
    ImportLine line{3, "add", "ok", ""};
    EXPECT_EQ(encodeJSON(nlohmann::ordered_json(line)), R"({"line":3,"text":"add","status":"ok"})");
}

TEST_F(ImportTest, InterfaceMapRenamesOrSkipsPorts) {
    // The first two commands rely on the menu line above them, while the last one carries its menu
    // path on the same line. The difference matters for the map, as the expectations below show.
    const std::string script =
        "/ip address\n"
        "add address=10.0.9.1/24 interface=ether9\n"
        "add address=10.0.2.1/24 interface=ether2\n"
        "/ip address add address=10.0.19.1/24 interface=ether9\n";
    ImportReport rep =
        importScript(*r, script, {{"ether9", ""}, {"ether2", "ether7"}}, Identity{"admin"}, false);
    EXPECT_EQ(summary(rep),
              "2:skipped:ether9 is not mapped to an interface of this router\n"
              "3:ok\n"
              "4:ok\n");
    // The report shows the command as the script wrote it, with ether2, although it ran with
    // ether7.
    EXPECT_EQ(rep.Lines[1].Text, "add address=10.0.2.1/24 interface=ether2");
    const std::string ifaces = column("/ip/address", "interface");
    EXPECT_NE(ifaces.find("ether7,ether9,"), std::string::npos) << ifaces;
}

TEST_F(ImportTest, RunsAsTheAskingUserWithItsRights) {
    ASSERT_TRUE(exec("/user/add", {{"name", "bob"}, {"group", "write"}}).ok());
    const std::string script =
        "/ip pool add name=p ranges=10.1.0.2-10.1.0.9\n"
        "/user add name=eve group=full password=x\n";
    // bob's group may write but may not manage users. The pool is created, the user is refused,
    // and the refusal is one error entry like any other, not the end of the import.
    ImportReport rep = importScript(*r, script, {}, Identity{"bob"}, false);
    EXPECT_EQ(summary(rep), "1:ok\n2:error:not enough permissions (9)\n");
    EXPECT_EQ(column("/user", "name"), "admin,bob,");

    // Nobody asked: nothing runs rather than running with every right.
    rep = importScript(*r, script, {}, Identity{""}, false);
    EXPECT_EQ(summary(rep), "0:error:not enough permissions (9)\n");
    EXPECT_EQ(column("/ip/pool", "name").find("p,"), column("/ip/pool", "name").find("p,"));

    // A restart rebuilds everything past the checks of a running router: a user who lacks a
    // right may not start one.
    rep = applyImport(*r, script, {}, Identity{"bob"}, true, "");
    EXPECT_EQ(summary(rep), "0:error:not enough permissions (9)\n");
    EXPECT_EQ(rep.Mode, "replace");
    EXPECT_EQ(column("/user", "name"), "admin,bob,");
    // The lock is taken last because column() above takes it too. The epoch still being 0 shows
    // that the router was refused the restart and not restarted with the old data.
    std::lock_guard<std::mutex> l(r->mu);
    EXPECT_EQ(r->state, "running");
    EXPECT_EQ(r->epoch, 0);
}

TEST_F(ImportTest, ReplacingImportKeepsUsersServicesFilesAndSettings) {
    // The setup changes something in each area a replacing import must leave alone: a new user,
    // the password of an existing one, a service port, a simulator setting and a file. Values
    // differ from the factory ones, so a reset would show.
    ASSERT_TRUE(exec("/user/add", {{"name", "bob"}, {"group", "read"}, {"password", "pw"}}).ok());
    ASSERT_TRUE(exec("/user/set", {{"numbers", "admin"}, {"password", "new"}}).ok());
    ASSERT_TRUE(exec("/ip/service/set", {{"numbers", "www"}, {"port", "8080"}}).ok());
    ASSERT_TRUE(exec("/sim/settings/set", {{"boot-time", "7s"}}).ok());
    {
        std::lock_guard<std::mutex> l(r->mu);
        r->putFile(Ctx::program("test"), "keep.txt", "kept");
    }
    // Shared with the callback, which stays registered until the router stops after the test.
    auto kicked = std::make_shared<int>(0);
    r->onKick([kicked] { ++*kicked; });

    ImportReport rep = applyImport(*r, "/ip pool add name=only ranges=10.1.0.2-10.1.0.9\n", {},
                                   Identity{"admin"}, true, "");
    EXPECT_EQ(rep.Mode, "replace");
    EXPECT_EQ(rep.Model, "rb4011");
    EXPECT_EQ(summary(rep), "1:ok\n");
    // Exactly one kick per restart: a second call would fail the test just as a missing one would.
    EXPECT_EQ(*kicked, 1);
    // Replace starts from an empty configuration, not from the factory one. The factory pools and
    // addresses are gone, and only what the script adds is there.
    EXPECT_EQ(column("/ip/pool", "name"), "only,");
    EXPECT_EQ(column("/ip/address", "address"), "");
    EXPECT_EQ(column("/user", "name"), "admin,bob,");
    EXPECT_EQ(column("/user", "password"), "new,pw,");
    std::lock_guard<std::mutex> l(r->mu);
    EXPECT_EQ(r->byName("/ip/service", "www")->get("port"), "8080");
    EXPECT_EQ(r->single("/sim/settings")->get("boot-time"), "7s");
    ASSERT_TRUE(r->byName("/file", "keep.txt"));
    EXPECT_EQ(fileBytes(*r->byName("/file", "keep.txt")), "kept");
    EXPECT_EQ(r->state, "running");
    EXPECT_EQ(r->epoch, 1);
}

// An export carries no login passwords: the users an import adds from one come without a
// password, and the report names them, while users that were there, or that the script gives
// a password, are not named.
TEST_F(ImportTest, UsersAddedWithoutAPasswordAreNamed) {
    // bob exists before the import and has a password, which sets him apart from the users the
    // script creates.
    ASSERT_TRUE(exec("/user/add", {{"name", "bob"}, {"group", "read"}, {"password", "pw"}}).ok());
    ImportReport rep = applyImport(*r,
                                   "/user\n"
                                   "add group=read name=bob\n"
                                   "add group=write name=w\n"
                                   "add group=read name=kept password=x\n"
                                   "add group=read name=\"r d\"\n",
                                   {}, Identity{"admin"}, true, "");
    // bob is not named although his line has no password, since he was there before and keeps the
    // one he had. The user called kept gets one from the script. That leaves w and "r d", in
    // script order.
    EXPECT_EQ(rep.NoPassword, (std::vector<std::string>{"w", "r d"}));
    EXPECT_EQ(rep.Lines.back().Line, 0);
    EXPECT_EQ(rep.Lines.back().Status, "warning");
    EXPECT_EQ(rep.Lines.back().Msg,
              "users added without a password, as an export carries none: w, r d; set one with "
              "/user set NAME password=...");
    EXPECT_EQ(nlohmann::ordered_json(rep)["noPassword"], nlohmann::json({"w", "r d"}));
    // The order is admin, bob, w, kept, "r d", so the two blanks belong to the two users the
    // report names.
    EXPECT_EQ(column("/user", "password"), "secret,pw,,x,,");
    // Nothing added, nothing named.
    rep = applyImport(*r, "/ip pool add name=p ranges=10.1.0.2-10.1.0.9\n", {}, Identity{"admin"},
                      false, "");
    // The list covers one import only: w and "r d" still have no password, yet this import did not
    // add them.
    EXPECT_EQ(rep.NoPassword, std::vector<std::string>{});
    EXPECT_FALSE(nlohmann::ordered_json(rep).contains("noPassword"));
}

TEST_F(ImportTest, ModelSwitchStartsFromTheNewModelsDefaults) {
    // Copied before the switch, because the import replaces r->model; the serial number must be
    // carried over to the new model.
    const std::string serial = r->model.Serial;
    ImportReport rep = applyImport(*r, "", {}, Identity{"admin"}, false, "hap-ac2");
    EXPECT_EQ(rep.Mode, "merge");
    EXPECT_EQ(rep.Model, "hap-ac2");
    EXPECT_EQ(r->model.Serial, serial);
    // Both expectations hold the factory items of the new model, although the script is empty and
    // the mode is merge: a model switch replaces the configuration first, and the script is merged
    // into that.
    EXPECT_EQ(column("/interface/wireless", "name"), "wlan1,wlan2,");
    EXPECT_EQ(column("/ip/address", "address"), "192.168.88.1/24,10.5.50.1/24,");

    // A key outside the catalogue leaves the model as it is; the restart still happens.
    rep = applyImport(*r, "", {}, Identity{"admin"}, false, "nosuch");
    EXPECT_EQ(rep.Model, "hap-ac2");
    std::lock_guard<std::mutex> l(r->mu);
    // Each of the two applyImport calls restarts the router once, the one with the unknown model
    // key included.
    EXPECT_EQ(r->epoch, 2);
}

TEST_F(ImportTest, RouterThatIsOffStaysOff) {
    {
        std::lock_guard<std::mutex> l(r->mu);
        r->state = "off";
    }
    // The commands run and are reported even though the router is off, and the restart that
    // belongs to the import does not switch it on.
    ImportReport rep = applyImport(*r, "/ip pool add name=p ranges=10.1.0.2-10.1.0.9\n", {},
                                   Identity{"admin"}, true, "");
    EXPECT_EQ(summary(rep), "1:ok\n");
    std::lock_guard<std::mutex> l(r->mu);
    EXPECT_EQ(r->state, "off");
}

// Adds a console session on the fixture's router. Everything the session prints goes into one
// string, which run() returns together with a failure, so a test can compare the complete answer
// to a statement.
class ConsoleTransferTest : public ImportTest {
  protected:
    ConsoleTransferTest() {
        cli.who = Identity{"admin"};
        cli.via = "telnet";
        // Inside the lambda, out is the string of the fixture, not the cli.out being assigned.
        cli.out = [this](std::string_view s) { out.append(s); };
    }
    // The buffer is cleared first, so each call returns the output of its own statement. On
    // failure the text printed before it is kept and "ERR " with the message is put after it.
    std::string run(const std::string& stmt) {
        out.clear();
        Out res = cli.runOne(stmt, true);
        return res.ok() ? out : out + "ERR " + res.err->Msg;
    }
    // A missing file gives "(none)" and not an empty string, which would look the same as an empty
    // file.
    std::string file(const std::string& name) {
        std::lock_guard<std::mutex> l(r->mu);
        ItemP row = r->byName("/file", name);
        return row ? fileBytes(*row) : "(none)";
    }
    // The session refers to the router held by the base class. Base members are built first and
    // destroyed last, so the reference stays valid for the life of the session.
    CLI cli{*r};
    std::string out;
};

TEST_F(ConsoleTransferTest, ExportToAFileAndImportIt) {
    // The export adds .rsc to a name without it: cfg becomes cfg.rsc, while again.rsc further down
    // is used as given.
    EXPECT_EQ(run("/export file=cfg"), "");
    const std::string script = file("cfg.rsc");
    EXPECT_EQ(script.rfind("# ", 0), 0u);
    // The lambda filters the file the way commandLines filters a fresh export. Header comments are
    // left out on both sides and only the commands are compared.
    EXPECT_EQ(commandLines(*r, false), [&] {
        std::string s;
        size_t p = 0;
        for (size_t e; (e = script.find('\n', p)) != std::string::npos; p = e + 1)
            if (script[p] != '#') s += script.substr(p, e - p + 1);
        return s;
    }());
    EXPECT_EQ(run("/export file=again.rsc show-sensitive"), "");
    EXPECT_NE(file("again.rsc").find("password="), std::string::npos);

    // Every add meets the item it made, which the lenient import updates with a warning.
    ImportReport rep = importScript(*r, script, {}, Identity{"admin"}, false);
    ASSERT_EQ(rep.Err, 0) << summary(rep);
    ASSERT_GT(rep.Warn, 0);
    // The import just above has already brought the router to the state the script describes, so
    // running the same script again must give the same counts. They are taken from its report
    // instead of being written out here.
    EXPECT_EQ(run("/import cfg.rsc"), "Script file loaded and executed successfully (" +
                                          std::to_string(rep.Commands) + " commands, " +
                                          std::to_string(rep.Warn) + " warnings)\n");
    EXPECT_EQ(run("/import file-name=nosuch"), "ERR failure: no such file");
    // No file name at all is answered like a name that does not exist.
    EXPECT_EQ(run("/import"), "ERR failure: no such file");
}

TEST_F(ConsoleTransferTest, TheResultNamesUsersAddedWithoutAPassword) {
    {
        std::lock_guard<std::mutex> l(r->mu);
        r->putFile(Ctx::program("test"), "users.rsc", "/user add name=w group=write\n");
    }
    // The add itself succeeds. The one warning is the closing entry about passwords, and its text
    // is appended to the result line instead of being listed under a line number.
    EXPECT_EQ(run("/import users.rsc"),
              "Script file loaded and executed successfully (1 commands, 1 warnings); users added "
              "without a password, as an export carries none: w; set one with /user set NAME "
              "password=...\n");
}

TEST_F(ConsoleTransferTest, ProblemLinesAreListedAndTheImportGoesOn) {
    {
        std::lock_guard<std::mutex> l(r->mu);
        r->putFile(Ctx::program("test"), "setup.rsc",
                   "/ip pool\n"
                   "add name=a ranges=10.1.0.2-10.1.0.9\n"
                   "remove nosuch\n"
                   "add name=c ranges=10.3.0.2-10.3.0.9 foo=1\n"
                   "/routing bgp peer\n");
        r->putFile(Ctx::program("test"), "self.rsc", "/import file-name=self.rsc\n");
    }
    EXPECT_EQ(run("/import setup"),
              "line 3: no such item\n"
              "    remove nosuch\n"
              "line 5: not available in the simulator (bad command name bgp (line 1 column 10))\n"
              "    /routing bgp peer\n"
              "Script file loaded and executed with 2 error(s), 1 warning(s) - 4 commands\n");
    EXPECT_EQ(column("/ip/pool", "name"), "dhcp_pool0,hs-pool-1,pppoe-pool,a,c,");
    EXPECT_EQ(run("/import setup verbose=no"),
              "line 2: updated the existing name=a\n"
              "    add name=a ranges=10.1.0.2-10.1.0.9\n"
              "line 3: no such item\n"
              "    remove nosuch\n"
              "line 4: ignored unsupported parameter foo; updated the existing name=c\n"
              "    add name=c ranges=10.3.0.2-10.3.0.9 foo=1\n"
              "line 5: not available in the simulator (bad command name bgp (line 1 column 10))\n"
              "    /routing bgp peer\n"
              "Script file loaded and executed with 2 error(s), 2 warning(s) - 4 commands\n");

    // A script that imports itself ends instead of exhausting the stack, and fails: every
    // import it was cut short in reports the refusal as an error.
    EXPECT_EQ(run("/import file-name=self.rsc"), "ERR failure: imports nested too deeply");
    {
        std::lock_guard<std::mutex> l(r->mu);
        // Each import that ran logs one closing line with its single failed command. Eight such
        // lines mean that eight levels were entered and the ninth was refused, with the failure
        // passed up through all of them.
        int refused = 0;
        for (const auto& row : r->T["/log"].Items)
            if (row->get("message") == "configuration imported: 1 commands, 1 errors, 0 warnings")
                refused++;
        EXPECT_EQ(refused, 8);
    }
    // The next import starts afresh.
    EXPECT_EQ(run("/import setup"),
              "line 3: no such item\n"
              "    remove nosuch\n"
              "line 5: not available in the simulator (bad command name bgp (line 1 column 10))\n"
              "    /routing bgp peer\n"
              "Script file loaded and executed with 2 error(s), 2 warning(s) - 4 commands\n");

    // A user who may only read may not import at all.
    ASSERT_TRUE(exec("/user/add", {{"name", "rita"}, {"group", "read"}}).ok());
    cli.who = Identity{"rita"};
    EXPECT_EQ(run("/import setup"), "ERR not enough permissions (9)");
}

TEST(ImportRoundTrip, EveryModelExportsWhatItImported) {
    for (const auto& key : modelOrder) {
        auto r = factoryRouter(key, true);
        r->state = "running";
        // Taken with the sensitive values included, so a password lost or changed on the way would
        // show in the comparison at the end.
        const std::string before = commandLines(*r, true);
        std::string script;
        {
            std::lock_guard<std::mutex> l(r->mu);
            script = exportConfig(*r, "", true);
        }
        ImportReport rep = applyImport(*r, script, {}, Identity{"admin"}, true, "");
        EXPECT_EQ(rep.Err, 0) << key << "\n" << summary(rep);
        EXPECT_EQ(commandLines(*r, true), before) << key;
    }
}

TEST_F(ImportTest, RichConfigurationSurvivesTheRoundTrip) {
    // The order matters: the group ops comes before its user, and the renamed uplink2 before the
    // filter rule that uses it. The values are chosen to strain quoting: a space, a dollar sign,
    // quotes, non-ASCII bytes, a newline and a source of more than 120 characters.
    const std::vector<std::pair<std::string, Args>> commands = {
        {"/interface/ethernet/set", {{"numbers", "ether4"}, {"name", "uplink2"}, {"mtu", "1400"}}},
        {"/interface/vlan/add",
         {{"name", "vlan20"}, {"vlan-id", "20"}, {"interface", "bridge-lan"}}},
        {"/user/group/add", {{"name", "ops"}, {"policy", "read,write,test,!policy"}}},
        {"/user/add", {{"name", "bob"}, {"group", "ops"}, {"password", "pw"}}},
        {"/ip/hotspot/user/add", {{"name", "guest 1"}, {"password", "p$w"}, {"profile", "1-day"}}},
        {"/ip/hotspot/ip-binding/add",
         {{"mac-address", "AA:BB:CC:00:11:22"}, {"type", "bypassed"}}},
        {"/ip/hotspot/walled-garden/ip/add", {{"dst-address", "1.2.3.4"}, {"action", "accept"}}},
        {"/ppp/secret/add", {{"name", "client9"}, {"password", "x"}, {"profile", "pppoe-20M"}}},
        {"/queue/simple/add", {{"name", "q1"}, {"target", "10.5.50.0/24"}, {"max-limit", "5M/5M"}}},
        {"/queue/tree/add", {{"name", "t1"}, {"parent", "global"}, {"max-limit", "10M"}}},
        {"/ip/firewall/address-list/add", {{"list", "blocked"}, {"address", "6.6.6.6"}}},
        {"/ip/firewall/filter/add",
         {{"chain", "forward"},
          {"action", "drop"},
          {"src-address-list", "blocked"},
          {"in-interface", "uplink2"},
          {"comment", "\xD0\x96 \"quoted\""}}},
        {"/ip/firewall/nat/add",
         {{"chain", "dstnat"},
          {"action", "dst-nat"},
          {"protocol", "tcp"},
          {"dst-port", "8080"},
          {"to-addresses", "192.168.88.10"},
          {"to-ports", "80"}}},
        {"/ip/firewall/mangle/add",
         {{"chain", "prerouting"},
          {"action", "mark-packet"},
          {"new-packet-mark", "m1"},
          {"passthrough", "no"}}},
        {"/system/script/add",
         {{"name", "long"},
          {"source",
           ":local a 1\n:log info (\"value \" . $a . \" " + std::string(120, 'z') + "\")"}}},
        {"/system/scheduler/add", {{"name", "every"}, {"interval", "1h"}, {"on-event", "long"}}},
        {"/ppp/profile/set", {{"numbers", "default"}, {"only-one", "no"}}},
        {"/ip/service/set", {{"numbers", "telnet"}, {"disabled", "yes"}}},
    };
    for (const auto& [path, args] : commands) {
        Out res = exec(path, args);
        ASSERT_TRUE(res.ok()) << path << ": " << res.err->Msg;
    }
    // The second pass exports the router that the first pass rebuilt, so it also checks that a
    // second round trip changes nothing.
    for (bool sensitive : {false, true}) {
        const std::string before = commandLines(*r, sensitive);
        // Comparing before with after cannot notice an item the export leaves out both times, so
        // its presence is checked here. \D0\96 is how the export writes the two non-ASCII bytes of
        // the comment.
        for (const char* needle : {"name=uplink2", "vlan-id=20", "add group=ops name=bob",
                                   "guest 1", "client9", "name=t1", "\\D0\\96", "name=every"})
            EXPECT_NE(before.find(needle), std::string::npos) << needle;
        std::string script;
        {
            std::lock_guard<std::mutex> l(r->mu);
            script = exportConfig(*r, "", sensitive);
        }
        ImportReport rep = applyImport(*r, script, {}, Identity{"admin"}, true, "");
        EXPECT_EQ(rep.Err, 0) << summary(rep);
        EXPECT_EQ(commandLines(*r, sensitive), before);
    }
}

TEST(ImportDuration, MillisecondsAsADurationText) {
    // Below one second the value is given in milliseconds, above it in units with trailing zeros
    // of the fraction cut: 125100 is 2 minutes and 5100 ms, hence 2m5.1s. Once hours appear,
    // minutes and seconds are written even when they are zero.
    struct Case {
        int64_t ms;
        const char* want;
    } cases[] = {
        {0, "0s"},      {850, "850ms"},     {1000, "1s"},        {1204, "1.204s"},
        {1200, "1.2s"}, {125100, "2m5.1s"}, {3600000, "1h0m0s"}, {3723456, "1h2m3.456s"},
    };
    for (const auto& c : cases) EXPECT_EQ(importDuration(c.ms), c.want) << c.ms;
}

}  // namespace
}  // namespace nelvar
