// Windows Mobile Hotspot, driven by PowerShell scripts on the Windows Runtime tethering
// classes. Windows keeps one hotspot name and password for the whole PC, so the first start
// writes down what the user had and the stop gives it back.
#include <re2/re2.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/platform.h"
#include "core/textenc.h"
#include "core/values.h"
#include "hostwifi/backend.h"

namespace nelvar {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Two lines: a network name and its passphrase.
constexpr uint64_t kSavedFileBound = 4 << 10;

// Every script: stop at the first error, quiet, UTF-8 out; the Windows Runtime awaiters;
// the connection Windows would share; and the tethering manager on it. Ends with $out set
// and, without a connection, answers and exits.
const char* const kPreamble = R"PS($ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
try { [Console]::OutputEncoding = [Text.Encoding]::UTF8 } catch {}
Add-Type -AssemblyName System.Runtime.WindowsRuntime
$ext = [System.WindowsRuntimeSystemExtensions].GetMethods() | Where-Object { $_.Name -eq 'AsTask' -and $_.GetParameters().Count -eq 1 }
$asTaskOp = $ext | Where-Object { $_.GetParameters()[0].ParameterType.Name -eq 'IAsyncOperation`1' } | Select-Object -First 1
$asTaskAct = $ext | Where-Object { $_.GetParameters()[0].ParameterType.Name -eq 'IAsyncAction' } | Select-Object -First 1
function AwaitOp($op, [Type]$type) {
  $t = $asTaskOp.MakeGenericMethod($type).Invoke($null, @($op))
  $null = $t.Wait(25000)
  $t.Result
}
function AwaitAct($act) {
  $t = $asTaskAct.Invoke($null, @($act))
  $null = $t.Wait(25000)
}
function V([string]$b64) { [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($b64)) }
$null = [Windows.Networking.Connectivity.NetworkInformation, Windows.Networking.Connectivity, ContentType = WindowsRuntime]
$null = [Windows.Networking.NetworkOperators.NetworkOperatorTetheringManager, Windows.Networking.NetworkOperators, ContentType = WindowsRuntime]
$resultType = [Windows.Networking.NetworkOperators.NetworkOperatorTetheringOperationResult, Windows.Networking.NetworkOperators, ContentType = WindowsRuntime]
$out = [ordered]@{}
$conn = [Windows.Networking.Connectivity.NetworkInformation]::GetInternetConnectionProfile()
if ($null -eq $conn) {
  $conn = [Windows.Networking.Connectivity.NetworkInformation]::GetConnectionProfiles() | Where-Object { $null -ne $_.NetworkAdapter -and [string]$_.GetNetworkConnectivityLevel() -ne 'None' } | Select-Object -First 1
}
if ($null -eq $conn) {
  $out.ok = $false
  $out.error = 'no-connection'
  $out | ConvertTo-Json -Compress
  exit 0
}
$out.capability = [string][Windows.Networking.NetworkOperators.NetworkOperatorTetheringManager]::GetTetheringCapabilityFromConnectionProfile($conn)
$tm = [Windows.Networking.NetworkOperators.NetworkOperatorTetheringManager]::CreateFromConnectionProfile($conn)
$cfg = $tm.GetCurrentAccessPointConfiguration()
$out.ssid = $cfg.Ssid
$out.state = [string]$tm.TetheringOperationalState
$out.ok = $true
)PS";

// Prints the answer as JSON on one line, which is the form psAnswer looks for.
const char* const kAnswer = "$out | ConvertTo-Json -Compress -Depth 4\n";

// The preamble already gathers the capability, so printing it is enough; nothing on the PC is
// changed.
std::string probeScript() { return std::string(kPreamble) + kAnswer; }

// The order matters. The old name and passphrase are copied out before $cfg is overwritten; then
// the configuration is applied, and a hotspot already running is stopped and given a short pause
// before the new start. A band that cannot be set is ignored and the start goes ahead without it.
std::string startScript(const std::string& ssid, const std::string& pass, const std::string& band) {
    return std::string(kPreamble) + "$out.prevSsid = $cfg.Ssid\n$out.prevPass = $cfg.Passphrase\n" +
           "$cfg.Ssid = " + psValue(ssid) + "\n$cfg.Passphrase = " + psValue(pass) +
           "\n$band = " + psValue(band) +
           "\nif ($band -ne '') { try { $cfg.Band = "
           "[Windows.Networking.NetworkOperators.TetheringWiFiBand]::$band } catch {} }\n"
           "AwaitAct ($tm.ConfigureAccessPointAsync($cfg))\n"
           "if ([string]$tm.TetheringOperationalState -eq 'On') {\n"
           "  $null = AwaitOp ($tm.StopTetheringAsync()) $resultType\n"
           "  Start-Sleep -Milliseconds 800\n}\n"
           "$res = AwaitOp ($tm.StartTetheringAsync()) $resultType\n"
           "$out.result = [string]$res.Status\n$out.message = [string]$res.AdditionalErrorMessage\n"
           "$out.state = [string]$tm.TetheringOperationalState\n" +
           kAnswer;
}

// restore: the saved name, and the saved passphrase when it is long enough for Windows.
std::string stopScript(bool restore, const std::string& ssid, const std::string& pass) {
    // Stops the hotspot first and touches the configuration afterwards; one that is already off is
    // not stopped again, though its settings can still be restored.
    std::string s = std::string(kPreamble) +
                    "if ([string]$tm.TetheringOperationalState -ne 'Off') {\n"
                    "  $res = AwaitOp ($tm.StopTetheringAsync()) $resultType\n"
                    "  $out.result = [string]$res.Status\n}\n";
    if (restore) {
        s += "try {\n  $cfg.Ssid = " + psValue(ssid) + "\n";
        if (pass.size() >= 8) s += "  $cfg.Passphrase = " + psValue(pass) + "\n";
        s += "  AwaitAct ($tm.ConfigureAccessPointAsync($cfg))\n} catch {}\n";
    }
    return s + kAnswer;
}

// The client list is best effort: an error while listing gives an empty list rather than a failed
// script, and a client without a host name gets an empty one.
std::string clientsScript() {
    return std::string(kPreamble) +
           "$list = @()\n"
           "try {\n  foreach ($c in $tm.GetTetheringClients()) {\n    $n = ''\n"
           "    try { if ($c.HostNames.Count -gt 0) { $n = [string]$c.HostNames[0].DisplayName } } "
           "catch {}\n"
           "    $list += [ordered]@{ mac = [string]$c.MacAddress; name = $n }\n  }\n"
           "} catch { $list = @() }\n"
           "$out.clients = $list\n" +
           kAnswer;
}

// A member as text: "" for a missing or null one; a value that is no text in its JSON form.
std::string text(const json& o, const char* key, const char* none = "") {
    // none replaces the empty default: start passes "<nil>" so that stop can tell a name that was
    // missing from one that was saved.
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return none;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Only a JSON true counts; a missing member, a number or the string "true" is false.
bool isTrue(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) + "…" : s; }

// Durations as a time limit is written in messages: "2m0s", "30s".
std::string limitText(std::chrono::milliseconds d) {
    // Cuts off fractions of a second: 90500 ms is 90 s and prints as "1m30s".
    long s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    if (s < 60) return std::to_string(s) + "s";
    return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
}

// Each operation runs one whole script through ps() and keeps no PowerShell process between calls.
// What lasts between them is whether the user's settings were put aside, the cache of client names
// and the time limit. The hooks stand between the class and the PC, so they can be replaced one by
// one.
class winAP : public apBackend {
  public:
    // Fills in each hook left empty, so the methods can call all five without checking.
    winAP(std::string dir, WinAPHooks hooks) : dir_(std::move(dir)), h_(std::move(hooks)) {
        if (!h_.run) h_.run = runPowerShell;
        if (!h_.arp) h_.arp = windowsARP;
        if (!h_.hotspotIP) h_.hotspotIP = windowsHotspotIP;
        if (!h_.sleep)
            h_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        if (!h_.now) h_.now = [] { return std::chrono::steady_clock::now(); };
    }

    bool needsPassword() const override { return true; }
    std::string device() override { return ""; }
    std::string restoreHint() override {
        return "When you switch it off, Windows Mobile Hotspot gets back the name and password it "
               "had before.";
    }

    HostWifiCaps probe() override {
        HostWifiCaps c;
        c.Method = "Windows Mobile Hotspot";
        c.CaptiveWhy =
            "On Windows, phones get the login page but can browse before logging in: Windows "
            "does not let other programs filter its hotspot traffic.";
        json a;
        // Three answers are told apart: the script did not run properly, it ran but found no
        // connection to share, or it reported a capability, of which only "Enabled" means
        // supported.
        if (std::string err = ps(probeScript(), a); !err.empty()) {
            c.Reason = err;
            return c;
        }
        if (!isTrue(a, "ok")) {
            c.Reason =
                "Windows needs a network connection to share before it can start Mobile Hotspot "
                "(Settings > Network & internet > Mobile hotspot). Connect this PC to Wi-Fi or "
                "Ethernet first.";
            return c;
        }
        std::string cap = text(a, "capability");
        if (cap == "Enabled")
            c.Supported = true;
        else if (cap == "DisabledByGroupPolicy")
            c.Reason = "Mobile Hotspot is turned off by your organisation's policy on this PC.";
        else if (cap == "DisabledByHardwareLimitation")
            c.Reason = "This PC's Wi-Fi adapter cannot run Mobile Hotspot.";
        else
            c.Reason = "Windows reports Mobile Hotspot as " + cap + ".";
        return c;
    }

    std::string start(const apConfig& cfg, std::string& ip) override {
        // Any other band gives an empty string, and the script then leaves the band alone.
        std::string band = cfg.Band == "5"     ? "FiveGigahertz"
                           : cfg.Band == "2.4" ? "TwoPointFourGigahertz"
                                               : "";
        json a;
        if (std::string err = ps(startScript(cfg.SSID, cfg.Pass, band), a); !err.empty())
            return err;
        if (!isTrue(a, "ok"))
            return "Windows needs a network connection to share before Mobile Hotspot can start";
        // Done before the result is looked at, because the script has changed the configuration
        // even when the start itself fails. Once per run is enough: on a second start without a
        // stop, the previous name in the answer would be the one this program set.
        if (!saved_) {
            std::error_code ec;
            // A file left by a run that ended while broadcasting holds the user's own
            // settings; this run's would be the simulated router's.
            // Made only where nothing stands, never through a link.
            if (!std::filesystem::exists(std::filesystem::symlink_status(savedFile(), ec)))
                writeNewFile(
                    savedFile(),
                    text(a, "prevSsid", "<nil>") + "\n" + text(a, "prevPass", "<nil>") + "\n",
                    0600);
            saved_ = true;
        }
        std::string result = text(a, "result");
        if (result == "Success") {
            // Success can arrive before the hotspot's adapter has its address, so this asks up to
            // 20 times, half a second apart, about ten seconds in all.
            for (int i = 0; i < 20; i++) {
                if (std::string got = h_.hotspotIP(); !got.empty()) {
                    ip = got;
                    return "";
                }
                h_.sleep(500ms);
            }
            // No address showed up in that time; the hotspot was still reported as started, so the
            // usual Windows address is returned instead of an error.
            ip = "192.168.137.1";
            return "";
        }
        if (result == "WiFiDeviceOff")
            return "Wi-Fi is switched off on this PC. Turn it on and try again.";
        if (result == "OperationInProgress")
            return "Windows is still switching Mobile Hotspot; it is retried in a moment.";
        if (result == "NetworkLimitedConnectivity")
            return "the connection Windows would share has no internet; Windows refuses to start "
                   "Mobile Hotspot.";
        // Any other status is passed on as Windows named it, with its message when there is one.
        std::string msg = "Windows answered " + result;
        if (std::string m = text(a, "message"); !m.empty()) msg += ": " + m;
        return msg;
    }

    // Returns "" on success. The saved file goes only after a script that answered ok, so after a
    // failed stop the user's settings are still there for the next attempt.
    std::string stop() override {
        std::string saved, why;
        std::string ssid, pass;
        bool restore = false;
        if (readPlainFile(savedFile(), saved, why, kSavedFileBound) == PlainRead::ok) {
            // Without a line break the file is not in the form start writes, and nothing is
            // restored.
            size_t a = saved.find('\n');
            if (a != std::string::npos) {
                size_t b = saved.find('\n', a + 1);
                ssid = saved.substr(0, a);
                // For "Home\nsecret12\n", a is 4 and b is 13, so the passphrase is the 8
                // characters from position 5. A missing last line break takes the rest of the
                // file.
                pass = saved.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
                restore = !ssid.empty() && ssid != "<nil>";
            }
        }
        json ans;
        if (std::string err = ps(stopScript(restore, ssid, pass), ans); !err.empty()) return err;
        // The preamble left before reaching the stop command, so neither the hotspot nor the saved
        // file has been touched.
        if (!isTrue(ans, "ok"))
            return "Windows has no network connection to share, so Mobile Hotspot was left as it "
                   "is";
        std::error_code ec;
        std::filesystem::remove(savedFile(), ec);
        // Lets the next start write down the settings afresh, since the user may change them in
        // between.
        saved_ = false;
        return "";
    }

    std::string stopAtExit() override {
        // Replaces the limit for this script and for every later one from this object.
        limit_.store(std::chrono::milliseconds(kExitStopLimit));
        return stop();
    }

    // The ARP table decides who is connected and with which address; PowerShell only supplies
    // names. Reading the table is the cheap part, so the script runs just when names may be out of
    // date.
    bool clients(std::vector<HostClient>& out, std::string&) override {
        std::map<std::string, std::string> arp = h_.arp();
        auto now = h_.now();
        // The script runs on the first call, when the names are over 60 seconds old, or when an
        // address turns up that is not in the cache.
        bool refresh = !namesEver_ || now - namesAt_ > 60s;
        for (const auto& [mac, ip] : arp)
            if (!names_.count(mac)) refresh = true;
        if (refresh) {
            // Set before the script runs, so a failing one is not repeated on each call.
            namesAt_ = now;
            namesEver_ = true;
            // emplace keeps the names already known. The empty entry marks a new device as seen,
            // so one that Windows has no name for does not trigger a refresh every time.
            for (const auto& [mac, ip] : arp) names_.emplace(mac, "");
            json a;
            // On failure the names from earlier calls stay in use and the list is still delivered.
            if (ps(clientsScript(), a).empty()) {
                auto it = a.find("clients");
                json list = it == a.end() ? json::array() : *it;
                // PowerShell can unroll a list of one into a bare object, so that is wrapped
                // again.
                if (list.is_object()) list = json::array({list});
                if (list.is_array())
                    for (const json& c : list) {
                        if (!c.is_object()) continue;
                        std::string mac = text(c, "mac");
                        // Brings the address into the form the ARP keys have, a1-b2 becoming
                        // A1:B2; otherwise the names would never match.
                        for (char& ch : mac)
                            ch = ch == '-' ? ':'
                                           : static_cast<char>(
                                                 std::toupper(static_cast<unsigned char>(ch)));
                        names_[mac] = bareHostName(text(c, "name"));
                    }
            }
        }
        out.clear();
        for (const auto& [mac, ip] : arp) {
            HostClient c;
            c.MAC = mac;
            c.IP = ip;
            if (auto n = names_.find(mac); n != names_.end()) c.Name = n->second;
            out.push_back(std::move(c));
        }
        return true;
    }

    // "Pixel-7.mshome.net." and "Pixel-7." both give "Pixel-7".
    static std::string bareHostName(std::string n) {
        // The closing dot has to go first, or the suffix would not be at the end. The last test
        // removes a dot that stood before the suffix or was doubled.
        if (!n.empty() && n.back() == '.') n.pop_back();
        if (n.size() >= kSharingSuffix.size() &&
            n.compare(n.size() - kSharingSuffix.size(), kSharingSuffix.size(), kSharingSuffix) == 0)
            n.resize(n.size() - kSharingSuffix.size());
        if (!n.empty() && n.back() == '.') n.pop_back();
        return n;
    }

  private:
    // start and stop both take the path from here, so they always mean the same file.
    std::string savedFile() const {
        return (std::filesystem::path(dir_) / "pc-hotspot-before.txt").string();
    }

    // The error text, or "" with the answer in out.
    std::string ps(const std::string& script, json& out) {
        PSRun run = h_.run(script, limit_.load());
        std::string err;
        // Checked before the output, so that what a stopped script had printed so far is not taken
        // for an answer.
        if (run.timedOut) return "PowerShell failed: no answer after " + limitText(limit_.load());
        if (!psAnswer(run, out, err)) return err;
        return "";
    }

    std::string dir_;
    WinAPHooks h_;
    // Atomic because stopAtExit may lower or raise it while another thread is in ps().
    std::atomic<std::chrono::milliseconds> limit_{std::chrono::milliseconds(kPowerShellLimit)};
    bool saved_ = false;
    // Names by MAC address, upper case with colons, the same form parseWindowsARP uses.
    std::map<std::string, std::string> names_;
    std::chrono::steady_clock::time_point namesAt_{};
    // Needed beside namesAt_, whose default is the clock's zero point: a steady clock may start
    // near it, and the first call would then look like a fresh cache.
    bool namesEver_ = false;
};

}  // namespace

// Base64 contains no quotes, dollar signs or line breaks, so no text can end the PowerShell string
// or be expanded in it; V from the preamble decodes it. "hi" becomes (V 'aGk=').
std::string psValue(std::string_view text) { return "(V '" + base64Encode(text) + "')"; }

// A valid JSON object counts as the answer even when the run also reports a failure or an exit
// code; out is left alone otherwise.
bool psAnswer(const PSRun& run, json& out, std::string& err) {
    std::string all = trimSpace(run.output);
    std::string answer = all;
    // Walks back line by line to the last one that starts with a brace, so warnings printed ahead
    // of the answer are skipped. With no such line after the first, the whole output is tried.
    for (size_t at = all.size(); at > 0;) {
        size_t nl = all.rfind('\n', at - 1);
        if (nl == std::string::npos) break;
        if (nl + 1 < all.size() && all[nl + 1] == '{') {
            answer = all.substr(nl + 1);
            break;
        }
        at = nl;
    }
    // The false turns exceptions off: bad JSON gives a discarded value, which is tested next.
    json v = json::parse(answer, nullptr, false);
    if (!v.is_discarded() && v.is_object()) {
        out = std::move(v);
        return true;
    }
    // A failure to run the program explains more than its output, so it comes first; the output is
    // cut to keep the message readable.
    std::string cause = !run.failure.empty()
                            ? run.failure
                            : "unexpected answer from PowerShell: " + cut(answer, 200);
    err = "PowerShell failed: " + cause;
    if (!answer.empty()) err += " " + cut(answer, 300);
    return false;
}

std::map<std::string, std::string> parseWindowsARP(std::string_view text) {
    // Takes only rows marked dynamic, which leaves out the fixed broadcast and multicast entries.
    // Compiled once, on the first call.
    static const RE2 line(
        R"((?m)^\s*(\d+\.\d+\.\d+\.\d+)\s+([0-9a-fA-F]{2}(?:-[0-9a-fA-F]{2}){5})\s+dynamic)");
    std::map<std::string, std::string> out;
    re2::StringPiece in(text.data(), text.size());
    std::string ip, mac;
    // Each match moves the view past itself, so the loop ends when no row is left.
    while (RE2::FindAndConsume(&in, line, &ip, &mac)) {
        // The table covers every adapter; only the hotspot's own range holds its clients.
        if (ip.rfind("192.168.137.", 0) != 0) continue;
        for (char& c : mac)
            c = c == '-' ? ':' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // A MAC address listed twice keeps the address of its last row.
        out[mac] = ip;
    }
    return out;
}

// Recognises the hotspot's adapter by its address range alone. An empty result means it has no
// address yet, which is what start waits on.
std::string windowsHotspotIP() {
    for (const HostAddr4& a : allHostIPv4())
        if (std::string ip = fmtIPv4(a.ip); ip.rfind("192.168.137.", 0) == 0) return ip;
    return "";
}

std::unique_ptr<apBackend> newWinAP(const std::string& dir, WinAPHooks hooks) {
    return std::make_unique<winAP>(dir, std::move(hooks));
}

}  // namespace nelvar
