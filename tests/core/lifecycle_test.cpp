// Routers booted and stopped as a unit inside one process, as the lab boots and removes them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/boot.h"
#include "core/lab_boot.h"
#include "core/models.h"
#include "core/net_fixture.h"
#include "core/router.h"
#include "core/scratch_dir.h"
#include "core/services.h"
#include "proto/api_client.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;

using testing::labRouter;
using testing::portOf;

// Fifty routers with open connections, stopped in turn: nothing of a stopped router may still
// run, which the sanitizer builds check.
TEST(Lifecycle, FiftyRoutersBootAndStopWithConnectionsOpen) {
    testing::ScratchDir scratch;
    std::vector<std::shared_ptr<Router>> routers;
    std::vector<int> socks;
    for (int i = 1; i <= 50; i++) {
        std::string err;
        // Instances above 200 keep their ports clear of the routers other tests start at once.
        auto r = boot(labRouter(scratch.str() + "/r" + std::to_string(i), 200 + i), &err);
        ASSERT_TRUE(r) << err;
        for (const char* svc : {"api", "telnet", "ssh", "www"}) {
            int port = portOf(*r, svc);
            ASSERT_GT(port, 0) << svc;
            int fd = testing::connectLocal(port);
            ASSERT_GE(fd, 0) << svc;
            socks.push_back(fd);
        }
        routers.push_back(std::move(r));
    }
    // One logged-in API session per router keeps a task busy in the middle of a command loop.
    std::vector<std::unique_ptr<APIClient>> clients;
    for (auto& r : routers) {
        auto c = dialAPI("127.0.0.1:" + std::to_string(portOf(*r, "api")), "admin", "", false);
        ASSERT_TRUE(c);
        auto id = c->Exec("/system/identity/print");
        ASSERT_TRUE(id.ok()) << id.message();
        EXPECT_EQ(id.rows.at(0).get("name"), r->Opt.Identity);
        clients.push_back(std::move(c));
    }
    for (auto& r : routers) {
        auto start = std::chrono::steady_clock::now();
        r->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(r->tasks.running(), 0u);
        std::lock_guard<std::mutex> l(r->mu);
        EXPECT_EQ(r->state, "off");
    }
    // Whatever a client does after the stop meets a closed connection, not a freed router.
    for (auto& c : clients) EXPECT_FALSE(c->Exec("/system/identity/print").ok());
    routers.clear();
    for (int fd : socks) ::close(fd);
}

TEST(Lifecycle, StoppedRouterRefusesNewTasksAndFreesItsPorts) {
    testing::ScratchDir scratch;
    auto r = boot(labRouter(scratch.str(), 4000));
    ASSERT_TRUE(r);
    int api = portOf(*r, "api");
    ASSERT_EQ(api, 48728);
    r->stop();
    EXPECT_FALSE(r->spawn([] {}));
    EXPECT_LT(testing::connectLocal(api), 0);
    r->stop();  // twice is harmless
    // The port is free for the next router at once.
    auto again = boot(labRouter(scratch.str(), 4000));
    ASSERT_TRUE(again);
    EXPECT_EQ(portOf(*again, "api"), api);
}

TEST(Lifecycle, SavedModelWinsUnlessAnotherIsAskedForExplicitly) {
    testing::ScratchDir scratch;
    {
        auto r = boot(labRouter(scratch.str(), 4500));
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->loadedAtBoot);
        {
            std::lock_guard<std::mutex> l(r->mu);
            r->single("/system/identity")->put("name", "kept");
            r->markDirty();
        }
        r->save();
    }
    auto bo = labRouter(scratch.str(), 4500);
    bo.model = lookupModel("rb4011");
    {
        auto r = boot(bo);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->loadedAtBoot);
        std::lock_guard<std::mutex> l(r->mu);
        EXPECT_EQ(r->model.Key, "hap-ac2");
        EXPECT_EQ(r->single("/system/identity")->get("name"), "kept");
    }
    bo.explicitModel = true;
    auto r = boot(bo);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->loadedAtBoot);
    std::lock_guard<std::mutex> l(r->mu);
    EXPECT_EQ(r->model.Key, "rb4011");
    EXPECT_EQ(r->single("/system/identity")->get("name"), "r4500");
}

}  // namespace
}  // namespace nelvar
