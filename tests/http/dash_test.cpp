// The dashboard's data for a session on the simulator.
#include <gtest/gtest.h>

#include "core/lab_view.h"
#include "core/schema.h"
#include "http/web_fixture.h"

namespace nelvar {
namespace {

using json = nlohmann::json;

const json* iface(const json& d, const std::string& name) {
    for (const json& i : d["ifaces"])
        if (i["name"] == name) return &i;
    return nullptr;
}

class DashTest : public WebTest {
  protected:
    Out command(const std::string& path, Args args) { return RunningRouter::call(path, args); }
};

TEST_F(DashTest, DashOfTheSimulator) {
    std::string t = login();
    Out added = command("/sim/client/add",
                        {{"name", "lap1"}, {"kind", "laptop"}, {"interface", "bridge-lan"}});
    ASSERT_TRUE(added.ok()) << added.err->Msg;
    ASSERT_TRUE(command("/ip/hotspot/user/add", {{"name", "u1"}}).ok());
    Response w = call("GET", "/gui/dash?t=" + t);
    ASSERT_EQ(w.status, 200);
    // Keys in sorted order, at every level the dashboard builds.
    std::string body(w.content());
    EXPECT_EQ(body.substr(0, 12), "{\"clients\":[");
    json d = json::parse(body);
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"clients", "counts", "cpu", "health", "ifaces",
                                              "lanSplit", "model", "panel", "resource", "wan"}));
    EXPECT_NE(body.find("{\"cable\":true,\"color\":\"yellow\",\"comment\":\"\",\"default\":"),
              std::string::npos);

    const json* e1 = iface(d, "ether1");
    ASSERT_TRUE(e1);
    EXPECT_EQ((*e1)["cable"], true);
    EXPECT_EQ((*e1)["color"], "yellow");
    EXPECT_EQ((*e1)["speed"], "1G");
    EXPECT_EQ((*e1)["type"], "ether");
    EXPECT_TRUE((*e1)["rx"].is_number());
    EXPECT_EQ((*iface(d, "ether3"))["cable"], false);  // unplugged in the factory wiring
    EXPECT_EQ((*iface(d, "sfp-sfpplus1"))["sfp"], true);
    const json* bridge = iface(d, "bridge-lan");
    ASSERT_TRUE(bridge);
    for (const char* k : {"cable", "color", "speed", "portId"})
        EXPECT_FALSE(bridge->contains(k)) << k;

    // The factory's default-trial row is nobody's user.
    size_t users;
    {
        std::lock_guard<std::mutex> l(r.mu);
        users = r.T["/ip/hotspot/user"].Items.size();
    }
    EXPECT_EQ(d["counts"]["users"], int(users) - 1);
    EXPECT_EQ(d["counts"]["leases"], 0);
    ASSERT_EQ(d["clients"].size(), 1u);
    EXPECT_EQ(d["clients"][0]["name"], "lap1");
    EXPECT_EQ(d["clients"][0]["kind"], "laptop");
    EXPECT_EQ(d["model"], "rb4011");
    EXPECT_EQ(d["lanSplit"], r.model.LanSplit);
    EXPECT_EQ(d["panel"]["groups"], json({5, 5}));
    EXPECT_TRUE(d["resource"].is_object());
    EXPECT_FALSE(d.contains("upstream"));

    // A lab router's uplink is the lab's word, and its way out shows when it is a device.
    auto view = std::make_shared<LabView>();
    view->online = true;
    view->via = "via r2 (ether1)";
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.lab = view;
    }
    json lab = get("/gui/dash?t=" + t);
    EXPECT_EQ(lab["wan"], true);
    EXPECT_EQ(lab["upstream"], "via r2 (ether1)");
    {
        std::lock_guard<std::mutex> l(r.mu);
        view->via = "held by the hotspot of r2";
    }
    EXPECT_FALSE(get("/gui/dash?t=" + t).contains("upstream"));

    // Without any hotspot user the count goes below zero, as the rule has it.
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.T["/ip/hotspot/user"].clear();
    }
    EXPECT_EQ(get("/gui/dash?t=" + t)["counts"]["users"], -1);
    EXPECT_EQ(get("/gui/dash?t=nope"), (json{{"error", "session expired"}, {"expired", true}}));
}

}  // namespace
}  // namespace nelvar
