// Logins: the check against /user and /user/group, the rows of /user/active, and the
// password change of the logged-in user.
#include <fmt/format.h>
#include <sodium.h>

#include <thread>
#include <utility>

#include "core/access.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/engine.h"
#include "core/hooks.h"
#include "core/password.h"
#include "core/platform.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/services.h"
#include "core/values.h"

namespace nelvar {

namespace {

// No log line for the request-per-login services, which would flood the log.
bool logsLogins(const std::string& via) { return via != "rest" && via != "web"; }

// A name as log lines quote it: a peer picks it before any check, so only its start is kept.
constexpr size_t kLoggedNameChars = 64;

std::string loggedName(const std::string& name) {
    size_t chars = 0;
    for (size_t i = 0; i < name.size(); i++) {
        // Counting only the first byte of each UTF-8 character keeps characters whole.
        if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
        if (chars++ == kLoggedNameChars) return name.substr(0, i) + "...";
    }
    return name;
}

// An address of this PC: loopback or one of its own interfaces.
bool fromPCAddress(const std::string& addr) {
    if (addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0)
        return true;
    for (const HostAddr4& a : hostIPv4())
        if (fmtIPv4(a.ip) == addr) return true;
    return false;
}

// The command's user changes their own password; the old one proves it is them.
Out changePassword(Router& r, Ctx& ctx, Args& args, const Emit&) {
    std::lock_guard<std::mutex> l(r.mu);
    ItemP u = r.byName("/user", loginName(ctx.Who.User));
    if (!u) return trap("no such user");
    if (!samePassword(u->get("password"), argText(args, "old-password")))
        return trap("old password is not correct");
    const std::string& fresh = argText(args, "new-password");
    if (fresh != argText(args, "confirm-new-password")) return trap("new passwords do not match");
    if (Err e = r.setItem(*menuAt("/user"), u, {{"password", fresh}}, true)) return e;
    r.markDirty();
    return Out("");
}

}  // namespace

// The program's own connections go wherever anyone who may run a fetch steers them.
bool atThisPC(const std::string& addr) {
    return !servingTunnel() && fromPCAddress(addr) && !servingOwnClient();
}

bool samePassword(std::string_view given, std::string_view kept) {
    return given.size() == kept.size() &&
           sodium_memcmp(given.data(), kept.data(), given.size()) == 0;
}

void registerPasswordCommand() { specialCommands["/password"] = changePassword; }

Err Router::checkUser(const std::string& name, const std::string& password, const std::string& via,
                      const std::string& addr, ItemP* proved) {
    return checkUser(
        name, [&](const std::string& stored) { return samePassword(stored, password); }, via, addr,
        proved);
}

Err Router::checkUser(const std::string& name, const PasswordTest& matches, const std::string& via,
                      const std::string& addr, ItemP* proved) {
    std::lock_guard<std::mutex> l(mu);
    std::string user = loginName(name);
    ItemP u = byName("/user", user);
    if (!u || u->B("disabled") || !matches(u->get("password")) ||
        (emptyPasswordLocalOnly && u->get("password").empty() && !atThisPC(addr))) {
        log("system,error,critical", "login failure for user %s from %s via %s", loggedName(user),
            addr, via);
        return trap("invalid user name or password (6)");
    }
    if (Err e = checkService(*this, user, via)) return e;
    if (proved) *proved = u;
    return std::nullopt;
}

std::chrono::milliseconds failedLoginPause(const std::string& via) {
    using namespace std::chrono_literals;
    return via == "telnet" ? 1000ms : 500ms;
}

Err Router::login(const std::string& name, const PasswordTest& matches, const std::string& via,
                  const std::string& addr, ItemP* proved) {
    Err e = checkUser(name, matches, via, addr, proved);
    // The pause holds up only the connection that failed: the router lock is free again.
    if (e) std::this_thread::sleep_for(failedLoginPause(via));
    return e;
}

Err Router::login(const std::string& name, const std::string& password, const std::string& via,
                  const std::string& addr, ItemP* proved) {
    return login(
        name, [&](const std::string& stored) { return samePassword(stored, password); }, via, addr,
        proved);
}

const char* Router::loginLost(const std::string& name, const ItemP& row) {
    if (!row) return "user removed";
    if (byName("/user", loginName(name)) == row)
        return row->B("disabled") ? "user disabled" : nullptr;
    // The row itself, not another one that took its .id after a reset.
    return table("/user").byID(row->get(".id")) == row ? "user renamed" : "user removed";
}

std::string Router::userLogin(const std::string& name, const std::string& via,
                              const std::string& addr) {
    return userLogin(name, via, addr, nullptr, nullptr);
}

std::string Router::userLogin(const std::string& name, const std::string& via,
                              const std::string& addr, const ItemP& proved, LoginEnd end) {
    std::lock_guard<std::mutex> l(mu);
    std::string user = loginName(name);
    // The row may have gone since the password was checked: the login proved nothing that
    // still stands.
    if (proved && loginLost(user, proved)) return "";
    std::string when = fmtStamp(now());
    std::string group = "full";
    if (ItemP u = byName("/user", user)) {
        // A stamp, not a change of the configuration: no hook, no save, no notice.
        u->put("last-logged-in", when);
        group = u->get("group");
    }
    const Menu* m = menuAt("/user/active");
    if (!m) return "";
    auto added = addItem(*m,
                         {{"radius", "false"},
                          {"when", when},
                          {"name", user},
                          {"address", addr},
                          {"via", via},
                          {"group", group}},
                         true);
    if (added.err || !added.item) return "";
    if (logsLogins(via))
        log("system,info,account", "user %s logged in from %s via %s", loggedName(user), addr, via);
    const std::string& id = added.item->get(".id");
    if (proved) boundLogins[id] = {user, proved, std::move(end)};
    return id;
}

std::string Router::bindRequest(const std::string& name, const ItemP& proved, LoginEnd end) {
    std::lock_guard<std::mutex> l(mu);
    std::string user = loginName(name);
    if (!proved || loginLost(user, proved)) return "";
    // Never an .id: no /user/active row answers to it.
    std::string key = "request " + std::to_string(++boundRequests);
    boundLogins[key] = {user, proved, std::move(end)};
    return key;
}

namespace {

// Removes a /user/active row by its .id with its log line; the caller holds the router lock.
void dropActive(Router& r, const std::string& id) {
    const Menu* m = menuAt("/user/active");
    // Only an id names a session: a bare name would pick some user's first session.
    if (!m || id.empty() || id[0] != '*') return;
    ItemP row = r.findRef(*m, id);
    if (!row) return;
    if (logsLogins(row->get("via")))
        r.log("system,info,account", "user %s logged out from %s via %s",
              loggedName(row->get("name")), row->get("address"), row->get("via"));
    r.removeItem(*m, row, true);
}

}  // namespace

void Router::userLogout(const std::string& id) {
    std::lock_guard<std::mutex> l(mu);
    boundLogins.erase(id);
    dropActive(*this, id);
}

void Router::usersChanged(const char* cause) {
    if (boundLogins.empty()) return;
    if (cause) loginsCause = cause;
    if (!loginsDue) loginsDue = spawn([this] { endLostLogins(); });
}

void Router::endLostLogins() {
    std::vector<std::pair<LoginEnd, std::string>> ends;
    {
        std::lock_guard<std::mutex> l(mu);
        loginsDue = false;
        const std::string cause = std::exchange(loginsCause, "");
        const Menu* active = menuAt("/user/active");
        for (auto it = boundLogins.begin(); it != boundLogins.end();) {
            const BoundLogin& b = it->second;
            if (const char* why = loginLost(b.user, b.row)) {
                dropActive(*this, it->first);
                if (b.end) ends.emplace_back(b.end, cause.empty() ? why : cause);
                it = boundLogins.erase(it);
                continue;
            }
            // The group's rights apply from the next command; the list says so at once.
            const bool listed = active && it->first.rfind('*', 0) == 0;
            if (ItemP row = listed ? findRef(*active, it->first) : nullptr)
                row->put("group", b.row->get("group"));
            ++it;
        }
    }
    for (auto& [end, why] : ends) {
        try {
            end(why);
        } catch (const std::exception& e) {
            conWrite(fmt::format("  ! session end error: {}\n", e.what()));
        }
    }
}

}  // namespace nelvar
