// The verdict of the connection diagnosis from what its checks found.
#include "realrouter/diagnose.h"

#include <gtest/gtest.h>

#include "realrouter/bridge.h"

namespace nelvar {
namespace {

using json = nlohmann::ordered_json;

// Port states in table order: api, api-ssl, ssh, ftp, winbox, www, telnet.
Diagnosis found(const RealOpts& o, std::vector<std::string> states,
                std::vector<std::string> details = {}) {
    // Builds the diagnosis as the checks would have left it, without touching the network. The
    // rows come from portTable, so their port numbers and needs follow the options given.
    Diagnosis d;
    d.Host = o.Host;
    d.Ports = portTable(o);
    for (size_t i = 0; i < d.Ports.size(); i++) {
        // States left out count as refused: {"open"} means that the API port is open and the other
        // six refuse. Details left out keep what portTable put there.
        d.Ports[i].State = i < states.size() ? states[i] : "refused";
        if (i < details.size()) d.Ports[i].Detail = details[i];
    }
    return d;
}

// The ports are left at their defaults, which is why the expected texts name 8728 for the API and
// 22 for SSH.
RealOpts opts(const std::string& host = "192.168.88.1") {
    RealOpts o;
    o.Host = host;
    o.User = "admin";
    return o;
}

TEST(Diagnose, Cases) {
    // An empty firstExplain means that the first explanation is not compared for that case.
    // fixTitles is compared every time, so an empty list there requires that no fix is offered.
    struct Case {
        const char* name;
        std::vector<std::string> states, details;
        NetError err;
        std::string headline, firstExplain;
        std::vector<std::string> fixTitles;
    };
    // Shared by the cases where the API port gave no reply or could not be reached and no login
    // error was recorded. With a login error, as in A3, the text must speak about the login
    // instead.
    const std::string notChecked =
        "Your user name and password were not checked: the connection stopped before the login.";
    // Each case combines port states, greetings and a login error. In D the API port is silent
    // while SSH is open, so the error can only come from SSH, and the fixes cover both the
    // firewall and the user.
    const Case cases[] = {
        {"A1", {"open"}, {}, {}, "The router answers on the API port (8728).", "", {}},
        {"A3",
         {"open"},
         {},
         NetError::trap("invalid user name or password (6)"),
         "The router rejected the user name or password.",
         "RouterOS answered: invalid user name or password (6). User names and passwords are "
         "case-sensitive. A user can also be limited to certain addresses (System > Users > "
         "Allowed Address), which gives the same answer.",
         {"Check the user on the router"}},
        {"A2",
         {"open"},
         {},
         NetError::trap("not enough permissions (9): policy"),
         "The router accepted the password but this user is not allowed to use the API.",
         "",
         {"Use a user in the full group"}},
        {"B",
         {"refused", "refused", "refused", "refused", "refused", "refused", "refused"},
         {},
         {},
         "A device at 192.168.88.1 answered, but it refuses every MikroTik port.",
         "",
         {"Check the router's address", "Connect from the LAN side"}},
        {"C with SSH",
         {"refused", "refused", "open", "refused", "open"},
         {"", "", "SSH-2.0-ZUVUZA"},
         {},
         "The router answered, but refused the API port (8728).",
         "",
         {"Turn the API service on", "Connect over SSH instead"}},
        {"D",
         {"silent", "silent", "open", "silent", "silent", "silent", "silent"},
         {},
         NetError::trap("invalid user name or password (SSH)"),
         "The API port gets no reply, and SSH (port 22) refused the login.",
         "",
         {"Let this PC through the router's firewall", "Check the user on the router"}},
        {"E",
         {"silent", "silent", "silent", "silent", "open", "open", "silent"},
         {},
         {},
         "The router is reachable (WinBox (8291), WebFig (80) answered), but the API port gets "
         "no reply.",
         notChecked,
         {"Let this PC through the router's firewall", "Check the service's allowed addresses"}},
        {"F",
         {"error", "silent", "silent", "open", "silent", "silent", "silent"},
         {"tls: handshake failure"},
         {},
         "The API port (8728) could not be checked: tls: handshake failure",
         "",
         {}},
        {"H",
         {"unreachable", "unreachable", "unreachable", "unreachable", "unreachable", "unreachable",
          "unreachable"},
         {},
         {},
         "This PC has no way to reach 192.168.88.1.",
         notChecked,
         {"Check the router's address", "Connect from the LAN side"}},
        {"I",
         {"silent", "silent", "silent", "silent", "silent", "silent", "silent"},
         {},
         {},
         "Nothing at 192.168.88.1 answered on any MikroTik port.",
         notChecked,
         {"Check the router's address", "Connect from the LAN side",
          "Let this PC through the router's firewall"}},
    };
    for (const Case& c : cases) {
        RealOpts o = opts();
        Diagnosis d = found(o, c.states, c.details);
        explainDiagnosis(d, c.err, o);
        EXPECT_EQ(d.Headline, c.headline) << c.name;
        if (!c.firstExplain.empty()) {
            // Stops the test before the next line would index an empty list.
            ASSERT_FALSE(d.Explain.empty()) << c.name;
            EXPECT_EQ(d.Explain[0], c.firstExplain) << c.name;
        }
        std::vector<std::string> titles;
        for (const FixStep& f : d.Fix) titles.push_back(f.Title);
        // Comparing the whole list makes a missing, extra or reordered step fail, not just a wrong
        // title.
        EXPECT_EQ(titles, c.fixTitles) << c.name;
    }
}

// The steps share o and d. found() replaces d each time, but changes to o last until it is reset,
// so the TLS options set midway also apply to the moved-port step after them.
TEST(Diagnose, FindingsAndSharedPieces) {
    RealOpts o = opts();
    // Same network, the ARP table read, and nobody has the address: case G.
    Diagnosis d = found(o, {"unreachable", "unreachable", "unreachable", "unreachable",
                            "unreachable", "unreachable", "unreachable"});
    // Both flags are needed for this verdict: a silent neighbour says something about the address
    // only if it is on the same network and the ARP table could be read. The MAC stays empty,
    // meaning nobody claimed the address.
    d.SameNet = true;
    d.ARPRead = true;
    d.LocalIP = "192.168.88.20";
    d.LocalNet = "192.168.88.0/24";
    explainDiagnosis(d, {}, o);
    EXPECT_EQ(d.Headline,
              "Nothing answered at 192.168.88.1. No device on this network seems to use that "
              "address.");
    EXPECT_EQ(d.Explain[1],
              "This PC (192.168.88.20) is on the same network (192.168.88.0/24) and asked who has "
              "192.168.88.1, but no device replied, not even at the network level. The router is "
              "off, unplugged, or has a different address.");

    // A RouterOS FTP greeting wins over a foreign SSH greeting.
    d = found(
        o, {"refused", "refused", "open", "open"},
        {"", "", "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3", "220 MikroTik 6.49.10 FTP server"});
    explainDiagnosis(d, {}, o);
    EXPECT_EQ(d.MikroTik, "the FTP greeting says RouterOS 6.49.10");
    // With the FTP greeting recognised, the Debian SSH greeting must not leave a "may not be a
    // MikroTik" remark behind.
    EXPECT_EQ(d.Other, "");
    EXPECT_EQ(d.Explain.back(), "It is a MikroTik: the FTP greeting says RouterOS 6.49.10.");

    // A foreign FTP greeting of 100 bytes is quoted cut to 60.
    const std::string greeting = "220 " + std::string(96, 'x');
    // The greeting is "220 " plus 96 letters, 100 bytes in all. The quote keeps the first 60, that
    // is "220 " and 56 letters, followed by an ellipsis.
    d = found(o, {"refused", "refused", "refused", "open"}, {"", "", "", greeting});
    explainDiagnosis(d, {}, o);
    EXPECT_EQ(d.Other, "the FTP greeting is \"" + greeting.substr(0, 60) + "…\"");
    EXPECT_EQ(d.Explain.back(),
              "The device at 192.168.88.1 may not be a MikroTik: " + d.Other + ".");

    // TLS on 8729: the plain API row is informational and the TLS row is the one in use.
    o.TLS = true;
    o.APIPort = 8729;
    o.Files = true;
    // Index 1 is api-ssl, so the TLS port is open while the plain API and FTP refuse. As files are
    // wanted, the refused FTP port adds a last fix even though the headline is good.
    d = found(o, {"refused", "open", "refused", "refused"});
    EXPECT_EQ(d.Ports[0].Port, 8728);
    EXPECT_EQ(d.Ports[0].Need, "");
    EXPECT_EQ(d.Ports[1].Need, "clone, test, run /import (TLS)");
    explainDiagnosis(d, {}, o);
    EXPECT_EQ(d.Headline, "The router answers on the API port (8729).");
    ASSERT_FALSE(d.Fix.empty());
    EXPECT_EQ(d.Fix.back().Title, "Turn on FTP to copy hotspot pages");
    EXPECT_EQ(d.Fix.back().Cmd, "/ip service enable ftp");
    // api-ssl moved to another port: that port is the one checked and named.
    o.APIPort = 8989;
    d = found(o, {"refused", "open", "refused", "refused"});
    // The changed port lands in the api-ssl row because TLS is on; the plain API row keeps 8728.
    EXPECT_EQ(d.Ports[0].Port, 8728);
    EXPECT_EQ(d.Ports[1].Port, 8989);
    explainDiagnosis(d, {}, o);
    EXPECT_EQ(d.Headline, "The router answers on the API port (8989).");

    // Other routers heard by discovery, when this one was not.
    o = opts();
    d = found(o, {"silent", "silent", "silent", "silent", "silent", "silent", "silent"});
    // The entries are joined with "; " exactly as given, so one with no model or version still
    // appears as "ap ( , RouterOS )".
    d.Others = {"192.168.88.2: core (RB5009UG+S+, RouterOS 7.16)",
                "192.168.88.3: ap ( , RouterOS )"};
    explainDiagnosis(d, {}, o);
    EXPECT_EQ(d.Explain.back(),
              "MikroTik discovery sees other routers on this network: 192.168.88.2: core "
              "(RB5009UG+S+, RouterOS 7.16); 192.168.88.3: ap ( , RouterOS ). If one of them is "
              "the router you mean, use that address.");

    // The PC's own address with another simulator listening on it.
    d = found(o, {"open"});
    // With the API port open, being on this PC is only a remark at the end of the explanation. It
    // is also the only one, as the size check on the JSON below confirms.
    d.Self = true;
    explainDiagnosis(d, {}, o);
    EXPECT_EQ(d.Explain.back(),
              "192.168.88.1 is this PC's own address. That is fine if a CHR or another Nelvar "
              "runs on this PC; otherwise enter the router's address.");

    // Fields with nothing to say differ: fix is still written as an empty array, while mac is left
    // out. This JSON type keeps insertion order and compares by it, so the port row must have just
    // these six keys in this order.
    json j = d;
    EXPECT_EQ(j["explain"].size(), 1u);
    EXPECT_EQ(j["fix"], json::array());
    EXPECT_FALSE(j.contains("mac"));
    EXPECT_EQ(j["ports"][0], (json{{"svc", "api"},
                                   {"name", "API"},
                                   {"port", 8728},
                                   {"state", "open"},
                                   {"ms", 0},
                                   {"need", "clone, test, run /import"}}));
}

// Runs the real diagnosis, not a prepared one, on a reserved name that does not resolve. It must
// stop at the lookup: the seven port rows are listed, but their states stay empty because none was
// checked.
TEST(Diagnose, UnknownName) {
    RealOpts o = opts("nosuch.invalid");
    Diagnosis d = diagnoseRouter({}, o);
    EXPECT_EQ(d.Headline, "Nelvar could not find the address nosuch.invalid.");
    EXPECT_EQ(d.Explain,
              std::vector<std::string>{"Type the router's IP address, for example 192.168.88.1."});
    EXPECT_TRUE(d.Fix.empty());
    ASSERT_EQ(d.Ports.size(), 7u);
    for (const PortCheck& p : d.Ports) EXPECT_EQ(p.State, "");
}

}  // namespace
}  // namespace nelvar
