#include "core/access.h"

#include <algorithm>
#include <set>

#include "core/engine.h"
#include "core/hooks.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/values.h"

namespace nelvar {

const std::unordered_map<std::string, Rights> commandRights = {
    // stand-alone commands
    {"/system/reboot", rightReboot},
    {"/system/shutdown", rightReboot},
    {"/sim/power-on", rightReboot},
    // These replace the whole configuration, which is a change like any other.
    {"/system/reset-configuration", rightReboot | rightWrite},
    {"/sim/factory-defaults", rightReboot | rightWrite},
    {"/sim/change-model", rightReboot | rightWrite},
    {"/system/backup/load", rightReboot | rightWrite},
    {"/system/backup/save", rightWrite},
    {"/import", rightWrite},
    {"/export", 0},
    {"/password", rightPassword},
    {"/quit", 0},
    {"/beep", 0},
    {"/system/check-installation", 0},
    {"/tool/fetch", rightWrite},
    {"/tool/bandwidth-test", 0},
    {"/ping", 0},
    {"/tool/ping", 0},
    {"/tool/traceroute", 0},
    {"/interface/monitor-traffic", 0},
    {"/interface/ethernet/monitor", 0},
    {"/system/resource/monitor", 0},
    {"/interface/wireless/scan", 0},
    {"/sim/generate-vouchers", rightWrite},
    {"/radius/monitor", 0},
    // extra menu commands
    {"/system/script/run", rightWrite},
    {"/ip/dhcp-server/lease/make-static", rightWrite},
    {"/ip/dhcp-client/renew", rightWrite},
    {"/ip/dhcp-client/release", rightWrite},
    {"/ip/hotspot/active/login", rightWrite},
    {"/sim/client/connect", rightWrite},
    {"/sim/client/disconnect", rightWrite},
    {"/sim/client/login", rightWrite},
    {"/sim/client/logout", rightWrite},
    {"/sim/port/plug", rightWrite},
    {"/sim/port/unplug", rightWrite},
    {"/certificate/sign", rightWrite},
    {"/system/package/update/check-for-updates", 0},
    {"/system/package/update/download", rightWrite},
    {"/system/package/update/install", rightWrite},
    {"/system/routerboard/upgrade", rightWrite},
    {"/ip/hotspot/reset-html", rightWrite},
    {"/interface/ethernet/cable-test", 0},
    {"/ip/hotspot/setup", rightWrite},
    {"/ip/dhcp-server/setup", rightWrite},
    {"/ip/dns/flush-cache", rightWrite},
    {"/ip/cloud/force-update", rightWrite},
    {"/interface/blink", 0},
    {"/interface/ethernet/blink", 0},
    {"/interface/ethernet/reset-mac-address", rightWrite},
    {"/interface/wireless/reset-configuration", rightWrite},
    {"/ip/dhcp-server/lease/check-status", 0},
    {"/ip/dhcp-server/lease/send-reconfigure", rightWrite},
    {"/system/package/enable", rightWrite},
    {"/system/package/disable", rightWrite},
    {"/system/package/uninstall", rightWrite},
    {"/ip/hotspot/host/make-binding", rightWrite},
    {"/certificate/import", rightWrite},
    {"/certificate/export-certificate", rightWrite},
};

namespace {

const std::set<std::string> changingVerbs = {
    "add",     "set",     "unset", "remove",         "enable",
    "disable", "comment", "move",  "reset-counters", "reset-counters-all"};

const std::unordered_map<std::string, std::string> serviceWords = {
    {"api", "api"},       {"api-ssl", "api"}, {"telnet", "telnet"}, {"ssh", "ssh"},
    {"winbox", "winbox"}, {"web", "web"},     {"rest", "rest-api"}, {"ftp", "ftp"},
};

const std::unordered_map<std::string, Rights> rightWords = {
    {"write", rightWrite},         {"reboot", rightReboot},     {"policy", rightPolicy},
    {"sensitive", rightSensitive}, {"password", rightPassword},
};

Trap refused() { return trap("not enough permissions (9)"); }

// The policy of the user's group: false when the user or the group is unknown.
bool groupPolicy(Router& r, const Item& user, std::string& policy) {
    ItemP g = r.byName("/user/group", user.get("group"));
    if (!g) return false;
    policy = g->get("policy");
    return true;
}

// The words of a policy without and with "!".
void policyWords(const std::string& policy, std::set<std::string>& granted,
                 std::set<std::string>& denied) {
    size_t start = 0;
    while (start <= policy.size()) {
        size_t end = policy.find(',', start);
        if (end == std::string::npos) end = policy.size();
        std::string w = trimSpace(std::string_view(policy).substr(start, end - start));
        if (!w.empty() && w.front() == '!')
            denied.insert(w.substr(1));
        else if (!w.empty())
            granted.insert(w);
        start = end + 1;
    }
}

bool isUserMenu(const Menu& m) {
    const std::string& s = m.Store();
    return s == "/user" || s.rfind("/user/", 0) == 0;
}

// A set that changes nothing but the password of the command's own user.
bool ownPassword(Router& r, const Ctx& ctx, const Menu& m, const std::string& word,
                 const Args& args) {
    if (word != "set" || m.Store() != "/user" || !args.count("password")) return false;
    for (const auto& [k, v] : args)
        if (k != "password" && k != ".id" && k != "numbers") return false;
    std::vector<ItemP> items;
    auto value = [&](const char* k) {
        auto it = args.find(k);
        return it == args.end() ? std::string_view() : std::string_view(it->second);
    };
    if (r.targets(m, firstNonEmpty({value(".id"), value("numbers")}), items) || items.empty())
        return false;
    const std::string self = loginName(ctx.User);
    return std::all_of(items.begin(), items.end(),
                       [&](const ItemP& it) { return it->get("name") == self; });
}

// Reading a hidden or sensitive value (a password, a pre-shared key) is showing a secret;
// so is finding rows by one, which answers whether a guess is right.
bool readsHidden(const Menu& m, const std::string& word, const Args& args) {
    auto hidden = [&](const std::string& name) {
        const Field* f = m.field(name);
        return f && (f->Hide || sensitiveFields().count(name));
    };
    if (word == "get") return args.count("value-name") && hidden(args.at("value-name"));
    if (word == "find")
        return std::any_of(args.begin(), args.end(),
                           [&](const auto& kv) { return hidden(kv.first); });
    return false;
}

Rights registeredRights(const std::string& path) {
    auto it = commandRights.find(path);
    return it == commandRights.end() ? rightWrite : it->second;
}

}  // namespace

const std::set<std::string>& sensitiveFields() {
    static const std::set<std::string> fields = {
        "password", "wpa-pre-shared-key", "wpa2-pre-shared-key", "security.passphrase",
        "secret",   "private-key",        "preshared-key",       "ipsec-secret",
        "secrets",
    };
    return fields;
}

std::string loginName(const std::string& name) {
    size_t plus = name.find('+');
    return plus == std::string::npos || plus == 0 ? name : name.substr(0, plus);
}

bool showSensitive(const Args& args) {
    auto it = args.find("show-sensitive");
    if (it == args.end()) return false;
    if (it->second.empty()) return true;
    std::string b;
    return !(normBool(it->second, b) && b == "false");
}

Rights heldRights(Router& r, const Ctx& ctx) {
    if (ctx.Internal || ctx.User.empty() || ctx.User == "system") return allRights;
    ItemP user = r.byName("/user", loginName(ctx.User));
    if (!user) {
        // A router without any user (made bare, not from a factory configuration) has no
        // accounts to check against; otherwise an unknown user, such as one removed while
        // its session was open, holds nothing.
        auto t = r.T.find("/user");
        return t == r.T.end() || t->second.Items.empty() ? allRights : 0;
    }
    std::string policy;
    if (!groupPolicy(r, *user, policy)) return allRights;
    std::set<std::string> granted, denied;
    policyWords(policy, granted, denied);
    Rights held = 0;
    for (const auto& [word, right] : rightWords)
        if (granted.count(word) && !denied.count(word)) held |= right;
    return held;
}

Err checkRights(Router& r, const Ctx& ctx, Rights need) {
    if (!need || (heldRights(r, ctx) & need) == need) return std::nullopt;
    return refused();
}

Rights commandNeeds(Router& r, const Ctx& ctx, const Menu* m, const std::string& path,
                    const Args& args) {
    Rights need = showSensitive(args) ? Rights(rightSensitive) : 0;
    if (!m || menuCommands.count(path)) return need | registeredRights(path);
    const std::string word = path.substr(path.rfind('/') + 1);
    if (changingVerbs.count(word)) {
        need |= rightWrite;
        if (isUserMenu(*m))
            need |= ownPassword(r, ctx, *m, word, args) ? rightPassword : rightPolicy;
    } else if (readsHidden(*m, word, args)) {
        need |= rightSensitive;
    }
    return need;
}

Err checkService(Router& r, const std::string& user, const std::string& via) {
    auto word = serviceWords.find(via);
    if (word == serviceWords.end()) return std::nullopt;
    ItemP u = r.byName("/user", loginName(user));
    std::string policy;
    if (!u || !groupPolicy(r, *u, policy)) return std::nullopt;
    if (("," + policy + ",").find(",!" + word->second + ",") != std::string::npos) return refused();
    return std::nullopt;
}

}  // namespace nelvar
