// The real program with its PC Wi-Fi: a phone in a network namespace behind a veth pair on
// the test interface, and the Windows path with doubles of powershell.exe and arp.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/process_fixture.h"
#include "core/scratch_dir.h"
#include "core/textenc.h"

namespace nelvar {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::commandOutput;
using testing::RouterProcess;

int sh(const std::string& cmd) {
    int st;
    commandOutput(cmd + " >/dev/null 2>&1", st);
    return st;
}

std::string quoted(const std::string& s) {
    std::string o = "'";
    for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return o + "'";
}

class PCWifiRun : public ::testing::Test {
  protected:
    // The PC's hotspot network is made up here: in a network namespace of this test alone, so
    // that other tests running at the same time never see its addresses and routes.
    void SetUp() override {
        if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own";
        sh("ip link set lo up");
    }
    void TearDown() override {
        for (const std::string& cmd : cleanup) sh(cmd);
    }

    // Starts the program and reads the ports of its console and www service from the summary.
    void start(int instance) {
        p = std::make_unique<RouterProcess>(
            std::vector<std::string>{"-data", dir.str(), "-model", "hap-ac2", "-no-browser",
                                     "-no-discovery", "-instance", std::to_string(instance)});
        std::string l;
        while (p->line(l, 20s)) {
            std::smatch m;
            if (std::regex_search(l, m, std::regex("^  Nelvar GUI +http://[^:]+:([0-9]+)/")))
                gui = m[1];
            if (std::regex_search(l, m, std::regex("^  REST API +http://[^:]+:([0-9]+)$")))
                www = m[1];
            if (l == "  Press Ctrl+C to stop. Configuration is saved automatically.") break;
        }
        ASSERT_FALSE(gui.empty()) << p->seen();
        ASSERT_FALSE(www.empty()) << p->seen();
        json j = curl("-X POST http://127.0.0.1:" + gui + "/gui/login -d " +
                      quoted(R"({"host":"127.0.0.1","user":"admin","password":""})"));
        ASSERT_TRUE(j.contains("t")) << j.dump();
        token = j["t"];
    }
    json curl(const std::string& args) {
        int st;
        std::string out = commandOutput("curl -s -m 10 " + args, st);
        return json::parse(out, nullptr, false);
    }
    json pcwifi() { return curl("http://127.0.0.1:" + gui + "/gui/pcwifi?t=" + token); }
    json postPCWifi(json body) {
        body["t"] = token;
        return curl("-X POST http://127.0.0.1:" + gui + "/gui/pcwifi -d " + quoted(body.dump()));
    }
    json rest(const std::string& path) { return curl("-u admin: http://127.0.0.1:" + www + path); }
    // Waits until check holds for the pcwifi answer; the last answer.
    json waitPC(const std::function<bool(const json&)>& check, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        json j;
        do {
            j = pcwifi();
            if (check(j)) return j;
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return j;
    }
    // The PC Wi-Fi rows of /sim/client once check holds for them.
    json waitPhones(const std::function<bool(const json&)>& check, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        json rows;
        do {
            json all = rest("/rest/sim/client");
            rows = json::array();
            if (all.is_array())
                for (const json& c : all)
                    if (c.value("pc-wifi", "") == "true") rows.push_back(c);
            if (check(rows)) return rows;
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return rows;
    }
    bool logHas(const std::string& message) {
        json log = rest("/rest/log");
        if (log.is_array())
            for (const json& e : log)
                if (e.value("message", "") == message) return true;
        return false;
    }
    size_t logCount(const std::string& part) {
        size_t n = 0;
        json log = rest("/rest/log");
        if (log.is_array())
            for (const json& e : log)
                if (e.value("message", "").find(part) != std::string::npos) n++;
        return n;
    }

    testing::ScratchDir dir;
    std::unique_ptr<RouterProcess> p;
    std::string gui, www, token;
    std::vector<std::string> cleanup;
};

TEST_F(PCWifiRun, PhoneOnTheTestInterface) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root in a network namespace";
    std::string pid = std::to_string(getpid());
    std::string pc = "pwa" + pid, ph = "pwb" + pid;
    if (sh("ip link add " + pc + " type veth peer name " + ph) != 0)
        GTEST_SKIP() << "no veth pairs here";
    cleanup.push_back("ip link del " + pc);
    // The phone: a process of its own in a fresh network namespace.
    int st;
    std::string phonePid = commandOutput(
        "unshare --net sh -c 'echo $$; exec sleep 300 >/dev/null 2>&1' & sleep 0.3; true", st);
    phonePid = phonePid.substr(0, phonePid.find('\n'));
    ASSERT_FALSE(phonePid.empty());
    cleanup.insert(cleanup.begin(), "kill " + phonePid);
    std::string inPhone = "nsenter -t " + phonePid + " -n ";
    ASSERT_EQ(sh("ip link set " + ph + " netns " + phonePid), 0);
    ASSERT_EQ(sh(inPhone + "sh -c 'ip link set lo up && ip addr add 192.168.137.23/24 dev " + ph +
                 " && ip link set " + ph + " up'"),
              0);
    ASSERT_EQ(sh("ip addr add 192.168.137.1/24 dev " + pc + " && ip link set " + pc + " up"), 0);

    setenv("NELVAR_FAKE_WIFI", pc.c_str(), 1);
    start(91);
    unsetenv("NELVAR_FAKE_WIFI");

    json j = pcwifi();
    EXPECT_EQ(j["state"], "off") << j.dump();
    EXPECT_EQ(j["detail"], "switched off");
    EXPECT_EQ(j["caps"]["method"], "test interface " + pc);
    ASSERT_TRUE(j["radios"].is_array()) << j.dump();
    ASSERT_EQ(j["radios"].size(), 2u);
    EXPECT_EQ(j["radios"][0]["name"], "wlan1");
    EXPECT_EQ(j["radios"][0]["ssid"], "Nelvar-Hotspot");
    EXPECT_EQ(j["radios"][0]["open"], true);
    EXPECT_EQ(j["radios"][1]["name"], "wlan2");

    postPCWifi({{"on", true}});
    j = waitPC([](const json& a) { return a["state"] == "on"; }, 30s);
    EXPECT_EQ(j["state"], "on") << j.dump();
    EXPECT_EQ(j["pcIp"], "192.168.137.1");
    EXPECT_EQ(j["radio"], "wlan1");
    EXPECT_EQ(j["open"], true);
    EXPECT_EQ(j["pass"], "");
    EXPECT_EQ(j["portal"], "http://192.168.137.1:" + www + "/login");
    EXPECT_EQ(j["wifiQR"], "WIFI:T:nopass;S:Nelvar-Hotspot;;");
    EXPECT_TRUE(logHas("this PC is broadcasting \"Nelvar-Hotspot\" for wlan1"));

    // The phone's first request is sent to the portal, and makes it known to the PC.
    std::string redirect = commandOutput(
        inPhone + "curl -s -m 20 -o /dev/null -w '%{redirect_url}' http://192.168.137.1:" + www +
            "/",
        st);
    EXPECT_EQ(redirect, "http://192.168.137.1:" + www + "/login");

    json rows = waitPhones(
        [](const json& r) { return r.size() == 1 && r[0].value("status", "") == "connected"; },
        30s);
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    const json& row = rows[0];
    EXPECT_TRUE(std::regex_match(row.value("name", ""), std::regex("Phone-[0-9A-F]{6}")))
        << row.dump();
    EXPECT_EQ(row["kind"], "phone");
    EXPECT_EQ(row["interface"], "bridge-hotspot");
    EXPECT_EQ(row["port"], "wlan1");
    EXPECT_EQ(row["pc-address"], "192.168.137.23");
    EXPECT_EQ(row.value("address", "").rfind("10.5.50.", 0), 0u) << row.dump();
    std::string name = row["name"], mac = row["mac-address"];
    EXPECT_TRUE(logHas(name + " (" + mac + ") joined \"Nelvar-Hotspot\" on this PC"));

    // The lab's calls and its routers' consoles are the console's too: a phone that has not
    // logged in reaches none of them, on www the portal, on winbox the refusal page.
    for (const std::string& path :
         std::vector<std::string>{"/lab/state?t=" + token, "/lab/models?t=" + token,
                                  "/r/r1/gui/state", "/r/r1/", "/r/r1/rest/system/identity"}) {
        std::string got = commandOutput(inPhone +
                                            "curl -s -m 20 -o /dev/null -w '%{http_code} "
                                            "%{redirect_url}' 'http://192.168.137.1:" +
                                            www + path + "'",
                                        st);
        EXPECT_EQ(got, "302 http://192.168.137.1:" + www + "/login") << path;
        got = commandOutput(inPhone +
                                "curl -s -m 20 -o /dev/null -w '%{http_code}' "
                                "'http://192.168.137.1:" +
                                gui + path + "'",
                            st);
        EXPECT_EQ(got, "403") << path;
    }

    // A voucher login on the portal, from the phone.
    std::string voucher;
    json users = rest("/rest/ip/hotspot/user");
    for (const json& u : users)
        if (u.value("comment", "") == "sample voucher") voucher = u["name"];
    ASSERT_FALSE(voucher.empty()) << users.dump();
    commandOutput(inPhone + "curl -s -m 20 -o /dev/null http://192.168.137.1:" + www +
                      "/login -d username=" + voucher + " -d password=" + voucher,
                  st);
    rows = waitPhones(
        [&](const json& r) { return r.size() == 1 && r[0].value("hotspot-user", "") == voucher; },
        30s);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value("hotspot-user", ""), voucher);
    j = waitPC(
        [](const json& a) {
            return a["clients"].size() == 1 && a["clients"][0]["loggedIn"] == true;
        },
        30s);
    EXPECT_EQ(j["clients"][0]["loggedIn"], true) << j.dump();

    // The phone leaves.
    sh("ip neigh del 192.168.137.23 dev " + pc);
    rows = waitPhones([](const json& r) { return r.empty(); }, 30s);
    EXPECT_TRUE(rows.empty()) << rows.dump();
    EXPECT_TRUE(logHas(name + " (" + mac + ") left the PC's Wi-Fi"));

    // It comes back, and the switch-off takes it away without a word.
    commandOutput(inPhone + "curl -s -m 20 -o /dev/null http://192.168.137.1:" + www + "/", st);
    rows = waitPhones([](const json& r) { return r.size() == 1; }, 30s);
    ASSERT_EQ(rows.size(), 1u);
    size_t left = logCount("left the PC's Wi-Fi");
    postPCWifi({{"on", false}});
    j = waitPC([](const json& a) { return a["state"] == "off"; }, 30s);
    EXPECT_EQ(j["state"], "off");
    EXPECT_TRUE(waitPhones([](const json& r) { return r.empty(); }, 30s).empty());
    EXPECT_EQ(logCount("left the PC's Wi-Fi"), left);
}

// powershell.exe and arp as Windows would answer, recording every call. Calls can overlap (the
// client poll beside a start): each claims its number with an atomic mkdir, or two would write
// one script file and answer each other's call. Like powershell.exe, it takes its script only
// whole, as UTF-16LE Base64 after -EncodedCommand, and refuses one that does not decode; it
// runs the script's value expressions (V 'base64') into n.values, and answers from what the
// decoded script does.
const char* kPowerShellDouble = R"SH(#!/bin/sh
d="$(dirname "$0")"
n=$(ls "$d/calls" | grep -c 'args$')
n=$((n + 1))
while ! mkdir "$d/calls/claim-$n" 2>/dev/null; do n=$((n + 1)); done
printf '%s\n' "$1 $2 $3 $4 $5" > "$d/calls/$n.args"
s="$d/calls/$n.ps1"
if [ "$#" -ne 6 ] || [ "$5" != -EncodedCommand ]; then
  echo "stand-in: no script given whole: $*"
  exit 1
fi
if ! /usr/bin/python3 -c 'import base64, sys
sys.stdout.write(base64.b64decode(sys.argv[1], validate=True).decode("utf-16-le"))' "$6" > "$s" 2>/dev/null; then
  echo 'Cannot process the command because the value specified with -EncodedCommand is not properly encoded.'
  exit 1
fi
grep -o "(V '[^']*')" "$s" | sed "s/^(V '//; s/')\$//" | while read -r b; do
  printf '%s' "$b" | base64 -d || exit 1
  echo
done > "$d/calls/$n.values" || { echo 'FormatException: invalid Base64'; exit 1; }
if grep -q StartTetheringAsync "$s"; then
  if [ -e "$d/wifi-off" ]; then echo '{"ok":true,"result":"WiFiDeviceOff","message":""}'; exit 0; fi
  echo 'WARNING: something Windows says first'
  echo '{"ok":true,"prevSsid":"Home","prevPass":"home-pass-1","result":"Success","message":""}'
elif grep -q GetTetheringClients "$s"; then
  echo '{"ok":true,"clients":{"mac":"aa-bb-cc-dd-ee-01","name":"Pixel-7.mshome.net."}}'
elif grep -q StopTetheringAsync "$s"; then
  echo '{"ok":true,"result":"Success"}'
else
  echo '{"ok":true,"capability":"Enabled","ssid":"Home","state":"Off"}'
fi
)SH";

const char* kArpDouble = R"SH(#!/bin/sh
printf '\r\nInterface: 192.168.137.1 --- 0x12\r\n'
printf '  Internet Address      Physical Address      Type\r\n'
printf '  192.168.137.50        aa-bb-cc-dd-ee-01     dynamic   \r\n'
printf '  192.168.137.255       ff-ff-ff-ff-ff-ff     static    \r\n'
)SH";

TEST_F(PCWifiRun, WindowsPathWithDoubles) {
    std::string bin = dir.str() + "-bin";
    fs::create_directories(bin + "/calls");
    cleanup.push_back("rm -rf " + bin);
    for (auto [name, body] :
         {std::pair{"powershell.exe", kPowerShellDouble}, {"arp", kArpDouble}}) {
        std::ofstream(bin + "/" + name) << body;
        fs::permissions(bin + "/" + name, fs::perms::owner_all);
    }
    // An address of the PC's hotspot network saves the controller its 10 s wait for one.
    std::string dummy = "pwd" + std::to_string(getpid());
    if (geteuid() == 0 && sh("ip link add " + dummy + " type veth peer name " + dummy + "p") == 0) {
        cleanup.push_back("ip link del " + dummy);
        sh("ip addr add 192.168.137.1/32 dev " + dummy);
    }
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    unsetenv("NELVAR_FAKE_WIFI");
    start(92);
    setenv("PATH", path.c_str(), 1);

    // A name no script may hold as it stands.
    const std::string ssid = "Joe's \"caf\xC3\xA9\" $HOME";
    json set =
        curl("-u admin: -X POST http://127.0.0.1:" + www + "/rest/interface/wireless/set -d " +
             quoted(json{{".id", "wlan1"}, {"ssid", ssid}}.dump()));
    postPCWifi({{"on", true}});
    json j = waitPC([](const json& a) { return a["state"] == "on"; }, 25s);
    ASSERT_EQ(j["state"], "on") << j.dump() << set.dump();
    EXPECT_EQ(j["ssid"], ssid);
    EXPECT_EQ(j["pcPass"], true);
    std::string pass = j["pass"];
    EXPECT_EQ(pass.size(), 16u);
    json settings = rest("/rest/sim/settings");
    EXPECT_EQ(settings.value("pc-wifi-password", ""), pass) << settings.dump();

    // Every call: the fixed arguments and the whole script, from its first statement to the
    // answer; values only as Base64 expressions, which decode to what was set.
    std::string startScript, startValues;
    auto slurp = [](const fs::path& f) {
        std::ifstream in(f);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    for (const auto& e : fs::directory_iterator(bin + "/calls")) {
        if (e.path().extension() == ".args") {
            EXPECT_EQ(slurp(e.path()),
                      "-NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand\n");
        } else if (e.path().extension() == ".ps1") {
            std::string s = slurp(e.path());
            if (s.empty()) continue;  // a client poll that is being answered right now
            EXPECT_TRUE(s.starts_with("$ErrorActionPreference = 'Stop'\n")) << s;
            EXPECT_TRUE(s.ends_with("\n$out | ConvertTo-Json -Compress -Depth 4\n")) << s;
            EXPECT_EQ(s.find("caf\xC3\xA9"), std::string::npos);
            if (s.find("StartTetheringAsync") != std::string::npos) {
                startScript = s;
                startValues = slurp(fs::path(e.path()).replace_extension(".values"));
            }
        }
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(startScript, m, std::regex(R"(\$cfg\.Ssid = \(V '([^']*)'\))")));
    EXPECT_EQ(base64Decode(m[1].str()), ssid);
    EXPECT_TRUE(startValues.starts_with(ssid + "\n" + pass + "\n")) << startValues;

    std::string saved = dir.str() + "/pc-hotspot-before.txt";
    struct stat sb {};
    ASSERT_EQ(stat(saved.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    std::ifstream in(saved);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "Home\nhome-pass-1\n");

    // The device Windows lists carries its bare host name.
    json rows = waitPhones([](const json& r) { return r.size() == 1; }, 30s);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], "Pixel-7");
    EXPECT_EQ(rows[0]["pc-address"], "192.168.137.50");

    // Wi-Fi switched off on the PC.
    std::ofstream(bin + "/wifi-off") << "";
    curl("-u admin: -X POST http://127.0.0.1:" + www + "/rest/interface/wireless/set -d " +
         quoted(json{{".id", "wlan1"}, {"ssid", "Second"}}.dump()));
    j = waitPC([](const json& a) { return a["state"] == "failed"; }, 25s);
    EXPECT_EQ(j["state"], "failed") << j.dump();
    EXPECT_EQ(j["detail"], "Wi-Fi is switched off on this PC. Turn it on and try again.");
    EXPECT_TRUE(logHas(
        "this PC could not broadcast \"Second\": Wi-Fi is switched off on this PC. Turn it on and "
        "try again."));

    // Back on, then the program is stopped: Windows gets its own settings back.
    fs::remove(bin + "/wifi-off");
    curl("-u admin: -X POST http://127.0.0.1:" + www + "/rest/interface/wireless/set -d " +
         quoted(json{{".id", "wlan1"}, {"ssid", "Third"}}.dump()));
    j = waitPC([](const json& a) { return a["state"] == "on"; }, 25s);
    ASSERT_EQ(j["state"], "on") << j.dump();
    auto calls = [&] {
        size_t k = 0;
        for (const auto& e : fs::directory_iterator(bin + "/calls"))
            if (e.path().extension() == ".args") k++;
        return k;
    };
    size_t before = calls();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(35s), 0);
    std::string last;
    size_t n = calls();
    ASSERT_GT(n, before);
    std::ifstream lastIn(bin + "/calls/" + std::to_string(n) + ".ps1");
    last.assign(std::istreambuf_iterator<char>(lastIn), {});
    EXPECT_NE(last.find("StopTetheringAsync"), std::string::npos);
    EXPECT_EQ(last.find("StartTetheringAsync"), std::string::npos);
    EXPECT_NE(last.find("(V '" + base64Encode("Home") + "')"), std::string::npos);
    EXPECT_FALSE(fs::exists(saved));
}

}  // namespace
}  // namespace nelvar
