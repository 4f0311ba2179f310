// The real program's WireGuard interface against wireguard-go with wg and against a Python
// initiator, across a veth pair between two network namespaces the test makes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/namespaced_script.h"

namespace nelvar {
namespace {

// Runs one of the outside scripts in a namespace of its own; empty when it cannot run here.
std::string missing(const char* tools) {
    if (std::system((std::string("command -v ") + tools + " >/dev/null 2>&1").c_str()) != 0 ||
        std::system("/usr/bin/python3 -c 'import cryptography, librouteros' 2>/dev/null") != 0)
        return std::string("needs ") + tools +
               " and /usr/bin/python3 with cryptography and librouteros";
    if (std::system("unshare --net true 2>/dev/null") != 0)
        return "no right to make network namespaces";
    return "";
}

// A script passes when it prints "ok" alone.
void expectOk(const char* script, const char* tools) {
    if (std::string why = missing(tools); !why.empty()) GTEST_SKIP() << why;
    int rc = 0;
    std::string out = testing::namespacedScript(std::string("wireguard/") + script, rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "ok\n");
}

TEST(WgInterop, WireguardGoAndThePythonInitiator) {
    expectOk("wg_interop.py", "wireguard-go wg nsenter unshare");
}

// Real peers get through while a flood of initiations comes from thousands of addresses.
TEST(WgInterop, RealPeersThroughAFloodOfInitiations) {
    expectOk("wg_flood.py", "wireguard-go wg nsenter unshare curl");
}

// The router's services as a wireguard-go peer reaches them through the tunnel.
TEST(WgInterop, ServicesThroughTheTunnel) {
    expectOk("tunnel_interop.py", "wireguard-go wg nsenter unshare ping ssh curl");
}

}  // namespace
}  // namespace nelvar
