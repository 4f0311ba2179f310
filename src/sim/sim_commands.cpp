// The commands that drive the simulated network from every management path: cables, client
// connects and hotspot logins, DHCP client renewals, static leases, default hotspot pages and
// vouchers.
#include "sim/sim_commands.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <unordered_set>

#include "config/defaults.h"
#include "config/routes.h"
#include "core/clock.h"
#include "core/embedded.h"
#include "core/engine.h"
#include "core/hooks.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/text.h"
#include "core/values.h"
#include "sim/sim.h"

namespace nelvar {

namespace {

// Picks the rows a command acts on. ".id" wins over "numbers" when both carry text, and a lookup
// error goes back unchanged, so the handlers below return before they touch a row.
Err targetsOf(Router& r, const Menu& m, const Args& args, std::vector<ItemP>& out) {
    return r.targets(m, firstNonEmpty({argText(args, ".id"), argText(args, "numbers")}), out);
}

// Builds the handler for plugging and for unplugging. The wanted state is captured by value
// because the returned lambda is kept in the command table long after this call has ended.
MenuCommand cable(bool plugged) {
    return [plugged](Router& r, Ctx& ctx, const Menu& m, Args& args, const Emit&) -> Out {
        std::vector<ItemP> ports;
        if (Err e = targetsOf(r, m, args, ports)) return e;
        // The whole selection is checked before the first row is changed, so one lab-cabled port
        // refuses the command for the others too. Internal callers skip this check and can move
        // such cables through the same handler.
        if (!ctx.Internal)
            for (const ItemP& p : ports)
                if (p->get("_labcable") == "1")
                    return trap(
                        "%s is cabled in the Network Lab: change that cable on the lab canvas",
                        p->get("interface").c_str());
        for (const ItemP& p : ports) {
            (*p)["cable"] = plugged ? "true" : "false";
            r.notify(m.Store(), *p);
        }
        // Runs once, after the loop, so it sees the new state of the whole selection. Without a
        // simulation the rows still change and only this step is left out.
        if (r.sim) r.sim->updateLinks();
        r.markDirty();
        return Out("");
    };
}

// Connects the selected clients in order and stops at the first error; nothing here undoes the
// clients handled before it. Without a simulation it succeeds and does nothing.
Out connect(Router& r, Ctx&, const Menu& m, Args& args, const Emit&) {
    std::vector<ItemP> clients;
    if (Err e = targetsOf(r, m, args, clients)) return e;
    if (!r.sim) return Out("");
    for (const ItemP& c : clients)
        if (Err e = r.sim->clientConnect(c)) return e;
    return Out("");
}

// Goes through the whole selection without a result per client, so only the row lookup can fail.
Out disconnect(Router& r, Ctx&, const Menu& m, Args& args, const Emit&) {
    std::vector<ItemP> clients;
    if (Err e = targetsOf(r, m, args, clients)) return e;
    if (r.sim)
        for (const ItemP& c : clients) r.sim->clientDisconnect(c, "user request");
    return Out("");
}

// Logs in one client, the first of the selection, and ignores the others. The result is the ".id"
// of the session row, the same as for activeLogin.
Out clientLogin(Router& r, Ctx&, const Menu& m, Args& args, const Emit&) {
    std::vector<ItemP> clients;
    if (Err e = targetsOf(r, m, args, clients)) return e;
    // Must come before front(), which is undefined on an empty vector.
    if (clients.empty()) return trap("no such item");
    if (!r.sim) return trap("client is not connected");
    const ItemP& c = clients.front();
    // A client that is not connected is connected first, and an error there ends the command
    // before the login is tried.
    if (c->get("status") != "connected")
        if (Err e = r.sim->clientConnect(c)) return e;
    hsLogin in = r.sim->hotspotLoginAuth(c, argText(args, "user"), argText(args, "password"),
                                         "http-chap", false);
    if (in.err) return in.err;
    return in.session->get(".id");
}

// Sessions are found by the client's MAC without regard to case, and each one that matches is
// ended. A client without a session is passed over, and the command still succeeds.
Out clientLogout(Router& r, Ctx&, const Menu& m, Args& args, const Emit&) {
    std::vector<ItemP> clients;
    if (Err e = targetsOf(r, m, args, clients)) return e;
    if (!r.sim) return Out("");
    for (const ItemP& c : clients)
        for (const ItemP& s : r.itemsOf(*menuAt("/ip/hotspot/active")))
            if (equalFoldASCII(s->get("mac-address"), c->get("mac-address")))
                r.sim->hotspotLogout(*s, "user request");
    return Out("");
}

// Six pairs of hexadecimal digits separated by ":" or "-".
bool macAddress(const std::string& s) {
    // Six pairs and five separators make 6 * 2 + 5 = 17 characters. The check also makes the read
    // of s[2] below valid.
    if (s.size() != 17) return false;
    for (size_t i = 0; i < s.size(); i++) {
        const char c = s[i];
        // Positions 2, 5, 8, 11 and 14 must repeat the separator found at position 2, so a mix of
        // ":" and "-" is refused. The cast is needed because isxdigit is undefined for negative
        // char values.
        if (i % 3 == 2 ? c != s[2] || (c != ':' && c != '-')
                       : !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// inet_pton wants the full dotted form with four parts, so "10.0.0" fails. It returns 1 on success
// and 0 for text it can't read.
bool ipv4Address(const std::string& s) {
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// The enabled hotspot server whose interface has a network that holds ip, else the last
// enabled one. With several servers, a device that comes with an address belongs to the
// network of that address; putting it on another server's network would check its user
// against the wrong server.
ItemP loginServer(Router& r, const std::string& ip) {
    IPPrefix at;
    // Text that doesn't parse is treated like no address at all, and the choice falls to the last
    // enabled server.
    const bool hasIP = !ip.empty() && parseAddr(ip, at);
    ItemP last;
    for (const ItemP& s : r.itemsOf(*menuAt("/ip/hotspot"))) {
        if (s->B("disabled")) continue;
        // Set before the interface is looked at, so the result may be a server without an
        // interface; activeLogin tests for that.
        last = s;
        if (!hasIP || s->get("interface").empty()) continue;
        for (const ItemP& a : r.itemsOf(*menuAt("/ip/address"))) {
            IPPrefix net;
            if (a->B("disabled") || a->get("interface") != s->get("interface") ||
                !parsePrefix(a->get("address"), net))
                continue;
            if (net.contains(at)) return s;
        }
    }
    // Null when no server is enabled.
    return last;
}

// A device that logs in by name and password: the simulated client with its MAC or address,
// or a new one on the hotspot.
Out activeLogin(Router& r, Ctx&, const Menu&, Args& args, const Emit&) {
    const std::string& user = argText(args, "user");
    if (user.empty()) return trap("missing value(s) of argument(s) user");
    std::string mac = upperASCII(argText(args, "mac-address"));
    const std::string& ip = argText(args, "ip");
    // Either of the two identifies the device, so only their joint absence is an error.
    if (mac.empty() && ip.empty()) return trap("missing value(s) of argument(s) ip");
    if (!mac.empty() && !macAddress(mac)) return trap("invalid value for argument mac-address");
    // Comes after the check, so it only meets a well-formed MAC: "aa-bb-cc-00-11-22" is now
    // "AA:BB:CC:00:11:22", the form a new client row is given.
    std::replace(mac.begin(), mac.end(), '-', ':');
    if (!ip.empty() && !ipv4Address(ip)) return trap("invalid value for argument ip");
    if (!r.sim) return trap("no hotspot server");

    // The loop has no break: if the MAC fits one client and the address another, the later row is
    // the one logged in.
    ItemP client;
    for (const ItemP& c : r.itemsOf(*menuAt("/sim/client")))
        if ((!mac.empty() && equalFoldASCII(c->get("mac-address"), mac)) ||
            (!ip.empty() && c->get("address") == ip))
            client = c;
    if (!client) {
        ItemP server = loginServer(r, ip);
        if (!server || server->get("interface").empty()) return trap("no hotspot server");
        // With only an address given, the new device gets a random MAC.
        const std::string address = mac.empty() ? r.sim->randMAC("phone") : mac;
        // The MAC without its colons has twelve digits, and the name takes the last six:
        // "AA:BB:CC:00:11:22" gives "api-001122".
        std::string digits;
        for (char c : address)
            if (c != ':') digits += c;
        auto added = r.addItem(*menuAt("/sim/client"),
                               {{"kind", "phone"},
                                {"dynamic", "true"},
                                {"_auto", "api"},
                                {"name", "api-" + digits.substr(6)},
                                {"mac-address", address},
                                {"interface", server->get("interface")},
                                {"_static-ip", ip}},
                               true);
        if (added.err) return added.err;
        client = added.item;
        // A new client is connected before the login. A known one goes straight to the login,
        // whatever its status.
        if (Err e = r.sim->clientConnect(client)) return e;
    }
    hsLogin in = r.sim->hotspotLoginAuth(client, user, argText(args, "password"), "api", false);
    if (in.err) return in.err;
    return in.session->get(".id");
}

// The next step binds the client afresh.
Out renew(Router& r, Ctx&, const Menu& m, Args& args, const Emit&) {
    std::vector<ItemP> clients;
    if (Err e = targetsOf(r, m, args, clients)) return e;
    for (const ItemP& c : clients) (*c)["status"] = "renewing...";
    return Out("");
}

// Clears the dynamic mark of each lease, passes its address to the simulation if there is one, and
// only then announces the row, so listeners get the changed one. A single markDirty covers the
// whole selection.
Out makeStatic(Router& r, Ctx&, const Menu& m, Args& args, const Emit&) {
    std::vector<ItemP> leases;
    if (Err e = targetsOf(r, m, args, leases)) return e;
    for (const ItemP& l : leases) {
        (*l)["dynamic"] = "false";
        if (r.sim) r.sim->freeIP(l->get("address"));
        r.notify(m.Store(), *l);
    }
    r.markDirty();
    return Out("");
}

Out resetHTML(Router& r, Ctx& ctx, const Menu& m, Args& args, const Emit&) {
    std::vector<ItemP> servers;
    if (Err e = targetsOf(r, m, args, servers)) return e;
    // Fetched once and written for each selected server.
    const auto pages = defaultHotspotPages();
    for (const ItemP& s : servers) {
        ItemP profile = r.byName("/ip/hotspot/profile", s->get("profile"));
        // The directory comes from the server's profile; a missing profile or an empty directory
        // falls back to "hotspot". Servers that share a profile write to the same place.
        std::string dir = profile ? profile->get("html-directory") : "";
        if (dir.empty()) dir = "hotspot";
        // The first failed write ends the command. Files written before it stay, and the log line
        // for that server is not reached.
        for (const auto& [file, bytes] : pages)
            if (auto put = r.putFile(ctx, dir + "/" + std::string(file), bytes); put.err)
                return *put.err;
        r.log("hotspot,info", "%s: html directory %s reset to defaults", s->get("name"), dir);
    }
    return Out("");
}

// A whole decimal number, nothing else.
bool decimal(const std::string& text, int64_t& out) {
    // With at most 18 digits the largest value is 999999999999999999, which fits in 64 bits, so
    // stoll below can't throw. The digit check also refuses signs and blanks, and the empty test
    // is needed because an empty string would pass it.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoll(text);
    return true;
}

// Voucher codes need not be unpredictable, only distinct; the process's plain generator
// will do.
std::mt19937_64& voucherRandom() {
    // One generator per thread, seeded at its first use, so drawing needs no lock.
    thread_local std::mt19937_64 g{std::random_device{}()};
    return g;
}

// How many names of the alphabet and length are still free for a prefix.
int64_t freeNames(const std::unordered_set<std::string>& taken, const std::string& prefix,
                  std::string_view alphabet, int64_t length) {
    // Multiplying stops once this bound is reached. Without it, 31 characters at length 16 would
    // overflow 64 bits.
    constexpr int64_t kPlenty = int64_t{1} << 40;
    int64_t total = 1;
    for (int64_t i = 0; i < length && total < kPlenty; i++)
        total *= static_cast<int64_t>(alphabet.size());
    // With over a trillion names, those already taken can't matter to a count of at most 5000, so
    // they are not subtracted.
    if (total >= kPlenty) return total;
    // Only names this run could draw are subtracted. For prefix "vip", length 6 and the mixed
    // alphabet, "vip234567" counts, but "vip-23456" doesn't, since "-" is not in the alphabet.
    for (const std::string& name : taken)
        if (name.size() == prefix.size() + static_cast<size_t>(length) &&
            name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of(alphabet, prefix.size()) == std::string::npos)
            total--;
    return total;
}

Out generateVouchers(Router& r, Ctx& ctx, Args& args, const Emit& emit) {
    // Held from the first check to the last added user, so the set of taken names read below stays
    // valid while names are drawn.
    ExecLock lk(r);
    int64_t count = 0;
    // A missing count means 10. Text that isn't a number, 0 and 5001 are errors.
    if (!decimal(firstNonEmpty({argText(args, "count"), "10"}), count) || count < 1 || count > 5000)
        return trap("invalid value for argument count");
    const std::string profile = firstNonEmpty({argText(args, "profile"), "default"});
    if (!r.byName("/ip/hotspot/user/profile", profile))
        return trap("input does not match any value of profile");
    int64_t length = 0;
    // Unlike count, a bad length is not an error: "2", "17" and "abc" all become 6.
    if (!decimal(firstNonEmpty({argText(args, "length"), "6"}), length) || length < 3 ||
        length > 16)
        length = 6;
    // Any charset but "numbers" gets the mixed alphabet of 31 characters, which leaves out i, l,
    // o, 0 and 1 because they are easily confused when read.
    const std::string_view alphabet = argText(args, "charset") == "numbers"
                                          ? std::string_view("0123456789")
                                          : std::string_view("abcdefghjkmnpqrstuvwxyz23456789");
    const std::string& prefix = argText(args, "prefix");
    const Menu& users = *menuAt("/ip/hotspot/user");

    // Existing hotspot users count as taken whether or not they came from a voucher run.
    std::unordered_set<std::string> taken;
    for (const ItemP& u : r.itemsOf(users)) taken.insert(u->get("name"));
    // Drawing until a free name turns up would never end once the names run out.
    if (count > freeNames(taken, prefix, alphabet, length))
        return trap("invalid value for argument count");

    const std::string stamp = fmtStamp(r.now());  // "2024-01-31 13:05:09"
    // The default comment is month, day and two-digit year: the stamp 2024-01-31 gives
    // "vc-01.31.24".
    const std::string comment = firstNonEmpty(
        {argText(args, "comment"),
         "vc-" + stamp.substr(5, 2) + "." + stamp.substr(8, 2) + "." + stamp.substr(2, 2)});
    const bool randomPassword = argText(args, "password") == "random";
    // Both ends of the distribution are included, hence the size less one.
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    for (int64_t i = 0; i < count; i++) {
        std::string name;
        // Draws again while the name is taken. This ends because the check above proved that
        // enough free names remain for the whole count.
        do {
            name = prefix;
            for (int64_t k = 0; k < length; k++) name += alphabet[pick(voucherRandom())];
        } while (taken.count(name));
        // Unless a random password is asked for, the code serves as both name and password.
        const std::string password = randomPassword ? randHex(3) : name;
        Args user = {{"name", name},
                     {"password", password},
                     {"profile", profile},
                     {"server", firstNonEmpty({argText(args, "server"), "all"})},
                     {"comment", comment}};
        // A limit is copied only when it was given, so the user row doesn't get an empty one.
        for (const char* limit : {"limit-uptime", "limit-bytes-total"})
            if (!argText(args, limit).empty()) user[limit] = argText(args, limit);
        // An error ends the run here; the vouchers added and emitted before it remain.
        if (auto added = r.addItem(users, user, false); added.err) return added.err;
        // Keeps later draws of this run from repeating the name.
        taken.insert(name);
        emit(Item{{"name", name}, {"password", password}});
    }
    r.log("system,info", "%d hotspot vouchers generated by %s", count,
          ctx.Who.User.empty() ? std::string("simulator") : ctx.Who.User);
    return Out(std::to_string(count));
}

}  // namespace

void registerSimCommands() {
    menuCommands["/sim/port/plug"] = cable(true);
    menuCommands["/sim/port/unplug"] = cable(false);
    menuCommands["/sim/client/connect"] = connect;
    menuCommands["/sim/client/disconnect"] = disconnect;
    menuCommands["/sim/client/login"] = clientLogin;
    menuCommands["/sim/client/logout"] = clientLogout;
    menuCommands["/ip/hotspot/active/login"] = activeLogin;
    menuCommands["/ip/dhcp-client/renew"] = renew;
    menuCommands["/ip/dhcp-client/release"] = renew;
    menuCommands["/ip/dhcp-server/lease/make-static"] = makeStatic;
    menuCommands["/ip/hotspot/reset-html"] = resetHTML;
    // This handler takes no menu and gets its own lock, so it goes into the other table. The menu
    // handlers above take no lock themselves.
    specialCommands["/sim/generate-vouchers"] = generateVouchers;
}

}  // namespace nelvar
