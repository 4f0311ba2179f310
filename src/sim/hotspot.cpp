// Hotspot sessions: the login with its checks in the router's order, the logout with every
// row the login made, and the time and byte limits counted once a second.
#include <limits>

#include "core/password.h"
#include "core/router.h"
#include "core/values.h"
#include "sim/rows.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

// Opens hotspot sessions, closes them and ends those that reach a limit. hotspotLoginAuth checks a
// user taken from the local table or from a RADIUS reply, then adds the active row and what hangs
// on it: a queue and an address-list entry tagged with the session id in _hs, and for RADIUS users
// an entry in radSess under that id. hotspotLogout finds these again by the id, and checkLimits
// calls it when time or bytes run out. The on-login and on-logout scripts are only queued on
// pending here.
constexpr int64_t kSecond = 1000000000;

// Whole seconds, with any fraction cut off: 1.9 s gives 1. Unreadable text gives 0, which the
// limit checks take as no limit.
int64_t seconds(const std::string& text) {
    int64_t ns = 0;
    if (!parseDur(text, ns)) return 0;
    return ns / kSecond;
}

// Unreadable text counts as 0: no limit when it is a limit, nothing used when it is a counter.
int64_t number(const std::string& text) {
    int64_t v = 0;
    return parseInt(text, v) ? v : 0;
}

// The profile's shared-users: "unlimited" is 2^30, anything unreadable 1.
int64_t sharedUsers(const ItemP& profile) {
    if (!profile) return 1;
    const std::string& text = profile->get("shared-users");
    if (text == "unlimited") return int64_t{1} << 30;
    int64_t n = 0;
    // The digit test also turns a sign or a space into 1. A plain "0" passes and is returned as 0,
    // which refuses every new login, since even no sessions at all is then enough to reach the
    // limit.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        !parseInt(text, n))
        return 1;
    return n;
}

std::string durText(int64_t secs) { return fmtDur(secs * kSecond); }

// "<hotspot-alice>", or with "-2", "-3" ... when another session of the user holds it: the
// queue's name is its key, and a second device must not go without its cap.
std::string queueName(Router& r, const std::string& user) {
    // The closing bracket is left off so that the number lands inside it, as in
    // "<hotspot-alice-2>".
    const std::string base = "<hotspot-" + user;
    std::string name = base + ">";
    for (int n = 2; r.byName("/queue/simple", name); n++)
        name = base + "-" + std::to_string(n) + ">";
    return name;
}

}  // namespace

// Returns the session and no error, or a null session and the trap to show. With trusted set, the
// password and the RADIUS request are skipped, but the disabled flag, the server, MAC and address
// bindings, the limits and shared-users still apply. The client must already be "connected". A
// RADIUS request releases the lock midway, so whatever was looked up before it has to be looked up
// again.
hsLogin Sim::hotspotLoginAuth(const ItemP& clientIn, const std::string& user,
                              const std::string& password, const std::string& method, bool trusted,
                              const std::string& chap) {
    Router& R = *r;
    ItemP client = clientIn;
    if (client->get("status") != "connected") return {nullptr, trap("client is not connected")};
    const std::string iface = client->get("interface");
    ItemP server = hotspotFor(iface);
    if (!server) return {nullptr, trap("no hotspot server on %s", iface.c_str())};
    auto existing = [&]() -> ItemP {
        for (const ItemP& s : simrows::list(R, "/ip/hotspot/active"))
            if (equalFoldASCII(s->get("mac-address"), client->get("mac-address"))) return s;
        return nullptr;
    };
    // A device that already has a session gets that one back, whatever user or password it sent
    // this time; there is one session per MAC address, compared without regard to case.
    if (ItemP s = existing()) return {s, std::nullopt};

    ItemP serverProfile = R.byName("/ip/hotspot/profile", server->get("profile"));
    const Item noProfile;
    const Item& sprof = serverProfile ? *serverProfile : noProfile;
    ItemP local = R.byName("/ip/hotspot/user", user);

    // A user the router does not know, on a server whose profile uses RADIUS, is asked of the
    // RADIUS servers before the checks below, which then apply to the user the reply describes.
    bool viaRadius = false;
    radReply reply;
    Item radiusUser;
    // A local row of that name always wins: RADIUS is not asked even if the password then turns
    // out wrong.
    if (!local && !trusted && sprof.B("use-radius")) {
        // Copied before the request, because the row may change while it runs. The id finds the
        // client again, and the address is compared so that the reply does not open a session for
        // a different address.
        const std::string id = client->get(".id");
        const std::string sentAddress = client->get("address");
        if (Err e = hotspotRadiusAuth(*client, *server, sprof, user, password, chap, reply))
            return {nullptr, e};
        // The lock was released: the client, its server and its sessions may have changed.
        client = simrows::byID(R, "/sim/client", id);
        if (R.state != "running" || !client || client->get("status") != "connected" ||
            client->get("address") != sentAddress)
            return {nullptr, trap("client is not connected")};
        server = hotspotFor(client->get("interface"));
        if (!server)
            return {nullptr, trap("no hotspot server on %s", client->get("interface").c_str())};
        // Another login for this device may have finished during the request; without this second
        // look it would get two sessions.
        if (ItemP s = existing()) return {s, std::nullopt};
        serverProfile = R.byName("/ip/hotspot/profile", server->get("profile"));
        viaRadius = true;
        radiusUser["name"] = user;
        radiusUser["profile"] = reply.group.empty() ? "default" : reply.group;
        if (reply.totalLimit > 0)
            radiusUser["limit-bytes-total"] = std::to_string(reply.totalLimit);
    }
    // Use sp from here on, not sprof: sprof refers to the profile read before the request, and
    // serverProfile may have been replaced since.
    const Item& sp = serverProfile ? *serverProfile : noProfile;
    const Item* u = viaRadius ? &radiusUser : local.get();
    const std::string address = client->get("address");
    const std::string mac = client->get("mac-address");
    // Refusals made through here are logged with user and address. The server, MAC and address
    // mismatches below return their trap directly and leave no log line.
    auto refuse = [&](const char* logged, Trap t) -> hsLogin {
        if (logged) R.log("hotspot,info,debug", "%s (%s): login failed: %s", user, address, logged);
        return {nullptr, std::move(t)};
    };

    // Rows marked _default can't log in, not even on a trusted login. The password is compared
    // only for local users, since RADIUS has already judged its own.
    if (!u || u->B("_default") ||
        (!trusted && !viaRadius && !samePassword(password, u->get("password"))))
        return refuse("invalid username or password", trap("invalid username or password"));
    const std::string& onServer = u->get("server");
    if (!onServer.empty() && onServer != "all" && onServer != server->get("name"))
        return {nullptr, trap("invalid username or password")};
    if (u->B("disabled")) return refuse("user disabled", trap("user %s is disabled", user.c_str()));
    if (!u->get("mac-address").empty() && !equalFoldASCII(u->get("mac-address"), mac))
        return {nullptr, trap("your MAC address is not allowed for this user")};
    if (!u->get("address").empty() && u->get("address") != address)
        return {nullptr, trap("your IP address is not allowed for this user")};
    const int64_t limitUptime = seconds(u->get("limit-uptime"));
    const int64_t uptime = seconds(u->get("uptime"));
    if (limitUptime > 0 && uptime >= limitUptime)
        return refuse("uptime limit reached",
                      trap("user %s has reached uptime limit", user.c_str()));
    const int64_t limitTotal = number(u->get("limit-bytes-total"));
    const int64_t used = number(u->get("bytes-in")) + number(u->get("bytes-out"));
    if (limitTotal > 0 && used >= limitTotal)
        return refuse("traffic limit reached",
                      trap("user %s has reached traffic limit", user.c_str()));
    ItemP profile = R.byName("/ip/hotspot/user/profile", u->get("profile"));
    // If "default" is missing too, the login still goes on: sharedUsers then gives 1 and the
    // profile fields read as empty.
    if (!profile) profile = R.byName("/ip/hotspot/user/profile", "default");
    int64_t sessions = 0;
    for (const ItemP& s : simrows::list(R, "/ip/hotspot/active"))
        sessions += s->get("user") == user;
    // The new session is not in the count yet, hence >=: with shared-users at 1, one running
    // session is enough to refuse the next.
    if (sessions >= sharedUsers(profile))
        return refuse("no more sessions are allowed for user",
                      trap("no more sessions are allowed for user"));

    // The session row.
    const Item noUserProfile;
    const Item& up = profile ? *profile : noUserProfile;
    // The row starts with zero counters. _client keeps the client's id, by which hotspotLogout and
    // checkLimits find the client again.
    Args row = {{"uptime", "0s"},
                {"idle-time", "0s"},
                {"bytes-in", "0"},
                {"bytes-out", "0"},
                {"packets-in", "0"},
                {"packets-out", "0"},
                {"radius", "false"},
                {"blocked", "false"},
                {"server", server->get("name")},
                {"user", user},
                {"address", address},
                {"mac-address", mac},
                {"login-by", method},
                {"idle-timeout", up.get("idle-timeout").empty() ? "none" : up.get("idle-timeout")},
                {"keepalive-timeout",
                 up.get("keepalive-timeout").empty() ? "2m" : up.get("keepalive-timeout")},
                {"_client", client->get(".id")}};
    int64_t timeLeft = 0;  // seconds; 0: none
    std::string rate = up.get("rate-limit");
    std::string addressList = up.get("address-list");
    // Values from the reply come after the profile's and replace them only where set, so a reply
    // without a rate limit leaves the profile's rate in force.
    if (viaRadius) {
        row["radius"] = "true";
        if (reply.sessionTimeout > 0) timeLeft = reply.sessionTimeout;
        if (reply.idleTimeout > 0) row["idle-timeout"] = durText(reply.idleTimeout);
        if (reply.recvLimit > 0) row["_lbi"] = std::to_string(reply.recvLimit);
        if (reply.xmitLimit > 0) row["_lbo"] = std::to_string(reply.xmitLimit);
        if (reply.totalLimit > 0) row["_lbt"] = std::to_string(reply.totalLimit);
        if (!reply.rateLimit.empty()) rate = reply.rateLimit;
        if (!reply.addressList.empty()) addressList = reply.addressList;
        row["_rate"] = rate;
    }
    // What is left of the user's total, not the total itself: a limit of 1h with 50m used leaves
    // 600 seconds.
    if (limitUptime > 0) timeLeft = limitUptime - uptime;
    // The shorter time wins: 600 seconds left and a session-timeout of 5m give 300. With timeLeft
    // at 0, meaning none, any timeout is taken.
    if (const int64_t timeout = seconds(up.get("session-timeout"));
        timeout > 0 && (timeLeft <= 0 || timeout < timeLeft))
        timeLeft = timeout;
    if (timeLeft > 0) row["session-time-left"] = durText(timeLeft);
    // Also the remainder: a limit of 1000 bytes with 400 used shows 600.
    if (limitTotal > 0) row["limit-bytes-total"] = std::to_string(limitTotal - used);

    // Added ahead of the queue and the address-list entry, because both need the new row's id for
    // their _hs tag.
    ItemP session = simrows::add(R, "/ip/hotspot/active", row);
    if (!session) return {nullptr, trap("invalid username or password")};
    const std::string sid = session->get(".id");

    if (auto hosts = R.T.find("/ip/hotspot/host"); hosts != R.T.end())
        for (const ItemP& h : hosts->second.Items)
            if (equalFoldASCII(h->get("mac-address"), mac)) (*h)["authorized"] = "true";
    client->put("hotspot-user", user);

    if (!rate.empty())
        simrows::add(R, "/queue/simple",
                     {{"dynamic", "true"},
                      {"name", queueName(R, user)},
                      {"target", address + "/32"},
                      {"max-limit", rate},
                      {"_hs", sid}});
    if (!addressList.empty())
        simrows::add(
            R, "/ip/firewall/address-list",
            {{"dynamic", "true"}, {"list", addressList}, {"address", address}, {"_hs", sid}});

    const std::string& loginBy = sp.get("login-by");
    // The search for "cookie" also matches "mac-cookie". A login made by cookie keeps the cookie
    // it came with and its expiry; any other login replaces the device's old cookie, so a MAC
    // holds just one.
    if (loginBy.find("cookie") != std::string::npos && method != "cookie") {
        R.removeWhere("/ip/hotspot/cookie",
                      [&](const Item& c) { return equalFoldASCII(c.get("mac-address"), mac); });
        const std::string& lifetime = sp.get("http-cookie-lifetime");
        simrows::add(
            R, "/ip/hotspot/cookie",
            {{"user", user},
             {"mac-address", mac},
             {"expires-in", lifetime},
             {"mac-cookie", loginBy.find("mac-cookie") != std::string::npos ? "true" : "false"},
             {"_exp", std::to_string(simrows::unixNow() + seconds(lifetime))}});
    }

    R.log("hotspot,account,info,debug", "%s (%s): logged in", user, address);

    if (viaRadius) {
        radSession rs;
        rs.nas = reply.nas;
        rs.user = user;
        rs.profile = radiusUser.get("profile");
        rs.cls = reply.cls;
        rs.accounting = sp.B("radius-accounting");
        const std::string& interim = sp.get("radius-interim-update");
        // An empty setting or "received" takes the interval from the reply; any other value
        // overrides it.
        rs.interim = interim.empty() || interim == "received" ? reply.interim : seconds(interim);
        // The session is stored under its id in the same step, so that hotspotLogout can find it
        // and close the accounting.
        radiusAccount(*session, radSess[sid] = std::move(rs), 1);
    }
    if (!up.get("on-login").empty())
        pending.push_back({up.get("on-login"), {"admin"}, "hotspot on-login"});
    return {session, std::nullopt};
}

// Ends one session for the given cause, which goes into the log and the accounting. All later
// steps read the copy, so the caller may pass the table's own row, but must not count on that row
// still being listed afterwards. A client that is already gone is skipped and the rest is still
// cleared.
void Sim::hotspotLogout(const Item& session, const std::string& cause) {
    Router& R = *r;
    const Item s = session;  // the row itself goes away first
    const std::string& id = s.get(".id");
    simrows::remove(R, "/ip/hotspot/active", simrows::byID(R, "/ip/hotspot/active", id));

    if (auto hosts = R.T.find("/ip/hotspot/host"); hosts != R.T.end())
        for (const auto& h : hosts->second.Items)
            if (equalFoldASCII(h->get("mac-address"), s.get("mac-address")) && !h->B("bypassed"))
                h->put("authorized", "false");

    if (ItemP client = simrows::byID(R, "/sim/client", s.get("_client"))) {
        client->erase("hotspot-user");
        // Only these two causes set triedAuth here. checkLimits sets it itself after a limit, and
        // other causes, such as a lost link, leave it as it was.
        if (cause == "admin reset" || cause == "user request") crt(*client).triedAuth = true;
    }

    auto ownedBySession = [&](const Item& it) { return it.get("_hs") == id; };
    R.removeWhere("/queue/simple", ownedBySession);
    R.removeWhere("/ip/firewall/address-list", ownedBySession);

    R.log("hotspot,account,info,debug", "%s (%s): logged out: %s", s.get("user"), s.get("address"),
          cause);

    std::string profileName;
    if (auto rs = radSess.find(id); rs != radSess.end()) {
        // Moved out before the erase, which destroys the entry; the accounting and the profile
        // name below still need it. The name comes from here because a RADIUS user need not have a
        // local row.
        const radSession ended = std::move(rs->second);
        radSess.erase(rs);
        radiusAccount(s, ended, 2, cause);
        profileName = ended.profile;
    } else if (ItemP user = R.byName("/ip/hotspot/user", s.get("user"))) {
        profileName = user->get("profile");
    }
    ItemP profile =
        profileName.empty() ? nullptr : R.byName("/ip/hotspot/user/profile", profileName);
    if (profile && !profile->get("on-logout").empty())
        pending.push_back({profile->get("on-logout"), {"admin"}, "hotspot on-logout"});
}

// Takes limits and counters from limits and writes what remains into session. A later check
// overwrites cause, so if time and traffic run out together, the traffic limit is reported.
void Sim::checkLimits(Item& session, const Item& limits) {
    std::string cause;
    // With limit-uptime set, the time left is worked out afresh on each call: a limit of 3600 with
    // 3590 used shows 10.
    if (const int64_t limit = seconds(limits.get("limit-uptime")); limit > 0) {
        const int64_t left = limit - seconds(limits.get("uptime"));
        session["session-time-left"] = durText(std::max<int64_t>(left, 0));
        if (left <= 0) cause = "uptime limit reached";
    } else if (!session.get("session-time-left").empty()) {
        // Without that limit the shown value is itself the counter and loses one second per call,
        // so this must run once a second.
        const int64_t left = seconds(session.get("session-time-left")) - 1;
        session["session-time-left"] = durText(std::max<int64_t>(left, 0));
        if (left <= 0) cause = "session timeout";
    }
    const int64_t in = number(limits.get("bytes-in")), out = number(limits.get("bytes-out"));
    if (const int64_t total = number(limits.get("limit-bytes-total")); total > 0) {
        session["limit-bytes-total"] = std::to_string(std::max<int64_t>(total - in - out, 0));
        if (in + out >= total) cause = "traffic limit reached";
    }
    // The limits for each direction stand beside the total and are checked even when no total is
    // set.
    if (const int64_t lin = number(limits.get("limit-bytes-in")); lin > 0 && in >= lin)
        cause = "traffic limit reached";
    if (const int64_t lout = number(limits.get("limit-bytes-out")); lout > 0 && out >= lout)
        cause = "traffic limit reached";
    if (cause.empty()) return;

    // Copied because the logout takes the session row away.
    const std::string clientID = session.get("_client");
    hotspotLogout(session, cause);
    if (ItemP client = simrows::byID(*r, "/sim/client", clientID)) {
        clientRT& state = crt(*client);
        state.triedAuth = true;
        // Gives 20 to 59, as below(40) yields 0 to 39.
        state.life = 20 + below(40);
    }
}

}  // namespace nelvar
