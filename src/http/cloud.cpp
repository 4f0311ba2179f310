// The cloud-link view's calls under "/gui/": "script/run" runs a pasted script on this router,
// "cloud" reports the cloud agent, the WireGuard tunnels, recent fetch calls and the logins
// that came through a tunnel.
#include <fmt/format.h>
#include <re2/re2.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/values.h"
#include "http/jsonbody.h"
#include "http/web.h"
#include "script/ros_addr.h"

namespace nelvar {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Answers the cloud-link view: cloudAPI finds the session, then either runs a pasted script
// through runScript or returns what cloudStatus gathers. cloudStatus builds its four parts from
// the router's tables and its fetch log, and the caller must hold r.mu for it. The tunnels are
// read before the logins, because tunnelList also fills the list of networks that tunnelLogins
// matches source addresses against. Scripts run without that lock being taken here, and their
// output is collected in full before the reply goes out.
constexpr size_t cloudBodyLimit = 8u << 20;
constexpr size_t callsShown = 15;
constexpr size_t loginsShown = 6;
constexpr std::string_view agentName = "vandro-link";
constexpr std::string_view pollSuffix = "/api/agent/v1/poll";

bool endsWith(std::string_view s, std::string_view suffix) {
    // The size test comes first: with a shorter s the unsigned subtraction would wrap and substr
    // would throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<ItemP> rowsOf(Router& r, const char* path) {
    // A path with no menu gives an empty list, so callers can loop over the result without a
    // check.
    const Menu* m = menuAt(path);
    return m ? r.itemsOf(*m) : std::vector<ItemP>{};
}

ItemP named(const std::vector<ItemP>& rows, std::string_view name) {
    for (const ItemP& it : rows)
        if (it->get("name") == name) return it;
    return nullptr;
}

// A list that holds nothing goes out as null, which the window reads as empty.
ojson listOrNull(ojson list) { return list.empty() ? ojson(nullptr) : std::move(list); }

std::string endpointText(const Item& peer) {
    std::string addr = peer.get("endpoint-address"), port = peer.get("endpoint-port");
    // Port "0" counts as no port, and the address then stands alone.
    if (addr.empty() || port.empty() || port == "0") return addr;
    // An IPv6 address needs brackets so that its colons are not taken for the port's: "::1" with
    // port "500" becomes "[::1]:500".
    if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
    return addr + ":" + port;
}

ojson linkStatus(Router& r, Clock::time_point now) {
    // "installed" is the one member that is always there; the others appear only when their
    // script, scheduler entry or poll is found.
    ojson link{{"installed", false}};
    if (ItemP agent = named(rowsOf(r, "/system/script"), agentName)) {
        link["installed"] = true;
        // The pattern captures what stands between the opening quote and "/api/agent/v1" in the
        // script's source. Being static, it is compiled once, on first use.
        static const RE2 serverRE(":local url \"([^\"]+)/api/agent/v1\"");
        std::string server;
        if (RE2::PartialMatch(agent->get("source"), serverRE, &server)) link["server"] = server;
        link["runs"] = agent->get("run-count");
        link["lastStarted"] = agent->get("last-started");
    }
    if (ItemP sched = named(rowsOf(r, "/system/scheduler"), agentName)) {
        link["interval"] = sched->get("interval");
        link["enabled"] = sched->get("disabled") != "true";
    }
    // Walks the log from its back and stops at the first poll, so only the latest logged one is
    // reported.
    for (auto it = r.fetchLog.rbegin(); it != r.fetchLog.rend(); ++it) {
        if (!endsWith(it->URL, pollSuffix)) continue;
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->At).count();
        // An entry stamped later than now, as after the clock was set back, would give a negative
        // age; it shows as 0.
        link["lastPoll"] = age < 0 ? 0 : age;
        link["lastOK"] = it->OK;
        link["lastMsg"] = it->Msg;
        break;
    }
    return link;
}

ojson fetchCalls(Router& r) {
    ojson calls = ojson::array();
    // Taken from the back of the log, so the last logged call comes first and older ones beyond
    // callsShown are left out.
    for (auto it = r.fetchLog.rbegin(); it != r.fetchLog.rend() && calls.size() < callsShown; ++it)
        calls.push_back(ojson{{"at", fmtRFC3339Frac(it->At)},
                              {"method", it->Method},
                              {"url", it->URL},
                              {"ok", it->OK},
                              {"msg", it->Msg},
                              {"ms", it->Ms},
                              {"job", it->Job}});
    return calls;
}

// Besides returning the tunnels, appends the network of each tunnel address to nets, which
// tunnelLogins needs.
ojson tunnelList(Router& r, std::vector<IPNet>& nets) {
    std::vector<ItemP> addrs = rowsOf(r, "/ip/address");
    std::vector<ItemP> peers = rowsOf(r, "/interface/wireguard/peers");
    ojson tunnels = ojson::array();
    for (const ItemP& wg : rowsOf(r, "/interface/wireguard")) {
        const std::string& name = wg->get("name");
        ojson list = ojson::array();
        for (const ItemP& a : addrs) {
            if (a->get("interface") != name) continue;
            const std::string& text = a->get("address");
            list.push_back(text);
            CIDR c;
            // An address without a slash is still listed above, but adds no network, so no login
            // is matched through it.
            if (text.find('/') != std::string::npos && !parseCIDRish(text, c))
                nets.push_back(c.net);
        }
        ojson ps = ojson::array();
        for (const ItemP& p : peers) {
            if (p->get("interface") != name) continue;
            ps.push_back(ojson{{"endpoint", endpointText(*p)},
                               {"allowed", p->get("allowed-address")},
                               {"lastHandshake", p->get("last-handshake")},
                               {"rx", p->get("rx")},
                               {"tx", p->get("tx")},
                               {"comment", p->get("comment")},
                               {"disabled", p->get("disabled") == "true"}});
        }
        // Addresses and peers are moved into the record, so neither list may be used after this. A
        // tunnel with none of them carries null there.
        tunnels.push_back(ojson{{"name", name},
                                {"running", wg->get("running") == "true"},
                                {"disabled", wg->get("disabled") == "true"},
                                {"publicKey", wg->get("public-key")},
                                {"comment", wg->get("comment")},
                                {"addresses", listOrNull(std::move(list))},
                                {"peers", listOrNull(std::move(ps))}});
    }
    return tunnels;
}

// Splits at runs of white space; blanks at either end or in a row give no empty words.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
        size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) i++;
        // After trailing blanks the word has no length and is dropped here.
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

ojson tunnelLogins(Router& r, const std::vector<IPNet>& nets) {
    std::vector<std::string> lines;
    // Without tunnel networks no login can match, so the log is not read at all.
    if (!nets.empty()) {
        for (const ItemP& row : rowsOf(r, "/log")) {
            const std::string& msg = row->get("message");
            // A cheap test that spares splitting the many messages that are no logins.
            if (msg.find("logged in from") == std::string::npos) continue;
            std::vector<std::string> w = words(msg);
            // Written as i + 1 < size so that w[i + 1] exists and an empty list does not wrap.
            for (size_t i = 0; i + 1 < w.size(); i++) {
                IPAddr a;
                // Only a "from" followed by an IP address counts, so a user named "from" does no
                // harm: in "user from logged in from ::1" the first one is followed by "logged"
                // and is passed over.
                if (w[i] != "from" || !parseIP(w[i + 1], a)) continue;
                for (const IPNet& n : nets) {
                    if (!n.contains(a)) continue;
                    // The two spaces are the mark messageOf cuts at below; change both together.
                    lines.push_back(row->get("time") + "  " + msg);
                    // One matching network is enough; going on would list the login again for each
                    // overlapping network.
                    break;
                }
            }
        }
    }
    // A run of the same message (a tool logging in every few seconds) is one line.
    std::vector<std::string> collapsed;
    // Cuts at the first double space, so the time must not hold one, while the message may. Every
    // line was joined with one above, so find always succeeds.
    auto messageOf = [](const std::string& line) { return line.substr(line.find("  ") + 2); };
    for (size_t i = 0; i < lines.size();) {
        size_t j = i + 1;
        while (j < lines.size() && messageOf(lines[j]) == messageOf(lines[i])) j++;
        // The last line of the run stands for it, so the time shown is the latest. Three equal
        // messages in a row give the third line with "(×3, last at this time)" added.
        std::string line = lines[j - 1];
        if (j - i > 1) line += fmt::format("  (×{}, last at this time)", j - i);
        collapsed.push_back(std::move(line));
        // Goes on after the run; j is at least i + 1, so the loop always advances.
        i = j;
    }
    ojson out = ojson::array();
    size_t from = collapsed.size() > loginsShown ? collapsed.size() - loginsShown : 0;
    for (size_t i = from; i < collapsed.size(); i++) out.push_back(collapsed[i]);
    return out;
}

// Windows line ends in the output would show doubled in the browser.
std::string unixLines(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        // Only a return right before a newline is dropped; a lone one stays, and "\r\r\n" becomes
        // "\r\n".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

void runScript(Web& web, const guiSession& s, const std::string& text, Response& w) {
    std::string output;
    // A steady clock, so a script that sets the time does not distort the measured duration.
    auto start = std::chrono::steady_clock::now();
    // The job runs as the session's user, so each command is held to that user's rights as
    // in a terminal: a read-only login cannot change the router through a pasted script. It
    // ends with the session, as whatever else the session has under way does.
    Err err = web.r.runJob(
        text, s.who(), "", [&](std::string_view part) { output += part; }, 0, "", s.ended);
    // The session may have ended while the script ran; its output is then discarded and the caller
    // is told that the session is over.
    if (s.ended->closed()) {
        expired(w);
        return;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    ojson reply{{"output", unixLines(std::move(output))}, {"ms", ms}};
    // An error is added beside the output, so what the script printed before failing is still
    // shown.
    if (err) reply["error"] = err->Msg;
    jsonOut(w, 200, reply);
}

}  // namespace

ojson cloudStatus(Router& r, Clock::time_point now) {
    std::vector<IPNet> nets;
    ojson link = linkStatus(r, now);
    ojson tunnels = tunnelList(r, nets);
    ojson calls = fetchCalls(r);
    ojson logins = tunnelLogins(r, nets);
    return ojson{{"link", std::move(link)},
                 {"tunnels", listOrNull(std::move(tunnels))},
                 {"calls", listOrNull(std::move(calls))},
                 {"logins", listOrNull(std::move(logins))}};
}

void Web::cloudAPI(Request& req, Response& w, const std::string& sub) {
    std::string token = req.query("t");
    std::string text;
    bool tooLarge = false;
    if (req.method == "POST") {
        // The body has to be read before the session is known, since the token may be inside it.
        Request::BodyStatus st = req.body(cloudBodyLimit, text);
        tooLarge = st == Request::BodyStatus::tooLarge;
        // A non-empty token in the body wins over the one in the query. When the body was too
        // large or could not be read, the query's token stays in force.
        if (std::string t; st == Request::BodyStatus::ok && bodyText(text, "t", t) && !t.empty())
            token = t;
    }
    guiSessionP s = session(token);
    // Only local sessions get through; the refusal goes out with status 200 and an "error" member.
    if (!s || !s->local) {
        jsonOut(w, 200, ojson{{"error", "not available"}});
        return;
    }
    // Taken apart only for a logged-in console.
    json body = text.empty() ? json() : parseBody(text);
    if (sub == "script/run") {
        // Reported only after the session check, so a caller without a session gets the same
        // answer whatever the body's size.
        if (tooLarge) {
            jsonOut(w, 200, ojson{{"error", "the script is too large"}});
            return;
        }
        // This text hides the raw body of the same name. A missing or non-string member runs as an
        // empty script.
        const json* text = jsonMember(body, "text");
        runScript(*this, *s, text && text->is_string() ? text->get<std::string>() : "", w);
        return;
    }
    ojson status;
    {
        // The lock covers only the gathering; it is released before the reply is written, so a
        // slow client does not hold up the router.
        std::lock_guard<std::mutex> l(r.mu);
        status = cloudStatus(r, Clock::now());
    }
    jsonOut(w, 200, status);
}

}  // namespace nelvar
