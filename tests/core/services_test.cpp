/*
 * Runs the service manager against real loopback sockets to check how it picks ports, follows its
 * /ip/service items, limits connections and admits users. The fixture builds a small router and a
 * manager that refer to each other, and the tests swap entries in the global serviceHandlers map
 * to control what a connection does. Services run in the background, so a test acts first, then
 * waits for a counter to change, and only then checks it. Router data is reached under r.mu, which
 * the fixture's helpers take themselves.
 */
#include "core/services.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/net_fixture.h"
#include "core/router.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;

TEST(Services, PortCandidatesFollowTheAlternateThenCountUp) {
    struct Case {
        int want;
        std::vector<int> head;
        int last;
        size_t count;
    };
    // A port with an alternate gives itself and then 21 ports from the alternate up: 80, then 8080
    // to 8100, makes 22. Port 8728 has no alternate and just counts up to 8748, which makes 21.
    const std::vector<Case> cases = {
        {80, {80, 8080, 8081}, 8100, 22},
        {443, {443, 8443, 8444}, 8463, 22},
        {22, {22, 2222}, 2242, 22},
        {8728, {8728, 8729, 8730}, 8748, 21},
    };
    for (const Case& c : cases) {
        auto ports = portCandidates(c.want);
        // The length is asserted first because the next line steps head.size() places into the
        // list.
        ASSERT_EQ(ports.size(), c.count) << c.want;
        EXPECT_EQ(std::vector<int>(ports.begin(), ports.begin() + c.head.size()), c.head);
        EXPECT_EQ(ports.back(), c.last);
    }
}

// A router with just the /ip/service rows that the manager reads.
class ServiceManager : public ::testing::Test {
  protected:
    void SetUp() override {
        // Tests work at offsets from this base instead of at fixed port numbers, so they do not
        // depend on well-known ports being free.
        base = testing::freePorts(30);
        ASSERT_GT(base, 0);
        for (const char* name : {"api", "ftp", "www"}) {
            auto it = std::make_shared<Item>();
            (*it)[".id"] = "*" + std::to_string(r.T["/ip/service"].Items.size() + 1);
            (*it)["name"] = name;
            (*it)["port"] = "1";
            (*it)["max-sessions"] = "20";
            r.T["/ip/service"].add(it);
        }
        svc = std::make_shared<Services>(r, nullptr, "127.0.0.1", nullptr, std::vector<HostKey>{});
        r.svc = svc;
        // serviceHandlers outlives the test, so it is copied here and put back in TearDown.
        // Otherwise a handler set by one test would serve the next.
        saved = serviceHandlers;
    }
    void TearDown() override {
        // The services stop before the release flag is set, so no new connection comes in while
        // the held ones are let go.
        for (const char* name : {"api", "ftp", "www"}) svc->stop(name);
        *release = true;
        serviceHandlers = saved;
    }
    // Takes r.mu for the lookup, so it must not be called with that mutex already held: std::mutex
    // cannot be locked twice by one thread.
    ItemP item(const std::string& name) {
        std::lock_guard<std::mutex> l(r.mu);
        return r.byName("/ip/service", name);
    }
    void setItem(const std::string& name, const std::string& key, const std::string& val) {
        std::lock_guard<std::mutex> l(r.mu);
        (*r.byName("/ip/service", name))[key] = val;
    }
    // Returns a copy, so a test can keep an earlier state, with its listener, and compare it after
    // a change.
    svcState state(const std::string& name) { return svc->states()[name]; }
    // Brings the items into line with the running services, such as a moved port or the invalid
    // mark. syncServices is called with r.mu held.
    void sync() {
        std::lock_guard<std::mutex> l(r.mu);
        r.syncServices();
    }
    // A handler that keeps its connection until the test ends or the peer closes it; with
    // logIn its user is in at once, else it never logs in.
    ServiceHandler holder(bool logIn = true) {
        // The handler holds its own share of the release flag, so the flag stays valid even if a
        // connection outlasts the fixture.
        return [stop = release, logIn](Router&, const ConnP& c, const ConnInfo& info) {
            if (logIn && !loggedIn(info.login)) return;
            char b;
            // With no data waiting, recv gives -1 at once and the loop goes on. Only 0, the peer's
            // orderly close, ends it before the flag does, and bytes that arrive are dropped.
            while (!*stop && ::recv(c->fd(), &b, 1, MSG_DONTWAIT) != 0)
                std::this_thread::sleep_for(5ms);
        };
    }
    // True when the server ends the connection within the time given: generous by default,
    // as a loaded machine may still be accepting the later dials; a check that it stays
    // open gives a short time.
    static bool closedByServer(int fd, int seconds = 20) {
        timeval tv{seconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char b;
        // A timeout gives -1 and received data a positive count, so both come out as false; only
        // an orderly close gives 0.
        return ::recv(fd, &b, 1, 0) == 0;
    }
    // Waits until pred holds, up to a generous limit.
    template <class P>
    static void until(P pred) {
        // At most 4000 waits of 5 ms, about 20 seconds. Running out is not reported, so callers
        // check the condition again afterwards.
        for (int i = 0; i < 4000 && !pred(); i++) std::this_thread::sleep_for(5ms);
    }
    int dial(int port) {
        int fd = testing::connectLocal(port);
        EXPECT_GE(fd, 0);
        return fd;
    }

    // Declared before svc so that the fixture's hold on the manager, which was built on this
    // router, is dropped first.
    Router r;
    std::shared_ptr<Services> svc;
    int base = 0;
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    std::map<std::string, ServiceHandler> saved;
};

TEST_F(ServiceManager, BusyPortMovesOnAndTheMovedPortIsKeptOnApply) {
    std::string err;
    // Keeps the port taken for the whole test, which pushes the service on to base + 1.
    auto busy = Listener::open("127.0.0.1", base, err);
    svc->start("api", base);
    EXPECT_EQ(state("api").port, base + 1);
    EXPECT_EQ(state("api").status, "running");
    sync();
    EXPECT_EQ(item("api")->get("port"), std::to_string(base + 1));
    EXPECT_EQ(item("api")->get("invalid"), "false");

    // Holding the old listener shows whether apply kept it or opened another: the same pointer
    // means that it was not restarted.
    auto before = state("api").ln;
    svc->apply("api");  // the item now names the moved port
    EXPECT_EQ(state("api").ln, before);

    setItem("api", "port", std::to_string(base + 5));
    svc->apply("api");
    EXPECT_EQ(state("api").port, base + 5);
    EXPECT_TRUE(before->closed());
    EXPECT_EQ(item("api")->get("port"), std::to_string(base + 5));
}

TEST_F(ServiceManager, EveryCandidateBusyFailsAndMarksTheItemInvalid) {
    std::vector<std::shared_ptr<Listener>> busy;
    std::string err;
    // Takes the wanted port and the 20 after it, which is the whole candidate list. The error then
    // names the last one tried, base + 20.
    for (int p = base; p <= base + 20; p++) busy.push_back(Listener::open("127.0.0.1", p, err));
    setItem("api", "port", std::to_string(base));
    svc->start("api", base);
    EXPECT_EQ(state("api").port, 0);
    EXPECT_EQ(state("api").status, "failed: listen tcp 127.0.0.1:" + std::to_string(base + 20) +
                                       ": bind: address already in use");
    // A failed start marks the item invalid but leaves its port as the user set it, so port 0 from
    // the state must not reach the item.
    sync();
    EXPECT_EQ(item("api")->get("invalid"), "true");
    EXPECT_EQ(item("api")->get("port"), std::to_string(base));
}

TEST_F(ServiceManager, DisablingStopsAndEnablingStartsOnTheItemPort) {
    setItem("ftp", "port", std::to_string(base + 2));
    svc->start("ftp", base + 2);
    sync();
    setItem("ftp", "disabled", "true");
    svc->apply("ftp");
    EXPECT_EQ(state("ftp").status, "disabled");
    // A negative descriptor means that the dial failed: the listener is really gone, not just
    // reported as disabled.
    EXPECT_LT(testing::connectLocal(base + 2), 0);
    EXPECT_EQ(item("ftp")->get("port"), std::to_string(base + 2));
    EXPECT_EQ(item("ftp")->get("invalid"), "false");

    setItem("ftp", "disabled", "false");
    svc->apply("ftp");
    EXPECT_EQ(state("ftp").status, "running");
    EXPECT_EQ(state("ftp").port, base + 2);
}

TEST_F(ServiceManager, OneTaskWaitsOnEveryListenerAndEndsWithTheLast) {
    const std::vector<std::string> names = {"api", "ftp", "www"};
    for (const std::string& n : names) serviceHandlers[n] = holder();
    // The router may have tasks of its own, so the counts are taken relative to this one.
    const size_t before = r.tasks.running();
    // Spaces the services three ports apart: the first round uses base, base + 3 and base + 6, the
    // second base + 9, base + 12 and base + 15.
    auto startAll = [&](int from) {
        for (size_t i = 0; i < names.size(); i++) svc->start(names[i], from + 3 * int(i));
    };
    startAll(base);
    EXPECT_EQ(r.tasks.running(), before + 1);
    for (const std::string& n : names) svc->stop(n);
    // The shared task ends some time after the last stop returns, so the count has to be waited
    // for.
    until([&] { return r.tasks.running() == before; });
    EXPECT_EQ(r.tasks.running(), before);

    // Started again, the task that comes back serves every service.
    startAll(base + 9);
    std::vector<int> fds;
    for (size_t i = 0; i < names.size(); i++) fds.push_back(dial(base + 9 + 3 * int(i)));
    for (const std::string& n : names) {
        until([&] { return svc->sessions(n) >= 1; });
        EXPECT_EQ(svc->sessions(n), 1u) << n;
    }
    for (int fd : fds) ::close(fd);
}

TEST_F(ServiceManager, ConnectionsOverMaxSessionsAreClosedWithoutAWord) {
    serviceHandlers["ftp"] = holder();
    setItem("ftp", "max-sessions", "1");
    svc->start("ftp", base);
    int first = dial(base);
    until([&] { return svc->sessions("ftp") >= 1; });
    ASSERT_EQ(svc->sessions("ftp"), 1u);
    // The only slot is taken by now, because the wait above saw the first session. Dialled
    // earlier, either connection might have got it.
    int second = dial(base);
    EXPECT_TRUE(closedByServer(second));
    ::close(second);

    ::close(first);
    // The slot comes free only once the handler has noticed the close and returned.
    until([&] { return svc->sessions("ftp") == 0; });
    EXPECT_EQ(svc->sessions("ftp"), 0u);
    int third = dial(base);
    until([&] { return svc->sessions("ftp") >= 1; });
    EXPECT_EQ(svc->sessions("ftp"), 1u);
    ::close(third);
}

TEST_F(ServiceManager, RestartingAWebServiceEndsItsConnectionsButNotOthers) {
    serviceHandlers["www"] = holder();
    serviceHandlers["api"] = holder();
    svc->start("www", base);
    svc->start("api", base + 3);
    int web = dial(base);
    int api = dial(base + 3);
    until([&] { return svc->sessions("www") >= 1 && svc->sessions("api") >= 1; });
    // Both services restart on new ports, yet only the www connection is ended; the api session
    // carries on although its listener has moved.
    svc->start("www", base + 6);
    svc->start("api", base + 9);
    EXPECT_TRUE(closedByServer(web));
    // Proving that a connection stays open uses up the whole timeout, hence 3 seconds instead of
    // the default 20.
    EXPECT_FALSE(closedByServer(api, 3));
    ::close(web);
    ::close(api);
}

TEST_F(ServiceManager, ConnectionsThatNeverLogInTakeNoSessionSlot) {
    serviceHandlers["api"] = holder(false);
    setItem("api", "max-sessions", "1");
    svc->start("api", base);
    std::vector<int> idle;
    // The limit on connections still logging in is 20, so of 25 dials the first five are pushed
    // out and 20 remain.
    for (int i = 0; i < 25; i++) idle.push_back(dial(base));
    until([&] { return svc->loggingIn("api") >= 20; });
    // The oldest five gave way to the newest; max-sessions never came into it.
    for (int i = 0; i < 5; i++) EXPECT_TRUE(closedByServer(idle[i])) << i;
    EXPECT_EQ(svc->loggingIn("api"), 20u);
    EXPECT_EQ(svc->sessions("api"), 0u);

    // Only later connections get the new handler; those already waiting stay in the old one and
    // never log in.
    serviceHandlers["api"] = holder(true);
    int user = dial(base);
    until([&] { return svc->sessions("api") >= 1; });
    EXPECT_EQ(svc->sessions("api"), 1u);
    // The limit that pushes out waiting connections must not touch one that has logged in.
    EXPECT_FALSE(closedByServer(user, 3));
    for (int fd : idle) ::close(fd);
    ::close(user);
}

// A lab router's empty admin password opens only to the person at this PC: not to a tunnel
// peer, whose inner address can be anything its allowed addresses cover, 127.0.0.1 included,
// nor to a connection that the program opened itself, which whoever may run a fetch steers.
TEST_F(ServiceManager, EmptyAdminPasswordOpensOnlyToAnotherProgramOfThisPC) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        auto u = std::make_shared<Item>();
        (*u)[".id"] = "*1";
        (*u)["name"] = "admin";
        (*u)["password"] = "";
        r.T["/user"].add(u);
    }
    r.emptyPasswordLocalOnly = true;
    svc->start("api", base);
    // Shared with the handler, which runs on another thread. The handler writes admitted before it
    // raises done, so once done reaches n, admitted holds the answer for connection n.
    struct Seen {
        std::atomic<int> done{0};
        std::atomic<bool> admitted{false};
    };
    auto seen = std::make_shared<Seen>();
    // Each client keeps its end open until the server has looked and closed the connection.
    serviceHandlers["api"] = [seen](Router& router, const ConnP&, const ConnInfo& info) {
        // checkUser returns a value when it refuses, so an empty result means that the user is let
        // in.
        seen->admitted = !router.checkUser("admin", "", "api", info.peer).has_value();
        seen->done++;
    };
    auto checked = [&](int n) {
        until([&] { return seen->done.load() == n; });
        return seen->done.load() == n;
    };

    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    svc->adopt("api", sv[1], "127.0.0.1:40000", "127.0.0.1:8728", true);
    ASSERT_TRUE(checked(1));
    EXPECT_FALSE(seen->admitted.load()) << "through a tunnel";
    ::close(sv[0]);

    // This dial really comes from loopback, but from the process that runs the server, so the
    // address alone must not be enough.
    int own = dial(base);
    ASSERT_TRUE(checked(2));
    EXPECT_FALSE(seen->admitted.load()) << "this program's own connection";
    ::close(own);

    // Another program of this PC: a child process.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child only dials and waits for the server to close. It leaves through _exit, so it
    // neither runs the parent's cleanup nor carries on with the remaining tests.
    if (child == 0) {
        int fd = testing::connectLocal(base);
        char b;
        if (fd >= 0) ::recv(fd, &b, 1, 0);
        ::_exit(0);
    }
    ASSERT_TRUE(checked(3));
    EXPECT_TRUE(seen->admitted.load()) << "another program of this PC";
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace nelvar
