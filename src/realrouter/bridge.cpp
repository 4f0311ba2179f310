/*
 * Reaches a real router over its API or over SSH, and gathers what a probe reports about it as
 * JSON. connectRouter tries the API first where the options allow it and falls back to SSH on a
 * network failure; errors pass through NetError into a readable text, mostly with a diagnosis
 * attached. probeRouter builds on that connection, reads the router's data through whichever
 * client was opened, matches the model and then tries FTP separately. In both, an empty optional
 * means success.
 */
#include "realrouter/bridge.h"

#include "core/models.h"
#include "proto/api_client.h"
#include "proto/ftp_client.h"
#include "proto/known_routers.h"
#include "realrouter/diagnose.h"
#include "realrouter/ssh_client.h"

namespace nelvar {

// A host with a colon is an IPv6 address and needs brackets to keep the port apart: "fe80::1" and
// 22 give "[fe80::1]:22". The host must come without brackets.
std::string joinHostPort(const std::string& host, long long port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

// A negative API port is kept as given: it fails to connect, which the user then sees.
std::string RealOpts::apiAddr() const {
    // Port 0 selects the default, 8729 with TLS and 8728 without.
    return joinHostPort(Host, APIPort != 0 ? APIPort : TLS ? 8729 : 8728);
}
// Unlike the API port, a negative port here falls back to the default, as 0 does.
std::string RealOpts::ftpAddr() const { return joinHostPort(Host, FTPPort > 0 ? FTPPort : 21); }
std::string RealOpts::sshAddr() const { return joinHostPort(Host, SSHPort > 0 ? SSHPort : 22); }

Connection::Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection::~Connection() = default;

// A trap is the router's own answer and goes before the error text. The distinction matters to
// connectRouter, which tries SSH only after a network error.
NetError apiError(const APIResult& r) {
    if (r.trap) return NetError::trap(r.trap->Msg);
    return NetError::text(r.error);
}

RealError failWith(const RealOpts& o, const std::string& msg, const NetError& err) {
    // This PC refused the router, not the other way round: a diagnosis would word it as the
    // router's answer. The message already says what to do.
    if (isKeyChange(err.Msg)) return RealError{msg, nullptr};
    // A network error is handed on as an empty one, while an answer from the router goes to the
    // diagnosis as it is.
    NetError handed = isNetErr(err) ? NetError{} : err;
    return RealError{msg, std::make_shared<Diagnosis>(diagnoseRouter(handed, o))};
}

// On success one client in out is set, provided that out came in empty; callers test out.api to
// learn which.
std::optional<RealError> connectRouter(const RealOpts& o, const Progress& progress,
                                       Connection& out) {
    std::string apiText;
    if (o.useAPI()) {
        APIResult failure;
        out.api = dialAPI(o.apiAddr(), o.User, o.Password, o.TLS, &failure);
        if (out.api) return std::nullopt;
        NetError err = apiError(failure);
        apiText = friendlyNetErr("API", o.apiAddr(), err);
        // A router that answered and refused, say for a wrong password, is not tried over SSH: the
        // fallback is for network errors, and not when the API alone was chosen.
        if (o.Method == "api" || !isNetErr(err)) return failWith(o, apiText, err);
        progress(apiText + ". Trying SSH instead.");
    }
    NetError err;
    out.ssh = sshDial(o.sshAddr(), o.User, o.Password, err);
    if (out.ssh) return std::nullopt;
    std::string sshText = friendlyNetErr("SSH", o.sshAddr(), err);
    // When both ways failed the text names both, but the diagnosis rests on the SSH error.
    return failWith(o, apiText.empty() ? sshText : apiText + ". " + sshText, err);
}

// The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and count as
// control characters, so UTF-8 text would be reported.
bool hasControl(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Strips double quotes from both ends before comparing, so "hotspot" with and without quotes
// counts once. The order of first appearance is kept, and strings that are empty or hold only
// quotes are dropped.
std::vector<std::string> uniqStrings(const std::vector<std::string>& in) {
    std::vector<std::string> out;
    for (std::string s : in) {
        size_t a = s.find_first_not_of('"');
        if (a == std::string::npos) continue;
        s = s.substr(a, s.find_last_not_of('"') - a + 1);
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
    return out;
}

namespace {

// The first non-empty of html-directory-override and html-directory of every profile.
std::vector<std::string> profileDirs(APIClient& api) {
    std::vector<std::string> dirs;
    APIResult r = api.Exec("/ip/hotspot/profile/print");
    // A failed query gives an empty list, so the probe goes on without folders.
    if (!r.ok()) return dirs;
    for (const Item& row : r.rows) {
        std::string d = row.get("html-directory-override");
        if (d.empty()) d = row.get("html-directory");
        if (!d.empty()) dirs.push_back(d);
    }
    return dirs;
}

}  // namespace

// On failure result is left as it was, though notes may have gained the line about the change to
// SSH.
std::optional<RealError> probeRouter(RealOpts o, nlohmann::json& result,
                                     std::vector<std::string>& notes) {
    Connection c;
    if (auto e = connectRouter(
            o, [&](const std::string& l) { notes.push_back(l); }, c))
        return e;
    nlohmann::json res = nlohmann::json::object();
    std::vector<std::string> dirs;
    if (c.api) {
        res["via"] = "API";
        APIClient& api = *c.api;
        // Each query stands alone: if it fails or returns no row, its keys are missing from the
        // result and the probe continues.
        if (APIResult r = api.Exec("/system/resource/print"); r.ok() && !r.rows.empty()) {
            res["board"] = r.rows[0].get("board-name");
            res["version"] = r.rows[0].get("version");
            res["uptime"] = r.rows[0].get("uptime");
        }
        if (APIResult r = api.Exec("/system/identity/print"); r.ok() && !r.rows.empty())
            res["identity"] = r.rows[0].get("name");
        if (APIResult r = api.Exec("/system/routerboard/print"); r.ok() && !r.rows.empty())
            if (std::string m = r.rows[0].get("model"); !m.empty()) res["model"] = m;
        dirs = profileDirs(api);
        api.Close();
    } else {
        res["via"] = "SSH";
        for (const auto& [k, v] : c.ssh->sysInfo()) res[k] = v;
        dirs = c.ssh->hotspotDirs();
        c.ssh->Close();
    }
    // Reads a key that may be missing as "", because the queries above fill in only what they got.
    auto text = [&](const char* k) {
        return res.contains(k) ? res[k].get<std::string>() : std::string();
    };
    const Model* m = nullptr;
    if (std::string first = res.contains("model") ? text("model") : text("board"); !first.empty())
        m = matchModel(first);
    // Second try with the board name, for a router whose model was given but not recognised.
    // Without a match the two match keys stay out of the result.
    if (!m && !text("board").empty()) m = matchModel(text("board"));
    if (m) {
        res["matchKey"] = m->Key;
        res["matchBoard"] = m->Board;
    }
    res["hotspotDirs"] = uniqStrings(dirs);
    if (o.Method == "ssh") {
        // The user chose SSH to keep the password off the wire; FTP would send it in clear.
        res["ftp"] = false;
        res["ftpError"] = "SSH only was chosen";
    } else {
        std::string ferr;
        // FTP decides two fields of the result, not whether the probe succeeds. The connection is
        // closed at once, as it only tests the login.
        auto f = ftpDial(o.ftpAddr(), o.User, o.Password, ferr);
        if (f) {
            f->Close();
            res["ftp"] = true;
        } else {
            NetError e = NetError::text(ferr);
            res["ftp"] = false;
            res["ftpError"] = isNetErr(e) ? friendlyNetErr("FTP", o.ftpAddr(), e)
                                          : "FTP answered but refused the login: " + ferr;
        }
    }
    // Without notes the field is JSON null, not an empty array.
    res["notes"] = notes.empty() ? nlohmann::json(nullptr) : nlohmann::json(notes);
    // Handed over in one step at the end, so the caller does not see a half-filled result.
    result = std::move(res);
    return std::nullopt;
}

}  // namespace nelvar
