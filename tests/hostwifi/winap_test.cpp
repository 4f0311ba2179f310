/*
 * Tests how Windows Mobile Hotspot is driven through PowerShell scripts, without running any. The
 * first tests feed text to the plain functions that read a script's answer, quote values and parse
 * neighbour tables. The WinAPTest cases build a backend on hooks: run hands out queued answers and
 * records the scripts, while time, addresses and the ARP table come from fixture fields. A case
 * queues its answers before the call that uses them, then checks the result, the recorded script
 * and the file that holds the previous hotspot settings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/scratch_dir.h"
#include "core/textenc.h"
#include "hostwifi/backend.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;

TEST(PowerShellAnswer, LastJSONLineDecides) {
    struct Case {
        const char* name;
        // The braces below give started, the exit code, timedOut, the output and the failure text,
        // in that order.
        PSRun run;
        const char* want;  // the decoded object's "ok", or the error
    } cases[] = {
        {"plain", {true, 0, false, "{\"ok\":true}\r\n", ""}, "true"},
        {"warning first", {true, 0, false, "WARNING: slow\n{\"ok\":false}", ""}, "false"},
        {"two answers: the last", {true, 0, false, "{\"ok\":false}\n{\"ok\":true}", ""}, "true"},
        {"an answer is taken even from a failed run",
         {true, 1, false, "{\"ok\":true}", "exit status 1"},
         "true"},
        {"text after the answer",
         {true, 0, false, "{\"ok\":true}\nbye", ""},
         "PowerShell failed: unexpected answer from PowerShell: {\"ok\":true}\nbye "
         "{\"ok\":true}\nbye"},
        {"the process's own failure",
         {false, 0, false, "", "powershell.exe was not found"},
         "PowerShell failed: powershell.exe was not found"},
        {"script error",
         {true, 1, false, "Exception: boom", "exit status 1"},
         "PowerShell failed: exit status 1 Exception: boom"},
    };
    // The last line of the output has to be the JSON answer. With "bye" after it the run counts as
    // failed, and the output shows up twice: inside the failure text and again behind it.
    for (const Case& c : cases) {
        nlohmann::json out;
        std::string err;
        bool ok = psAnswer(c.run, out, err);
        // One column serves both outcomes: the dumped "ok" value on success, the error text
        // otherwise.
        EXPECT_EQ(ok ? out["ok"].dump() : err, c.want) << c.name;
    }
    // 400 characters exceed both limits: the copy inside the failure text is cut after 200, the
    // one behind it after 300, and each cut is marked with an ellipsis.
    PSRun longOne{true, 0, false, std::string(400, 'x'), ""};
    nlohmann::json out;
    std::string err;
    ASSERT_FALSE(psAnswer(longOne, out, err));
    EXPECT_EQ(err, "PowerShell failed: unexpected answer from PowerShell: " +
                       std::string(200, 'x') + "… " + std::string(300, 'x') + "…");
}

TEST(PowerShellAnswer, ValuesNeverStandRawInAScript) {
    // Holds the characters PowerShell would act on, both kinds of quote, the dollar sign and the
    // backtick, and a letter outside ASCII.
    std::string ssid = "Joe's \"caf\xC3\xA9\" $HOME `n";
    std::string expr = psValue(ssid);
    EXPECT_EQ(expr, "(V '" + base64Encode(ssid) + "')");
    // Base64 has none of these characters. The single quote is not searched for, because psValue
    // puts its own pair around the text.
    EXPECT_EQ(expr.find_first_of("\"$`"), std::string::npos);
}

TEST(WindowsARP, HotspotDevicesOnly) {
    // The first section belongs to another network. In the second, the static rows, broadcast
    // among them, are dropped. The same MAC is listed with .23 and later with .30, and the later
    // row wins.
    const char* listing =
        "\r\nInterface: 192.168.1.20 --- 0x7\r\n"
        "  Internet Address      Physical Address      Type\r\n"
        "  192.168.1.1           00-11-22-33-44-55     dynamic   \r\n"
        "\r\nInterface: 192.168.137.1 --- 0x12\r\n"
        "  Internet Address      Physical Address      Type\r\n"
        "  192.168.137.23        aa-bb-cc-dd-ee-ff     dynamic   \r\n"
        "  192.168.137.24        11-22-33-44-55-66     static    \r\n"
        "  192.168.137.255       ff-ff-ff-ff-ff-ff     static    \r\n"
        "  192.168.137.30        aa-bb-cc-dd-ee-ff     dynamic   \r\n";
    // Addresses come out in upper case with colons, whatever the listing uses.
    std::map<std::string, std::string> want = {{"AA:BB:CC:DD:EE:FF", "192.168.137.30"}};
    EXPECT_EQ(parseWindowsARP(listing), want);
}

TEST(LinuxNeighbours, CompleteEntriesOfTheInterface) {
    // Only the first row passes. The others fail by flags without 0x2 (entry not complete), by an
    // all-zero MAC, by another device, or by too few columns.
    const char* table =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.168.137.23   0x1         0x2         aa:bb:cc:dd:ee:ff     *        veth0\n"
        "192.168.137.24   0x1         0x0         00:00:00:00:00:00     *        veth0\n"
        "192.168.137.25   0x1         0x2         00:00:00:00:00:00     *        veth0\n"
        "10.0.0.2         0x1         0x2         11:22:33:44:55:66     *        eth0\n"
        "short line\n";
    std::vector<HostClient> got = linuxNeighbours(table, "veth0");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].MAC, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(got[0].IP, "192.168.137.23");
}

// Windows as a list of answers, one per script, with every script kept.
class WinAPTest : public ::testing::Test {
  protected:
    // The hooks point into this fixture, so the backend must not outlive it. Each call gives a new
    // backend on the same directory, so the saved file carries over while the backend's own memory
    // does not.
    std::unique_ptr<apBackend> make() {
        WinAPHooks h;
        h.run = [this](const std::string& script, std::chrono::milliseconds limit) {
            scripts.push_back(script);
            limits.push_back(limit);
            PSRun run;
            run.started = true;
            if (answers.empty()) {
                // With nothing queued a script succeeds, so a case that forgets its answer sees a
                // plain success.
                run.output = "{\"ok\":true}";
            } else {
                // One answer per script, in order; what is left over goes to the next script.
                run.output = answers.front();
                answers.pop_front();
            }
            return run;
        };
        h.arp = [this] { return arp; };
        h.hotspotIP = [this] { return ips.empty() ? "" : ips.front(); };
        // Adds up the waits without waiting. The clock does not move with it; cases advance that
        // by hand.
        h.sleep = [this](std::chrono::milliseconds d) { slept += d; };
        h.now = [this] { return clock; };
        return newWinAP(dir.str(), h);
    }
    // Must be the name the backend itself uses. The file has two lines, the SSID and then the
    // passphrase.
    std::string savedFile() { return dir.str() + "/pc-hotspot-before.txt"; }
    // A missing file reads as an empty string.
    std::string fileText() {
        std::ifstream in(savedFile());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    testing::ScratchDir dir;
    std::vector<std::string> scripts;
    std::vector<std::chrono::milliseconds> limits;
    std::deque<std::string> answers;
    std::map<std::string, std::string> arp;
    // Emptied by a case to play a hotspot that never gets an address.
    std::vector<std::string> ips = {"192.168.137.1"};
    std::chrono::milliseconds slept{0};
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
};

// prevSsid and prevPass are the settings Windows had before this start, which a later stop has to
// give back.
const char* kStarted =
    R"({"ok":true,"prevSsid":"Home","prevPass":"home-pass-1","result":"Success","message":""})";

TEST_F(WinAPTest, StartKeepsThePreviousSettingsOnceAndStopGivesThemBack) {
    auto ap = make();
    std::string ip;
    answers = {kStarted};
    // The name has a quote, a dollar sign and a non-ASCII letter, so it can reach the script only
    // in encoded form. Band "5" becomes "FiveGigahertz".
    ASSERT_EQ(ap->start({"Caf\xC3\xA9 \"$x\"", "pass-1234", "5"}, ip), "");
    EXPECT_EQ(ip, "192.168.137.1");
    EXPECT_EQ(limits.back(), 120s);
    // A reference into the vector: the next script may move the elements, so use it before another
    // call on ap.
    const std::string& s = scripts.back();
    EXPECT_NE(s.find(psValue("Caf\xC3\xA9 \"$x\"")), std::string::npos);
    EXPECT_NE(s.find(psValue("FiveGigahertz")), std::string::npos);
    EXPECT_EQ(s.find("Caf\xC3\xA9"), std::string::npos);
    EXPECT_EQ(fileText(), "Home\nhome-pass-1\n");
    struct stat st {};
    ASSERT_EQ(stat(savedFile().c_str(), &st), 0);
    // The file holds a passphrase in plain text, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // A second start in the same run leaves the file alone.
    answers = {R"({"ok":true,"prevSsid":"Caf\u00e9","prevPass":"pass-1234","result":"Success"})"};
    // By now Windows reports the settings of our own first start as the previous ones. Saving them
    // would lose "Home" for good.
    ASSERT_EQ(ap->start({"Other", "pass-1234", ""}, ip), "");
    EXPECT_EQ(fileText(), "Home\nhome-pass-1\n");

    answers = {R"({"ok":true,"result":"Success"})"};
    ASSERT_EQ(ap->stop(), "");
    EXPECT_NE(scripts.back().find(psValue("Home")), std::string::npos);
    EXPECT_NE(scripts.back().find(psValue("home-pass-1")), std::string::npos);
    // The file goes once its contents are given back; its absence lets the next start save afresh.
    EXPECT_FALSE(std::filesystem::exists(savedFile()));

    // The next start writes it again.
    answers = {kStarted};
    ASSERT_EQ(ap->start({"Again", "pass-1234", ""}, ip), "");
    EXPECT_TRUE(std::filesystem::exists(savedFile()));
}

TEST_F(WinAPTest, StopWithoutAnythingToRestore) {
    auto ap = make();
    { std::ofstream(savedFile()) << "<nil>\n<nil>\n"; }
    // No start came before in this case: stop works from the file alone, so settings left by an
    // earlier run can still be restored.
    answers = {R"({"ok":false,"error":"no-connection"})"};
    EXPECT_NE(ap->stop(), "");
    EXPECT_TRUE(std::filesystem::exists(savedFile()));  // kept for a later stop
    // "<nil>" lines mean there is nothing to give back, so the script must not set an SSID.
    EXPECT_EQ(scripts.back().find("$cfg.Ssid = (V"), std::string::npos);

    answers = {R"({"ok":true})"};
    EXPECT_EQ(ap->stop(), "");
    EXPECT_FALSE(std::filesystem::exists(savedFile()));
    // A short saved passphrase is not given back: Windows would refuse it.
    { std::ofstream(savedFile()) << "Home\nshort\n"; }
    // The queue is empty here, so the default success answers this stop.
    EXPECT_EQ(ap->stop(), "");
    EXPECT_NE(scripts.back().find(psValue("Home")), std::string::npos);
    // "short" has five characters and a WPA2 passphrase needs at least eight; the name is restored
    // without it.
    EXPECT_EQ(scripts.back().find(psValue("short")), std::string::npos);
}

TEST_F(WinAPTest, StartFailures) {
    // "ok" tells that the script ran through; whether the hotspot started is in "result". A result
    // without a text of its own is passed on by name, with Windows's message behind it.
    struct Case {
        const char* answer;
        const char* err;
    } cases[] = {
        {R"({"ok":true,"result":"WiFiDeviceOff"})",
         "Wi-Fi is switched off on this PC. Turn it on and try again."},
        {R"({"ok":true,"result":"OperationInProgress"})",
         "Windows is still switching Mobile Hotspot; it is retried in a moment."},
        {R"({"ok":true,"result":"EntitlementCheckFailure","message":"no plan"})",
         "Windows answered EntitlementCheckFailure: no plan"},
        {R"({"ok":false,"error":"no-connection"})",
         "Windows needs a network connection to share before Mobile Hotspot can start"},
    };
    for (const Case& c : cases) {
        auto ap = make();
        answers = {c.answer};
        std::string ip;
        EXPECT_EQ(ap->start({"x", "12345678", ""}, ip), c.err);
    }
}

TEST_F(WinAPTest, AddressPollingGivesUpOnTheUsualAddress) {
    auto ap = make();
    // From here on every poll for the address comes back empty.
    ips.clear();
    answers = {kStarted};
    std::string ip;
    ASSERT_EQ(ap->start({"x", "12345678", ""}, ip), "");
    EXPECT_EQ(ip, "192.168.137.1");
    // After ten seconds of polling the start still succeeds, with an address that no hook
    // supplied.
    EXPECT_EQ(slept, 10s);
}

TEST_F(WinAPTest, ProbeOutcomes) {
    // "Enabled" alone means supported and leaves the reason empty; an unknown capability is quoted
    // by name.
    struct Case {
        const char* answer;
        bool supported;
        const char* reason;
    } cases[] = {
        {R"({"ok":true,"capability":"Enabled"})", true, ""},
        {R"({"ok":true,"capability":"DisabledByGroupPolicy"})", false,
         "Mobile Hotspot is turned off by your organisation's policy on this PC."},
        {R"({"ok":true,"capability":"DisabledBySku"})", false,
         "Windows reports Mobile Hotspot as DisabledBySku."},
        {"oops", false, "PowerShell failed: unexpected answer from PowerShell: oops oops"},
    };
    for (const Case& c : cases) {
        auto ap = make();
        answers = {c.answer};
        HostWifiCaps caps = ap->probe();
        EXPECT_EQ(caps.Supported, c.supported) << c.answer;
        EXPECT_EQ(caps.Reason, c.reason) << c.answer;
        EXPECT_EQ(caps.Method, "Windows Mobile Hotspot");
    }
}

TEST_F(WinAPTest, ClientsTakeNamesFromWindows) {
    auto ap = make();
    arp = {{"AA:BB:CC:DD:EE:FF", "192.168.137.23"}, {"11:22:33:44:55:66", "192.168.137.24"}};
    // The list in the answer gives names only; the devices come from the ARP table. The MACs are
    // matched in spite of dashes and lower case, and the ".mshome.net." ending is cut off.
    answers = {R"({"ok":true,"clients":[{"mac":"aa-bb-cc-dd-ee-ff","name":"Pixel-7.mshome.net."},
                  {"mac":"77-77-77-77-77-77","name":"NotInARP"}]})"};
    std::vector<HostClient> got;
    std::string err;
    ASSERT_TRUE(ap->clients(got, err));
    ASSERT_EQ(got.size(), 2u);  // Windows's list alone makes no client
    std::map<std::string, std::string> names;
    for (const HostClient& c : got) names[c.MAC] = c.Name;
    EXPECT_EQ(names["AA:BB:CC:DD:EE:FF"], "Pixel-7");
    EXPECT_EQ(names["11:22:33:44:55:66"], "");

    // Known devices: no new script until a minute has passed.
    size_t runs = scripts.size();
    clock += 30s;
    ASSERT_TRUE(ap->clients(got, err));
    EXPECT_EQ(scripts.size(), runs);
    // 30 s and 31 s make 61 s since the last script, just past the minute.
    clock += 31s;
    // "clients" is a single object here, not an array, which is how PowerShell tends to write a
    // list of one.
    answers = {R"({"ok":true,"clients":{"mac":"11-22-33-44-55-66","name":"Tab"}})"};
    ASSERT_TRUE(ap->clients(got, err));
    EXPECT_EQ(scripts.size(), runs + 1);
    for (const HostClient& c : got) names[c.MAC] = c.Name;
    EXPECT_EQ(names["11:22:33:44:55:66"], "Tab");
}

TEST_F(WinAPTest, HungPowerShellIsEnded) {
    // Only run is set, as this case needs neither addresses nor a clock.
    WinAPHooks h;
    std::vector<std::chrono::milliseconds> asked;
    h.run = [&](const std::string&, std::chrono::milliseconds limit) {
        asked.push_back(limit);
        PSRun run;
        run.started = true;
        run.timedOut = true;
        // The error names the limit that ran out instead of this text: 120 s reads "2m0s".
        run.failure = "signal: killed";
        return run;
    };
    auto ap = newWinAP(dir.str(), h);
    EXPECT_EQ(ap->probe().Reason, "PowerShell failed: no answer after 2m0s");
    // At the end of the program the stop gives up sooner.
    EXPECT_EQ(ap->stopAtExit(), "PowerShell failed: no answer after 30s");
    EXPECT_EQ(asked, (std::vector<std::chrono::milliseconds>{120s, 30s}));
}

}  // namespace
}  // namespace nelvar
