// The default configuration: the first ethernet port faces the internet, the other wired
// ports serve a LAN and a hotspot, with addressing, DHCP, DNS, firewall and NAT, a ready
// hotspot, a PPPoE server with sample customers, a LAN queue, an internet check and a script.
#include "config/defaults.h"
#include "core/router.h"

namespace nelvar {

namespace {

// The local names under the simulator's own domain.
const char* const kHotspotDNSName = "hotspot.nelvar.lan";
const char* const kRouterHostName = "router.nelvar.lan";
// The wildcard covers both names above, so clients that have not logged in to the hotspot can
// still reach those hosts.
const char* const kWalledGardenHosts = "*.nelvar.lan";

}  // namespace

// Builds the base that the other parts refer to by name: defconfHotspot uses bridge-hotspot and
// hs-pool-1, defconfPPPoE uses bridge-lan and pppoe-pool. Renaming a bridge, pool or list here
// means changing those references too. The bridges come before their ports, because bridgePortAdd
// refuses a port whose bridge it cannot find.
void defconfNetwork(Router& r) {
    r.add("/interface/bridge", {"name", "bridge-lan", "comment", "defconf", "mac-address",
                                r.nextMAC(), "admin-mac", "", "auto-mac", "true"});
    // With protocol-mode none this bridge runs no spanning tree.
    r.add("/interface/bridge", {"name", "bridge-hotspot", "comment", "hotspot", "mac-address",
                                r.nextMAC(), "auto-mac", "true", "protocol-mode", "none"});

    const PortNames ports = r.model.portNames();
    // Starts at 1 to leave the first wired port out of both bridges; it is the uplink, named
    // ether1 in the WAN list and the DHCP client below.
    for (size_t i = 1; i < ports.wired.size(); i++) {
        // The index counts from 0 and LanSplit from 1, hence i + 1. With LanSplit 5, indexes 1 to
        // 4 (ports 2 to 5) join bridge-lan and port 6 onwards joins bridge-hotspot.
        bool lan = static_cast<int>(i + 1) <= r.model.LanSplit;
        r.add("/interface/bridge/port",
              {"interface", ports.wired[i], "bridge", lan ? "bridge-lan" : "bridge-hotspot",
               "comment", "defconf"});
    }
    for (const auto* list : {&ports.sfp, &ports.wireless})
        for (const auto& port : *list)
            r.add("/interface/bridge/port", {"interface", port, "bridge", "bridge-hotspot"});

    // The firewall and NAT rules below match these lists rather than interfaces, so moving the
    // uplink or adding a local network only takes a change of members. Both bridges are in LAN, so
    // the input rule for !LAN spares hotspot clients as well.
    r.add("/interface/list", {"name", "WAN", "comment", "defconf"});
    r.add("/interface/list", {"name", "LAN", "comment", "defconf"});
    r.add("/interface/list/member",
          {"list", "LAN", "interface", "bridge-lan", "comment", "defconf"});
    r.add("/interface/list/member", {"list", "LAN", "interface", "bridge-hotspot"});
    r.add("/interface/list/member", {"list", "WAN", "interface", "ether1", "comment", "defconf"});

    r.add("/ip/pool", {"name", "dhcp_pool0", "ranges", "192.168.88.10-192.168.88.254"});
    r.add("/ip/pool", {"name", "hs-pool-1", "ranges", "10.5.50.2-10.5.50.254"});
    r.add("/ip/pool", {"name", "pppoe-pool", "ranges", "10.10.10.2-10.10.10.254"});

    r.add("/ip/address",
          {"address", "192.168.88.1/24", "interface", "bridge-lan", "comment", "defconf"});
    r.add("/ip/address",
          {"address", "10.5.50.1/24", "interface", "bridge-hotspot", "comment", "hotspot network"});

    r.add("/ip/dhcp-client", {"interface", "ether1", "comment", "defconf"});
    r.add("/ip/dhcp-server", {"name", "defconf", "interface", "bridge-lan", "address-pool",
                              "dhcp_pool0", "lease-time", "30m"});
    r.add("/ip/dhcp-server", {"name", "dhcp-hotspot", "interface", "bridge-hotspot", "address-pool",
                              "hs-pool-1", "lease-time", "1h"});
    // Gateway and DNS server are the router's own address on that bridge, so they must change
    // together with the /ip/address rows above.
    r.add("/ip/dhcp-server/network", {"address", "192.168.88.0/24", "gateway", "192.168.88.1",
                                      "dns-server", "192.168.88.1", "comment", "defconf"});
    r.add("/ip/dhcp-server/network", {"address", "10.5.50.0/24", "gateway", "10.5.50.1",
                                      "dns-server", "10.5.50.1", "comment", "hotspot network"});

    // DHCP clients are told to ask the router for names, which needs allow-remote-requests; the
    // input rule that drops what does not come from LAN keeps the resolver closed to the uplink.
    r.setS("/ip/dns",
           {"servers", "8.8.8.8,1.1.1.1", "allow-remote-requests", "true", "cache-used", "42KiB"});
    r.add("/ip/dns/static",
          {"name", kRouterHostName, "address", "192.168.88.1", "comment", "defconf"});

    struct Rule {
        const char* chain;
        const char* action;
        // Matchers as a flat list of key, value, key, value; the length must be even, or the pairs
        // after it in the row would shift.
        std::vector<std::string> match;
        const char* comment;
    };
    // The order is part of the meaning, as the first rule that decides a packet wins within its
    // chain. Replies to the router's own connections arrive on the uplink and must be accepted
    // before the !LAN drop; ICMP is accepted before it too, so the router answers pings from
    // outside. In forward, the last rule drops only new WAN connections that no dstnat rule has
    // redirected.
    const Rule filter[] = {
        {"input",
         "accept",
         {"connection-state", "established,related,untracked"},
         "defconf: accept established,related,untracked"},
        {"input", "drop", {"connection-state", "invalid"}, "defconf: drop invalid"},
        {"input", "accept", {"protocol", "icmp"}, "defconf: accept ICMP"},
        {"input",
         "accept",
         {"dst-address", "127.0.0.1"},
         "defconf: accept to local loopback (for CAPsMAN)"},
        {"input", "drop", {"in-interface-list", "!LAN"}, "defconf: drop all not coming from LAN"},
        {"forward",
         "fasttrack-connection",
         {"connection-state", "established,related"},
         "defconf: fasttrack"},
        {"forward",
         "accept",
         {"connection-state", "established,related,untracked"},
         "defconf: accept established,related, untracked"},
        {"forward", "drop", {"connection-state", "invalid"}, "defconf: drop invalid"},
        {"forward",
         "drop",
         {"connection-state", "new", "connection-nat-state", "!dstnat", "in-interface-list", "WAN"},
         "defconf: drop all from WAN not DSTNATed"},
    };
    // Each row becomes one flat list with the comment last, for example chain, input, action,
    // drop, connection-state, invalid, comment, "defconf: drop invalid".
    for (const Rule& rule : filter) {
        std::vector<std::string> kv = {"chain", rule.chain, "action", rule.action};
        kv.insert(kv.end(), rule.match.begin(), rule.match.end());
        kv.insert(kv.end(), {"comment", rule.comment});
        r.add("/ip/firewall/filter", kv);
    }
    r.add("/ip/firewall/nat", {"chain", "srcnat", "action", "masquerade", "out-interface-list",
                               "WAN", "comment", "defconf: masquerade"});
    // Matches by source whatever the outgoing interface, so hotspot clients are also hidden behind
    // the router's address towards the LAN, where the WAN rule above does not apply.
    r.add("/ip/firewall/nat", {"chain", "srcnat", "action", "masquerade", "src-address",
                               "10.5.50.0/24", "comment", "masquerade hotspot network"});
}

// Needs the bridge and pool from defconfNetwork. Profiles are added before the server and the user
// that name them.
void defconfHotspot(Router& r) {
    r.add("/ip/hotspot/profile",
          {"name", "hsprof1", "hotspot-address", "10.5.50.1", "dns-name", kHotspotDNSName,
           "html-directory", "hotspot", "login-by", "cookie,http-chap,http-pap,mac-cookie"});
    r.add("/ip/hotspot/user/profile", {"name", "1-hour", "rate-limit", "2M/2M", "shared-users", "1",
                                       "keepalive-timeout", "2m"});
    r.add("/ip/hotspot/user/profile",
          {"name", "1-day", "rate-limit", "3M/5M", "shared-users", "1"});
    r.add("/ip/hotspot/user/profile",
          {"name", "1-week", "rate-limit", "5M/10M", "shared-users", "2"});
    // Shares hs-pool-1 with the dhcp-hotspot server, so both draw on the same 253 addresses.
    r.add("/ip/hotspot", {"name", "hotspot1", "interface", "bridge-hotspot", "address-pool",
                          "hs-pool-1", "profile", "hsprof1", "idle-timeout", "none"});
    // The sample voucher is drawn afresh so that no router shares a known login.
    const std::string voucher = randomText("abcdefghijklmnopqrstuvwxyz", 4);
    // One word serves as both name and password, as on a printed voucher. The hour comes from
    // limit-uptime on the user; the 1-hour profile itself only sets rate, sharing and keepalive.
    r.add("/ip/hotspot/user",
          {"server", "hotspot1", "name", voucher, "password", voucher, "profile", "1-hour",
           "limit-uptime", "1h", "comment", "sample voucher"});
    r.add("/ip/hotspot/walled-garden", {"dst-host", kWalledGardenHosts, "action", "allow",
                                        "comment", "example walled garden entry"});
}

// Needs bridge-lan and pppoe-pool from defconfNetwork. The profiles come first because the server
// and the customers refer to them by name.
void defconfPPPoE(Router& r) {
    for (const auto& [name, rate] : std::vector<std::pair<const char*, const char*>>{
             {"pppoe-10M", "10M/10M"}, {"pppoe-20M", "20M/20M"}})
        r.add("/ppp/profile",
              {"name", name, "local-address", "10.10.10.1", "remote-address", "pppoe-pool",
               "rate-limit", rate, "dns-server", "8.8.8.8,1.1.1.1", "only-one", "yes"});
    r.add("/interface/pppoe-server/server",
          {"service-name", "service1", "interface", "bridge-lan", "default-profile", "pppoe-10M",
           "one-session-per-host", "true", "disabled", "false"});
    // One fresh password for the sample customers, for the same reason as the voucher.
    const std::string pass = randomText("0123456789", 4);
    r.add("/ppp/secret", {"name", "client1", "password", pass, "service", "pppoe", "profile",
                          "pppoe-10M", "comment", "sample PPPoE customer"});
    r.add("/ppp/secret",
          {"name", "client2", "password", pass, "service", "pppoe", "profile", "pppoe-20M"});
    // A disabled secret keeps the customer's row while refusing the login, which shows how to
    // suspend an account without deleting it.
    r.add("/ppp/secret", {"name", "client3", "password", pass, "service", "pppoe", "profile",
                          "pppoe-10M", "disabled", "true", "comment", "suspended - unpaid"});
}

// The limit covers only LAN addresses; hotspot clients (10.5.50.x) and PPPoE customers
// (10.10.10.x) fall outside the target. Both values are already in the form that queueAdd
// produces, so it leaves them as they are.
void defconfQueue(Router& r) {
    r.add("/queue/simple", {"name", "LAN-total", "target", "192.168.88.0/24", "max-limit",
                            "50M/50M", "comment", "limit whole LAN"});
}

void defconfScripts(Router& r) {
    r.add("/tool/netwatch",
          {"host", "8.8.8.8", "type", "simple", "interval", "10s", "comment", "internet check"});
    // The source is two script lines joined by a newline: the first writes to the log, the second
    // prints to the console.
    r.add("/system/script", {"name", "hello", "source",
                             ":log info \"Hello from Nelvar script\"\n:put \"hello world\"",
                             "comment", "example script"});
}

}  // namespace nelvar
