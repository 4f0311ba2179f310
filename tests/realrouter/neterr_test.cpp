// How the bridge words a failure and the addresses it dials.
#include "realrouter/neterr.h"

#include <gtest/gtest.h>

#include "realrouter/bridge.h"
#include "realrouter/ssh_client.h"

namespace nelvar {
namespace {

// Checks two separate judgements on one error: the word for its kind, and whether it counts as a
// network failure. They need not agree: a reset connection has the kind "error" yet is a network
// failure, while a trap can be "refused" without being one.
TEST(NetErr, KindsAndNetworkFailures) {
    struct Case {
        NetError err;
        const char* kind;
        bool net;
    };
    // A default NetError means no failure, hence "open". Letter case matters for the end-of-stream
    // text: "EOF" counts as a network failure, "eof" does not.
    const Case cases[] = {
        {{}, "open", false},
        {NetError::text("dial tcp 10.0.0.1:8728: connect: connection refused"), "refused", true},
        {NetError::text("dial tcp 10.0.0.1:8728: connect: no route to host"), "unreachable", true},
        {NetError::text("dial tcp 10.0.0.1:8728: connect: network is unreachable"), "unreachable",
         true},
        {NetError::text("lookup nosuch.invalid: no such host"), "unreachable", true},
        {NetError::text("dial tcp 10.0.0.1:8728: i/o timeout"), "silent", true},
        {NetError::text("ssh: Timeout connecting to 10.0.0.1"), "silent", true},
        {NetError::text("the host did not properly respond"), "silent", true},
        {NetError{"no answer after 1m0s", false, true}, "silent", true},
        // a reset or a cut stream is a network failure without a state word of its own
        {NetError::text("read: connection reset by peer"), "error", true},
        {NetError::text("EOF"), "error", true},
        {NetError::text("eof"), "error", false},
        {NetError::text("ftp login failed: 530 Login incorrect"), "error", false},
        // the router's own refusal never counts as a network failure, whatever it says
        {NetError::trap("connection refused by policy"), "refused", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(netErrKind(c.err), c.kind) << c.err.Msg;
        EXPECT_EQ(isNetErr(c.err), c.net) << c.err.Msg;
    }
}

TEST(NetErr, FriendlyTexts) {
    const std::string a = "192.0.2.2:8988";
    EXPECT_EQ(friendlyNetErr("API", a, {}), "");
    // A trap is quoted as the router's own refusal of the login, while plain text is worded by its
    // kind. "EOF" has no wording of its own and ends in the general "failed" form.
    EXPECT_EQ(friendlyNetErr("API", a, NetError::trap("invalid user name or password (6)")),
              "API login to 192.0.2.2:8988 was refused by the router: invalid user name or "
              "password (6)");
    EXPECT_EQ(friendlyNetErr("SSH", a, NetError::text("i/o timeout")),
              "no reply from 192.0.2.2:8988 (SSH): the packets are being dropped on the way or by "
              "the router");
    EXPECT_EQ(friendlyNetErr("API", "192.0.2.2:1", NetError::text("connect: connection refused")),
              "192.0.2.2:1 refused the connection (API): that service is off or on another port");
    EXPECT_EQ(friendlyNetErr("FTP", a, NetError::text("connect: no route to host")),
              "192.0.2.2:8988 cannot be reached from this PC (FTP): connect: no route to host");
    EXPECT_EQ(friendlyNetErr("FTP", a, NetError::text("EOF")), "FTP to 192.0.2.2:8988 failed: EOF");
}

TEST(RealOpts, Addresses) {
    // An IPv6 host is put in brackets so that its colons cannot be taken for the port separator.
    // With no port set, TLS gives the API 8729 and leaves SSH at 22.
    RealOpts o;
    o.Host = "fe80::1";
    o.TLS = true;
    EXPECT_EQ(o.apiAddr(), "[fe80::1]:8729");
    EXPECT_EQ(o.sshAddr(), "[fe80::1]:22");
    o = RealOpts{};
    o.Host = "10.1.1.1";
    // The same -5 is treated differently: FTP falls back to 21, but the API address carries it
    // through unchanged.
    o.FTPPort = -5;
    o.APIPort = -5;
    o.SSHPort = 2222;
    EXPECT_EQ(o.ftpAddr(), "10.1.1.1:21");
    EXPECT_EQ(o.apiAddr(), "10.1.1.1:-5");
    EXPECT_EQ(o.sshAddr(), "10.1.1.1:2222");
    o.Method = "api";
    EXPECT_TRUE(o.useAPI());
    EXPECT_FALSE(o.mayUseSSH());
}

TEST(RealOpts, FolderListsAndLimits) {
    // Quotes are stripped before comparing, so hotspot with and without them is one entry. Entries
    // left empty are dropped, and the first appearance fixes the order.
    EXPECT_EQ(uniqStrings({"hotspot", "\"hotspot\"", "", "\"\"", "flash/hotspot", "hotspot"}),
              (std::vector<std::string>{"hotspot", "flash/hotspot"}));
    EXPECT_TRUE(uniqStrings({}).empty());
    using std::chrono::seconds;
    // Minutes appear from 60 seconds on, and the seconds are still written then: 60 gives 1m0s.
    EXPECT_EQ(limitText(seconds(20)), "20s");
    EXPECT_EQ(limitText(seconds(60)), "1m0s");
    EXPECT_EQ(limitText(seconds(180)), "3m0s");
    EXPECT_EQ(limitText(seconds(300)), "5m0s");
}

}  // namespace
}  // namespace nelvar
