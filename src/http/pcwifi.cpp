// The console's PC Wi-Fi window: the controller's state, the choices stored in /sim/settings,
// the radios to choose from, the portal address and the join code.
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/access.h"
#include "core/platform.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/values.h"
#include "hostwifi/hostwifi.h"
#include "hostwifi/qr.h"
#include "http/jsonbody.h"
#include "http/web.h"

namespace nelvar {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr size_t kBodyLimit = 64 << 10;

// A path without a menu gives an empty list, so the loops in radioList simply do nothing for it.
std::vector<ItemP> rowsOf(Router& r, const std::string& path) {
    const Menu* m = menuAt(path);
    return m ? r.itemsOf(*m) : std::vector<ItemP>{};
}

// The caller holds the router lock.
ojson radioList(Router& r) {
    ojson out = ojson::array();
    std::vector<ItemP> profiles = rowsOf(r, "/interface/wireless/security-profiles");
    for (const ItemP& it : rowsOf(r, "/interface/wireless")) {
        // A radio counts as open until a matching profile proves otherwise, so one whose profile
        // is not found stays open. Mode "dynamic-keys" with a WPA2 key gives false; the same mode
        // with an empty key, or another mode, gives true.
        bool open = true;
        for (const ItemP& p : profiles)
            if (p->get("name") == it->get("security-profile")) {
                open =
                    !(p->get("mode") == "dynamic-keys" && !p->get("wpa2-pre-shared-key").empty());
                break;
            }
        out.push_back({{"name", it->get("name")},
                       {"ssid", it->get("ssid")},
                       {"band", it->get("band")},
                       {"open", open},
                       {"disabled", it->B("disabled")}});
    }
    // Rows of this menu carry the passphrase themselves, so no profile is looked up.
    for (const ItemP& it : rowsOf(r, "/interface/wifi"))
        out.push_back({{"name", it->get("name")},
                       {"ssid", it->get("configuration.ssid")},
                       {"band", it->get("channel.band")},
                       {"open", it->get("security.passphrase").empty()},
                       {"disabled", it->B("disabled")}});
    // With no radio at all the answer holds null, not an empty array.
    return out.empty() ? ojson(nullptr) : out;
}

// The JSON type must match exactly: for "on", the string "true" or the number 1 counts as absent
// and leaves the setting alone.
const json* field(const json& body, std::string_view name, json::value_t kind) {
    const json* v = jsonMember(body, name);
    return v && v->type() == kind ? v : nullptr;
}

}  // namespace

// Settings are read and changed under the router lock, while the controller is called after its
// release. Refusals for session or rights come as status 200 with an "error" member; only an
// unreadable body gives 400.
void Web::pcWifiAPI(Request& req, Response& w) {
    using namespace std::chrono_literals;
    bool post = req.method == "POST";
    std::string token = req.query("t");
    std::string text;
    if (post) {
        if (req.body(kBodyLimit, text) != Request::BodyStatus::ok) {
            jsonOut(w, 400, ojson{{"error", "bad request"}});
            return;
        }
        // A token in the body wins over the one in the query; an empty one does not replace it.
        if (std::string t; bodyText(text, "t", t) && !t.empty()) token = t;
    }
    guiSessionP s = session(token);
    std::shared_ptr<HostWifi> hw;
    {
        // The copied pointer keeps the controller alive for this request after the lock is
        // released.
        std::lock_guard<std::mutex> l(r.mu);
        hw = r.hw;
    }
    if (!s || !s->local || !hw) {
        jsonOut(w, 200, ojson{{"error", "not available"}});
        return;
    }
    // Taken apart only for a logged-in console.
    json body = post ? parseBody(text) : json::object();
    // A body that is no JSON object acts as an empty one: no setting changes, but a POST still
    // goes through the rights check and the step below.
    if (body.is_discarded() || !body.is_object()) body = json::object();
    Ctx ctx = Ctx::as(s->who(), "winbox", s->addr);

    ojson want, radios;
    bool sensitive;
    {
        std::lock_guard<std::mutex> l(r.mu);
        if (post) {
            // This comes before the first put, so a refused request changes nothing.
            if (Err e = checkRights(r, ctx, rightWrite)) {
                jsonOut(w, 200, ojson{{"error", e->Msg}});
                return;
            }
        }
        // checkRights returns an error on refusal, so the negation means the right is held.
        sensitive = !checkRights(r, ctx, rightSensitive);
        ItemP set = r.single("/sim/settings");
        if (post) {
            if (const json* v = field(body, "on", json::value_t::boolean))
                set->put("pc-wifi", v->get<bool>() ? "true" : "false");
            if (const json* v = field(body, "radio", json::value_t::string)) {
                std::string name = v->get<std::string>();
                set->put("pc-wifi-interface", name.empty() ? "auto" : name);
            }
            if (const json* v = field(body, "captive", json::value_t::boolean))
                set->put("pc-wifi-captive", v->get<bool>() ? "true" : "false");
            if (const json* v = field(body, "password", json::value_t::string)) {
                std::string p = trimSpace(v->get<std::string>());
                // An empty password is stored too; a length outside 8 to 63 after trimming is
                // dropped without an error. Seven letters between spaces leave the old password,
                // which "want" then shows.
                if (p.empty() || (p.size() >= 8 && p.size() <= 63)) set->put("pc-wifi-password", p);
            }
            r.markDirty();
        }
        radios = radioList(r);
        // Read after the puts, so the answer carries the values just stored.
        want = {{"on", set->B("pc-wifi")},
                {"radio", set->get("pc-wifi-interface")},
                {"captive", set->B("pc-wifi-captive")},
                {"password", sensitive ? set->get("pc-wifi-password") : ""}};
    }

    // A GET has an empty body here, so only a POST can ask for this.
    if (const json* v = field(body, "refresh", json::value_t::boolean); v && v->get<bool>())
        hw->Caps(true);
    if (post) {
        // The answer should already show where the switch led ("starting", "stopping");
        // the step goes on alone when it takes longer.
        r.spawn([hw] {
            try {
                hw->step();
            } catch (const std::exception&) {
            }
        });
        std::this_thread::sleep_for(300ms);
    }

    ojson out = hw->Snapshot();
    // The password is copied before it is blanked below, because the QR condition must know
    // whether the network has one.
    std::string pcIP = out.value("pcIp", ""), ssid = out.value("ssid", ""),
                pass = out.value("pass", "");
    if (!sensitive) out["pass"] = "";
    out["want"] = want;
    out["radios"] = radios;
    if (!pcIP.empty()) {
        int port = r.portalPort();
        // Port 8080 appears as ":8080"; port 80 is left out.
        out["portal"] =
            "http://" + pcIP + (port != 80 ? ":" + std::to_string(port) : "") + "/login";
    }
    // The code is built from the password, so a session without the sensitive right gets it only
    // for a network without one.
    if (!ssid.empty() && (sensitive || pass.empty())) out["wifiQR"] = wifiQR(ssid, pass);
    // The command is only returned as text, not run here; the quotes keep a program path with
    // spaces in one piece.
    if (std::string exe = exePath(); !exe.empty())
        out["firewallCmd"] =
            "netsh advfirewall firewall add rule name=\"Nelvar\" dir=in action=allow program=\"" +
            exe + "\" enable=yes profile=any remoteip=localsubnet";
    jsonOut(w, 200, out);
}

}  // namespace nelvar
