// The interface table, its typed views and the menus that hang off interfaces, in menu order.
// Every interface lives in the one /interface table; each view shows and adds the items of one
// `type`, which is why /interface itself refuses add from users.
#include "core/schema.h"

namespace nelvar {

// Builds the interface menus, one M() call each with a path, a title and a list of options. A
// field is one string of up to three parts split by bars: name, default, then traits separated by
// commas, so l2mtu|1580|ro,int is a read-only integer that starts at 1580. cols() and flg() repeat
// field names as plain text, so a renamed field must be changed there too. Menus with view()
// describe rows of /interface through fields and defaults of their own; the rest hold separate
// records, several of which point back at an interface with ref=/interface.
void catalogInterfaces() {
    // The type is read-only because a row's type comes from the second argument of view() in the
    // menu that describes it. Defaults here are not binding on the views: l2mtu is 1580 here,
    // 65535 for a bridge and 1600 for wireless. A command is looked up by menu path plus name, so
    // blink is registered in commands.cpp as /interface/blink, where it is accepted and does
    // nothing.
    M("/interface", "Interfaces",
      {noadd(), uniq("name"), cols("name,type,actual-mtu,l2mtu,tx-byte,rx-byte"),
       flg("D:dynamic,X:disabled,R:running,S:slave"), cmds("monitor-traffic,reset-counters,blink"),
       fl({"name||req",
           "default-name||ro",
           "type||ro",
           "mtu|1500",
           "actual-mtu|1500|ro,int",
           "l2mtu|1580|ro,int",
           "max-l2mtu|9578|ro,int",
           "mac-address||ro",
           "last-link-up-time||ro",
           "last-link-down-time||ro",
           "link-downs|0|ro,int",
           "rx-byte|0|ro,int",
           "tx-byte|0|ro,int",
           "rx-packet|0|ro,int",
           "tx-packet|0|ro,int",
           "rx-drop|0|ro,int",
           "tx-drop|0|ro,int",
           "tx-queue-drop|0|ro,int",
           "rx-error|0|ro,int",
           "tx-error|0|ro,int",
           "fp-rx-byte|0|ro,int",
           "fp-tx-byte|0|ro,int",
           "fp-rx-packet|0|ro,int",
           "fp-tx-packet|0|ro,int",
           "running|false|ro,bool",
           "slave|false|ro,bool",
           "dynamic|false|ro,bool",
           "inactive|false|ro,bool",
           "comment",
           "disabled|false|bool"})});

    // The row type is ether, not the menu's name. The two literals of advertise join into one
    // default, and the comma ending the first is part of that value; a comma after its closing
    // quote would start a new field. Unlike in /interface, mac-address can be written here. In
    // commands.cpp blink and reset-mac-address are accepted without effect.
    M("/interface/ethernet", "Ethernet",
      {view("/interface", "ether"), noadd(), norm(), uniq("name"),
       cols("name,mtu,mac-address,arp,switch"), flg("X:disabled,R:running,S:slave"),
       cmds("monitor,reset-counters,blink,reset-mac-address,cable-test"),
       fl({"name||req",
           "default-name||ro",
           "mtu|1500",
           "l2mtu|1580|ro,int",
           "mac-address",
           "orig-mac-address||ro",
           "arp|enabled|enum=enabled/disabled/proxy-arp/reply-only/local-proxy-arp",
           "arp-timeout|auto",
           "auto-negotiation|true|bool",
           "advertise|10M-baseT-half,10M-baseT-full,100M-baseT-half,100M-baseT-full,"
           "1G-baseT-half,1G-baseT-full",
           "speed|1G-baseT-full",
           "full-duplex|true|bool",
           "tx-flow-control|off",
           "rx-flow-control|off",
           "loop-protect|default",
           "switch|switch1|ro",
           "poe-out||ro",
           "running|false|ro,bool",
           "slave|false|ro,bool",
           "rx-byte|0|ro,int",
           "tx-byte|0|ro,int",
           "rx-packet|0|ro,int",
           "tx-packet|0|ro,int",
           "comment",
           "disabled|false|bool"})});

    // The mtu has no int trait because its default is the word auto; the number shows in the
    // read-only actual-mtu. The priority is text as well, written in hex: 0x8000 is 32768. A name
    // may be left out, since it has a default instead of req.
    M("/interface/bridge", "Bridge",
      {view("/interface", "bridge"), uniq("name"), cols("name,mtu,mac-address,protocol-mode"),
       flg("X:disabled,R:running"),
       fl({"name|bridge1",
           "mtu|auto",
           "actual-mtu|1500|ro,int",
           "l2mtu|65535|ro,int",
           "arp|enabled",
           "arp-timeout|auto",
           "mac-address||ro",
           "protocol-mode|rstp|enum=none/stp/rstp/mstp",
           "priority|0x8000",
           "auto-mac|true|bool",
           "admin-mac",
           "ageing-time|5m|dur",
           "igmp-snooping|false|bool",
           "dhcp-snooping|false|bool",
           "fast-forward|true|bool",
           "vlan-filtering|false|bool",
           "ingress-filtering|true|bool",
           "running|false|ro,bool",
           "comment",
           "disabled|false|bool"})});

    // Both interface and bridge refer to /interface, because bridges are rows of that same table.
    // Menus with stdf() do not list comment or disabled themselves, though flags such as X here
    // still rely on disabled.
    M("/interface/bridge/port", "Bridge Ports",
      {stdf(), cols("interface,bridge,horizon,pvid,role,status"),
       flg("I:inactive,X:disabled,D:dynamic,H:hw"),
       fl({"interface||ref=/interface,req", "bridge||ref=/interface,req", "horizon|none",
           "pvid|1|int", "priority|0x80", "path-cost|10", "internal-path-cost|10", "edge|auto",
           "point-to-point|auto", "frame-types|admit-all", "ingress-filtering|true|bool",
           "trusted|false|bool", "hw|true|bool", "status||ro", "role||ro", "inactive|false|ro,bool",
           "dynamic|false|ro,bool"})});

    // Nothing here can be written, as each field is ro. The dynamic field starts true, while in
    // the other interface menus that have it, it starts false.
    M("/interface/bridge/host", "Bridge Hosts",
      {dyn(), cols("mac-address,on-interface,bridge,age"),
       flg("X:disabled,I:invalid,D:dynamic,L:local,E:external"),
       fl({"mac-address||ro", "on-interface||ro", "bridge||ro", "vid||ro", "age||ro",
           "local|false|ro,bool", "dynamic|true|ro,bool"})});

    // What the user sets (tagged, untagged) and what is in force (current-tagged,
    // current-untagged) are separate fields, so the status never overwrites the setting.
    M("/interface/bridge/vlan", "Bridge VLANs",
      {stdf(), cols("bridge,vlan-ids,tagged,untagged"),
       fl({"bridge||ref=/interface,req", "vlan-ids||req", "tagged", "untagged",
           "current-tagged||ro", "current-untagged||ro", "dynamic|false|ro,bool"})});

    // The vlan-id has no default and is marked req, so it must be given. The interface it runs on
    // is a row of the same table that holds the VLAN itself.
    M("/interface/vlan", "VLAN",
      {view("/interface", "vlan"), uniq("name"), cols("name,mtu,arp,vlan-id,interface"),
       flg("X:disabled,R:running"),
       fl({"name|vlan1", "mtu|1500", "actual-mtu|1500|ro,int", "l2mtu|1576|ro,int",
           "mac-address||ro", "arp|enabled", "arp-timeout|auto", "vlan-id||int,req",
           "interface||ref=/interface,req", "use-service-tag|false|bool", "loop-protect|default",
           "running|false|ro,bool", "comment", "disabled|false|bool"})});

    // The security-profile refers to a menu made further down, so M() cannot insist that the
    // target of a ref exists yet. The two literals of mode form one field, and the slash ending
    // the first separates two enum options. Slashes in band and channel-width are plain text,
    // because those fields have no enum.
    M("/interface/wireless", "Wireless",
      {view("/interface", "wlan"), uniq("name"),
       cols("name,mode,ssid,band,frequency,channel-width"), flg("X:disabled,R:running"),
       cmds("scan,monitor,reset-configuration"),
       fl({"name||req",
           "default-name||ro",
           "mtu|1500",
           "l2mtu|1600|ro,int",
           "mac-address||ro",
           "arp|enabled",
           "interface-type||ro",
           "mode|ap-bridge|enum=ap-bridge/bridge/station/station-bridge/station-pseudobridge/"
           "alignment-only/nstreme-dual-slave/wds-slave/monitor",
           "ssid|MikroTik",
           "band|2ghz-b/g/n",
           "frequency|auto",
           "channel-width|20/40mhz-XX",
           "country|etsi",
           "installation|indoor",
           "wireless-protocol|802.11",
           "security-profile|default|ref=/interface/wireless/security-profiles",
           "wps-mode|disabled",
           "hide-ssid|false|bool",
           "default-forwarding|true|bool",
           "default-authentication|true|bool",
           "tx-power-mode|default",
           "antenna-gain|3|int",
           "radio-name||ro",
           "running|false|ro,bool",
           "rx-byte|0|ro,int",
           "tx-byte|0|ro,int",
           "comment",
           "disabled|false|bool"})});

    // Here bridge is a yes-or-no flag shown as B, not a reference as in the bridge menus. The
    // comment is the one field without ro.
    M("/interface/wireless/registration-table", "Registration",
      {dyn(), cols("interface,mac-address,uptime,signal-strength,tx-rate,rx-rate"),
       flg("A:ap,W:wds,B:bridge"),
       fl({"interface||ro", "radio-name||ro", "mac-address||ro", "ap|false|ro,bool",
           "wds|false|ro,bool", "bridge|false|ro,bool", "rx-rate||ro", "tx-rate||ro", "packets||ro",
           "bytes||ro", "uptime||ro", "last-activity||ro", "signal-strength||ro",
           "signal-to-noise||ro", "tx-ccq||ro", "p-throughput||ro", "authentication-type||ro",
           "encryption||ro", "comment"})});

    // The star flag follows the read-only default field, so a user cannot mark a profile as the
    // default one by setting it.
    M("/interface/wireless/security-profiles", "Security Profiles",
      {uniq("name"), cols("name,mode,authentication-types,unicast-ciphers,group-ciphers"),
       flg("*:default"),
       fl({"name||req",
           "mode|none|enum=none/static-keys-required/static-keys-optional/dynamic-keys",
           "authentication-types", "unicast-ciphers|aes-ccm", "group-ciphers|aes-ccm",
           "wpa-pre-shared-key||hide", "wpa2-pre-shared-key", "supplicant-identity|MikroTik",
           "default|false|ro,bool", "comment"})});

    // The signal-range keeps both ends in one text value, -120..120. The interface is text rather
    // than a ref, which lets it hold the word any.
    M("/interface/wireless/access-list", "Access List",
      {stdf(), cols("mac-address,interface,signal-range,authentication,forwarding"),
       fl({"mac-address", "interface|any", "signal-range|-120..120", "authentication|true|bool",
           "forwarding|true|bool", "ap-tx-limit|0", "client-tx-limit|0", "vlan-mode|default"})});

    // The dots are part of the field names, so cols() has to spell configuration.ssid in full.
    // Enum options are split by slashes, so a value such as 20/40mhz could not be one option of an
    // enum; channel.width is free text.
    M("/interface/wifi", "WiFi",
      {view("/interface", "wifi"), uniq("name"),
       cols("name,mac-address,configuration.ssid,channel.band,configuration.mode"),
       flg("X:disabled,R:running"), cmds("scan,monitor"),
       fl({"name||req",
           "default-name||ro",
           "mtu|1500",
           "l2mtu|1560|ro,int",
           "mac-address||ro",
           "arp|enabled",
           "configuration.mode|ap|enum=ap/station/station-bridge",
           "configuration.ssid|MikroTik",
           "configuration.country|Etsi",
           "configuration.hide-ssid|false|bool",
           "channel.band|2ghz-ax|enum=2ghz-ax/2ghz-n/2ghz-g/5ghz-ax/5ghz-ac/5ghz-n/5ghz-a",
           "channel.width|20/40mhz",
           "channel.frequency",
           "security.authentication-types|wpa2-psk,wpa3-psk",
           "security.passphrase",
           "running|false|ro,bool",
           "rx-byte|0|ro,int",
           "tx-byte|0|ro,int",
           "comment",
           "disabled|false|bool"})});

    // The authorized field starts true, so a row counts as authorized unless its value is set
    // otherwise.
    M("/interface/wifi/registration-table", "WiFi Registration",
      {dyn(), cols("interface,ssid,mac-address,uptime,signal,tx-rate,rx-rate"),
       fl({"interface||ro", "ssid||ro", "mac-address||ro", "uptime||ro", "last-activity||ro",
           "signal||ro", "auth-type||ro", "band||ro", "tx-rate||ro", "rx-rate||ro", "packets||ro",
           "bytes||ro", "authorized|true|ro,bool"})});

    // This menu holds only the lists; which interfaces belong to them is kept in
    // /interface/list/member. The star marks builtin, which users cannot set.
    M("/interface/list", "Interface Lists",
      {uniq("name"), cols("name,include,exclude"), flg("D:dynamic,*:builtin"),
       fl({"name||req", "include", "exclude", "builtin|false|ro,bool", "dynamic|false|ro,bool",
           "comment"})});

    // Each row pairs one list with one interface and needs both, so an interface that belongs to
    // two lists takes two rows.
    M("/interface/list/member", "Interface List Members",
      {stdf(), cols("list,interface"), flg("X:disabled,D:dynamic"),
       fl({"list||ref=/interface/list,req", "interface||ref=/interface,req",
           "dynamic|false|ro,bool"})});

    // This is a table of its own, not a view, and it is made before its parent path
    // /interface/pppoe-server, so M() must accept a child first. The commas in authentication
    // belong to the default, since traits begin only after the second bar.
    M("/interface/pppoe-server/server", "PPPoE Servers",
      {stdf(), cols("service-name,interface,max-mtu,max-mru,mrru,default-profile,authentication"),
       flg("X:disabled,I:invalid"),
       fl({"service-name||req", "interface||ref=/interface,req", "max-mtu|auto", "max-mru|auto",
           "mrru|disabled", "authentication|pap,chap,mschap1,mschap2", "keepalive-timeout|10",
           "one-session-per-host|false|bool", "max-sessions|unlimited", "pado-delay|0",
           "default-profile|default|ref=/ppp/profile", "invalid|false|ro,bool"})});

    // Rows of type pppoe-in cannot be added by users, and name is read-only too. Only comment and
    // disabled can be written.
    M("/interface/pppoe-server", "PPPoE Server Interfaces",
      {view("/interface", "pppoe-in"), noadd(), cols("name,user,service,remote-address,uptime"),
       flg("D:dynamic,X:disabled,R:running"),
       fl({"name||ro", "user||ro", "service||ro", "remote-address||ro", "mtu||ro", "mru||ro",
           "encoding||ro", "uptime||ro", "running|false|ro,bool", "dynamic|false|ro,bool",
           "rx-byte|0|ro,int", "tx-byte|0|ro,int", "comment", "disabled|false|bool"})});

    // The type is pppoe-out, so these rows stay apart from the pppoe-in ones although both are in
    // /interface. The interface the client runs on must be given.
    M("/interface/pppoe-client", "PPPoE Client",
      {view("/interface", "pppoe-out"), uniq("name"),
       cols("name,max-mtu,max-mru,mrru,interface,user"), flg("X:disabled,R:running"),
       cmds("monitor"),
       fl({"name|pppoe-out1", "max-mtu|auto", "max-mru|auto", "mrru|disabled",
           "interface||ref=/interface,req", "user", "password", "profile|default|ref=/ppp/profile",
           "service-name", "ac-name", "add-default-route|false|bool",
           "default-route-distance|1|int", "dial-on-demand|false|bool", "use-peer-dns|false|bool",
           "allow|pap,chap,mschap1,mschap2", "keepalive-timeout|10", "running|false|ro,bool",
           "comment", "disabled|false|bool"})});

    // One set of values rather than a table, unlike the PPPoE servers, so it has no columns. The
    // use-ipsec default is the text no, not a bool, which would be written false.
    M("/interface/l2tp-server/server", "L2TP Server",
      {single(),
       fl({"enabled|false|bool", "max-mtu|1450", "max-mru|1450",
           "authentication|pap,chap,mschap1,mschap2", "default-profile|default-encryption",
           "use-ipsec|no", "ipsec-secret", "keepalive-timeout|30"})});

    // The lists in auth and cipher are single text defaults; their commas do not separate fields
    // or traits.
    M("/interface/ovpn-server/server", "OVPN Server",
      {single(),
       fl({"enabled|false|bool", "port|1194", "mode|ip", "protocol|tcp", "certificate|none",
           "require-client-certificate|false|bool", "auth|sha1,md5,sha256,sha512",
           "cipher|blowfish128,aes128-cbc", "default-profile|default"})});

    // Port 443 is the HTTPS port, over which SSTP runs.
    M("/interface/sstp-server/server", "SSTP Server",
      {single(), fl({"enabled|false|bool", "port|443", "certificate|none",
                     "authentication|pap,chap,mschap1,mschap2", "default-profile|default",
                     "tls-version|any"})});

    // Its authentication default is narrower than that of L2TP: mschap1 and mschap2, without pap
    // and chap.
    M("/interface/pptp-server/server", "PPTP Server",
      {single(),
       fl({"enabled|false|bool", "max-mtu|1450", "max-mru|1450", "authentication|mschap1,mschap2",
           "default-profile|default-encryption", "keepalive-timeout|30"})});

    // The keepalive default, 10s,10, is two values in one text, so the field cannot carry the dur
    // trait that a single time such as 5m has.
    M("/interface/eoip", "EoIP Tunnel",
      {view("/interface", "eoip"), uniq("name"),
       cols("name,mtu,local-address,remote-address,tunnel-id"), flg("X:disabled,R:running"),
       fl({"name|eoip-tunnel1", "mtu|auto", "mac-address||ro", "local-address",
           "remote-address||req", "tunnel-id|0|int", "ipsec-secret", "keepalive|10s,10",
           "running|false|ro,bool", "comment", "disabled|false|bool"})});

    // The row type is wg. WireGuard derives the public key from the private one, so only
    // private-key can be written.
    M("/interface/wireguard", "WireGuard",
      {view("/interface", "wg"), uniq("name"), cols("name,mtu,listen-port,private-key,public-key"),
       flg("X:disabled,R:running"),
       fl({"name|wireguard1", "mtu|1420", "listen-port|13231|int", "private-key", "public-key||ro",
           "running|false|ro,bool", "comment", "disabled|false|bool"})});

    // The endpoint fields are the user's setting, and the current-endpoint ones report the address
    // in use. In WireGuard a persistent-keepalive of zero, the default here, sends no keepalives.
    M("/interface/wireguard/peers", "WireGuard Peers",
      {stdf(), cols("interface,public-key,endpoint-address,endpoint-port,allowed-address"),
       fl({"interface||ref=/interface,req", "public-key||req", "endpoint-address",
           "endpoint-port|0|int", "allowed-address", "persistent-keepalive|0s|dur", "preshared-key",
           "last-handshake||ro", "rx||ro", "tx||ro", "current-endpoint-address||ro",
           "current-endpoint-port||ro"})});
}

}  // namespace nelvar
