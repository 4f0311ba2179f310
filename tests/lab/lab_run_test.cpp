// The lab as the browser's calls and real clients meet it in the real program: lab.json at
// start, the /lab/ calls with their login and rights, a lab router's own API and console
// through /r/, its removal, and a restart that brings it back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/process_fixture.h"
#include "core/scratch_dir.h"
#include "script/fetch_fixture.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::string run(const std::string& cmd) {
    int st = 0;
    return testing::commandOutput(cmd + " 2>&1", st);
}

json post(const std::string& url, const json& body) {
    std::string out = run("curl -s -XPOST '" + url + "' --data-binary '" + body.dump() + "'");
    return json::parse(out, nullptr, false);
}

std::string apiIdentity(int port, const std::string& password) {
    return run(
        "/usr/bin/python3 -c \"import librouteros\ntry:\n api=librouteros.connect("
        "host='127.0.0.1',username='admin',password='" +
        password + "',port=" + std::to_string(port) +
        ",timeout=30)\n print(list(api.path('system','identity'))[0]['name'])\n"
        "except Exception as e:\n print('failed:', e)\"");
}

template <class F>
bool eventually(F ok, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ok()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

json device(const json& st, const std::string& id) {
    if (st.contains("devices"))
        for (const json& d : st["devices"])
            if (d["id"] == id) return d;
    return json();
}

class LabRun : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "no curl";
    }
    std::unique_ptr<testing::RouterProcess> start() {
        auto p = std::make_unique<testing::RouterProcess>(
            std::vector<std::string>{"-data", dir.str(), "-no-browser", "-no-discovery", "-bind",
                                     "127.0.0.1", "-instance", "23"});
        EXPECT_TRUE(p->until("  Press Ctrl+C to stop. Configuration is saved automatically."))
            << p->seen();
        base = "http://127.0.0.1:" + testing::summaryPort(p->seen(), "REST API");
        return p;
    }
    std::string login(const std::string& user, const std::string& password,
                      const std::string& at = "") {
        json l = post(base + at + "/gui/login",
                      {{"host", "127.0.0.1"}, {"user", user}, {"password", password}});
        return l.value("t", "");
    }
    // A user added through the primary's console as the admin of token t; false (with the
    // answer in the test's output) when the console refused it.
    bool addUser(const std::string& t, const std::string& name, const std::string& group,
                 const std::string& password) {
        json made = post(base + "/gui/exec",
                         {{"t", t},
                          {"cmd", "/user/add"},
                          {"args", {{"name", name}, {"group", group}, {"password", password}}}});
        EXPECT_FALSE(made.contains("error")) << made.dump();
        return !made.contains("error");
    }
    json call(const std::string& op, const std::string& t, json body = json::object()) {
        body["t"] = t;
        return post(base + "/lab/" + op, body);
    }
    void stop(testing::RouterProcess& p) {
        p.signal(SIGINT);
        EXPECT_EQ(p.wait(20s), 0);
    }

    testing::ScratchDir dir{false};
    std::string base;
};

TEST_F(LabRun, CallsRoutersForwardingAndRestart) {
    auto p = start();
    ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "lab.json"); }));
    EXPECT_EQ(json::parse(dir.read("lab.json"))["devices"][0]["name"], "MikroTik-24");

    EXPECT_EQ(run("curl -s " + base + "/lab/state"),
              "{\"error\":\"session expired\",\"expired\":true}\n");
    std::string t = login("admin", "");
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' '" + base + "/lab/nothing?t=" + t + "'"),
              "404");
    // The body's token counts over the query's.
    EXPECT_EQ(post(base + "/lab/state?t=" + t, {{"t", "bogus"}})["expired"], true);
    ASSERT_TRUE(eventually([&] {
        json st = call("state", t);
        for (const json& l : st.value("links", json::array()))
            if (l["id"] == "l-wan") return l["up"] == true;
        return false;
    }));

    EXPECT_EQ(run("curl -s -XPOST " + base +
                  "/lab/add --data-binary "
                  "'{\"t\":\"" +
                  t + "\",\"kind\":\"router\",\"model\":\"HAP-AC2 \"}'"),
              "{\"id\":\"r2\",\"ok\":true}\n");
    // The lab's ports are 10 x index + base, unless another test holds them: the view tells.
    int api2 = 0;
    ASSERT_TRUE(eventually([&] {
        api2 = device(call("state", t), "r2").value("services", json::object()).value("api", 0);
        return api2 > 0;
    }));
    EXPECT_EQ(apiIdentity(api2, ""), "MikroTik-R2\n");
    EXPECT_TRUE(eventually([&] { return fs::exists(dir.path() / "lab" / "r2" / "config.json"); }));
    EXPECT_EQ(dir.mode("lab/r2"), 0700u);
    // Its folder is held as the primary's is: a program started on it ends at once.
    testing::RouterProcess intruder({"-data", (dir.path() / "lab" / "r2").string(), "-no-browser",
                                     "-no-discovery", "-bind", "127.0.0.1", "-instance", "25"});
    EXPECT_FALSE(intruder.until("  Press Ctrl+C to stop. Configuration is saved automatically."));
    EXPECT_EQ(intruder.wait(), 1);
    EXPECT_NE(intruder.seen().find("is in use by process " + std::to_string(p->pid())),
              std::string::npos)
        << intruder.seen();

    // The lab router's own console under /r/r2, with its own logins.
    std::string t2 = login("admin", "", "/r/r2");
    ASSERT_FALSE(t2.empty());
    json info =
        json::parse(run("curl -s '" + base + "/r/r2/gui/info?t=" + t2 + "'"), nullptr, false);
    EXPECT_EQ(info["identity"], "MikroTik-R2") << info.dump();
    EXPECT_EQ(run("curl -s -w ' %{http_code}' " + base + "/r/r9/"),
              "no such router in the lab\n 404");
    // The primary's token is not a login on r2.
    EXPECT_EQ(json::parse(run("curl -s '" + base + "/r/r2/gui/info?t=" + t + "'"))["error"],
              "session expired");

    // Rights: a read-only console login sees the lab but changes nothing.
    ASSERT_TRUE(addUser(t, "viewer", "read", "v"));
    std::string tr = login("viewer", "v");
    ASSERT_FALSE(tr.empty());
    EXPECT_EQ(call("add", tr, {{"kind", "pc"}}), (json{{"error", "not enough permissions (9)"}}));
    EXPECT_EQ(call("remove", tr, {{"id", "r2"}}), (json{{"error", "not enough permissions (9)"}}));
    EXPECT_TRUE(call("state", tr).contains("devices"));

    // A password set on the lab router works as any other.
    ASSERT_FALSE(post(base + "/r/r2/gui/exec",
                      {{"t", t2}, {"cmd", "/system/identity/set"}, {"args", {{"name", "Kept"}}}})
                     .contains("error"));
    auto r3 = call("add", t, {{"kind", "router"}, {"model", "hap-ac2"}});
    EXPECT_EQ(r3["id"], "r3") << r3.dump();
    int api3 = 0;
    ASSERT_TRUE(eventually([&] {
        api3 = device(call("state", t), "r3").value("services", json::object()).value("api", 0);
        return api3 > 0;
    }));
    EXPECT_EQ(apiIdentity(api3, ""), "MikroTik-R3\n");
    ASSERT_TRUE(eventually([&] { return device(call("state", t), "r2")["name"] == "Kept"; }));
    EXPECT_EQ(call("remove", t, {{"id", "r3"}}), (json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(dir.path() / "lab" / "r3"));
    EXPECT_EQ(apiIdentity(api3, "").rfind("failed", 0), 0u);

    // A write user changes the lab, but a router removed is one reset for good: that takes
    // what a reset takes. A device holding no configuration goes with write alone.
    ASSERT_TRUE(addUser(t, "editor", "write", "e"));
    std::string tw = login("editor", "e");
    ASSERT_FALSE(tw.empty());
    EXPECT_EQ(call("remove", tw, {{"id", "r2"}}), (json{{"error", "not enough permissions (9)"}}));
    json pc = call("add", tw, {{"kind", "pc"}});
    ASSERT_TRUE(pc.contains("id")) << pc.dump();
    EXPECT_EQ(call("remove", tw, {{"id", pc["id"]}}), (json{{"ok", true}}));
    EXPECT_EQ(apiIdentity(api2, ""), "Kept\n");
    stop(*p);

    // The saved lab router comes back from its own configuration.
    p = start();
    EXPECT_TRUE(
        p->until("  - network lab: 2 routers, 3 devices, 1 cables (Network Lab in the console)"))
        << p->seen();
    // The lab routers boot after the summary line; on a loaded machine that takes a while.
    std::string kept;
    EXPECT_TRUE(eventually([&] { return (kept = apiIdentity(api2, "")) == "Kept\n"; }, 30s))
        << kept << p->seen();
    stop(*p);
}

// A router removed while it still boots: the add that made it does not answer ok, and
// nothing of it stays, neither its folder nor a router still listening.
TEST_F(LabRun, RemovedWhileItStarts) {
    auto p = start();
    std::string t = login("admin", "");
    ASSERT_FALSE(t.empty());
    // A first router shows the ports the next one takes, as it gets the same lab index.
    ASSERT_EQ(call("add", t, {{"kind", "router"}, {"model", "hap-ac2"}})["id"], "r2");
    int api = 0;
    ASSERT_TRUE(eventually([&] {
        api = device(call("state", t), "r2").value("services", json::object()).value("api", 0);
        return api > 0;
    }));
    EXPECT_EQ(call("remove", t, {{"id", "r2"}}), (json{{"ok", true}}));

    for (int round = 0; round < 3; round++) {
        const std::string id = "r" + std::to_string(round + 3);
        auto added = std::async(std::launch::async, [&] {
            return call("add", t, {{"kind", "router"}, {"model", "hap-ac2"}});
        });
        // The device is in the lab from the start of its boot.
        json removed;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        do {
            removed = call("remove", t, {{"id", id}});
        } while (removed != json{{"ok", true}} && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(removed, (json{{"ok", true}})) << id;
        json answer = added.get();
        // A boot quicker than the first removal answers ok before it: both are right.
        if (!answer.contains("ok")) {
            EXPECT_EQ(answer, (json{{"error", "the router was removed while it started"}})) << id;
        }
        EXPECT_FALSE(fs::exists(dir.path() / "lab" / id)) << id;
        EXPECT_TRUE(device(call("state", t), id).is_null()) << id;
        EXPECT_EQ(apiIdentity(api, "").rfind("failed", 0), 0u) << id;
    }
    stop(*p);
    EXPECT_EQ(json::parse(dir.read("lab.json"))["devices"].size(), 2u) << dir.read("lab.json");
}

// A lab router takes its admin's empty password from the person at this PC only, never from a
// connection that the program opened itself: otherwise a write user of the primary, on any
// host, has the program log in for it and makes itself a full user of the lab router. A web
// server on this PC stays a fair source for a fetch.
TEST_F(LabRun, TheProgramsOwnConnectionsNeverPassForThisPC) {
    auto p = start();
    std::string t = login("admin", "");
    ASSERT_FALSE(t.empty());
    ASSERT_EQ(call("add", t, {{"kind", "router"}, {"model", "hap-ac2"}})["id"], "r2");
    json services;
    ASSERT_TRUE(eventually([&] {
        services = device(call("state", t), "r2").value("services", json::object());
        return services.value("www", 0) > 0 && services.value("api", 0) > 0;
    }));
    const std::string www2 = std::to_string(services["www"].get<int>());
    const std::string api2 = std::to_string(services["api"].get<int>());
    auto usersOfR2 = [&] {
        return run("curl -s -u admin: http://127.0.0.1:" + www2 + "/rest/user?.proplist=name");
    };
    // The person at this PC, straight to the lab router with the empty password.
    ASSERT_NE(usersOfR2().find("\"admin\""), std::string::npos) << usersOfR2();
    ASSERT_EQ(run("curl -s -u admin: -XPUT http://127.0.0.1:" + www2 +
                  "/rest/user --data-binary "
                  "'{\"name\":\"ops\",\"group\":\"full\",\"password\":\"o\"}'")
                  .find("error"),
              std::string::npos);

    ASSERT_FALSE(post(base + "/gui/exec",
                      {{"t", t},
                       {"cmd", "/user/add"},
                       {"args", {{"name", "w"}, {"group", "write"}, {"password", "wpw"}}}})
                     .contains("error"));
    testing::FetchServer web;
    ASSERT_GT(web.port, 0);
    // User w, from another address, has the primary fetch in a script of its own; what the
    // fetch got lands in a file, read once the script's job is over.
    int runs = 0;
    auto fetch = [&](const std::string& args) {
        const std::string name = "f" + std::to_string(++runs);
        auto asW = [&](const std::string& method, const std::string& path, const json& body) {
            return run("curl -s --interface 127.0.0.2 -u w:wpw -X" + method + " " + base + path +
                       " -H 'Content-Type: application/json' --data-binary '" + body.dump() + "'");
        };
        asW("PUT", "/rest/system/script",
            {{"name", name}, {"source", "/tool fetch " + args + " dst-path=" + name + ".txt"}});
        std::string ran = asW("POST", "/rest/system/script/run", {{".id", name}});
        EXPECT_EQ(ran, "[]\n") << name;
        EXPECT_TRUE(eventually([&] {
            return run("curl -s -u admin: " + base + "/rest/system/script/job")
                       .find("\"" + name + "\"") == std::string::npos;
        }));
        json files =
            json::parse(run("curl -s -u admin: '" + base + "/rest/file?name=" + name + ".txt'"),
                        nullptr, false);
        return files.is_array() && !files.empty() ? files[0].value("contents", "") : "";
    };
    // The primary fetches once its simulated WAN has its default route.
    ASSERT_TRUE(eventually(
        [&] { return fetch("url=\"" + web.url("/hello.txt") + "\"") == "hello world\n"; }, 60s));
    // The fetch does reach the lab router, and a password that is set works as anywhere.
    EXPECT_NE(
        fetch("url=\"http://127.0.0.1:" + www2 + "/rest/system/identity\" user=ops password=o")
            .find("MikroTik-R2"),
        std::string::npos);

    const std::string add = "/rest/user/add";
    const struct {
        const char* road;
        std::string url;
    } roads[] = {
        {"straight", "http://127.0.0.1:" + www2 + add},
        {"by name", "http://localhost:" + www2 + add},
        {"through the primary's forwarding", base + "/r/r2" + add},
        {"through a redirect", web.url("/redirect-to?http://127.0.0.1:" + www2 + add)},
    };
    int n = 0;
    for (const auto& road : roads) {
        const std::string name = "mine" + std::to_string(n++);
        std::string got = fetch("url=\"" + road.url +
                                "\" http-method=post http-header-field=\"Content-Type: "
                                "application/json\" user=admin password=\"\" "
                                R"(http-data="{\"name\":\")" +
                                name + R"(\",\"group\":\"full\",\"password\":\"x\"}")");
        EXPECT_EQ(got, "") << road.road;
        EXPECT_EQ(usersOfR2().find(name), std::string::npos) << road.road;
    }
    // Nor does the console's login to another router open with it.
    json remote = post(base + "/gui/login",
                       {{"host", "127.0.0.1:" + api2}, {"user", "admin"}, {"password", ""}});
    EXPECT_FALSE(remote.contains("t")) << remote.dump();
    EXPECT_NE(usersOfR2().find("\"admin\""), std::string::npos);
    stop(*p);
}

// A lab folder that is a link to a folder elsewhere: its routers do not start, and renaming
// or removing one changes nothing where the link points.
TEST_F(LabRun, ALabFolderThatIsALinkIsNeverActedThrough) {
    auto p = start();
    std::string t = login("admin", "");
    ASSERT_FALSE(t.empty());
    ASSERT_EQ(call("add", t, {{"kind", "router"}, {"model", "hap-ac2"}})["id"], "r2");
    ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "lab" / "r2" / "config.json"); }));
    stop(*p);

    const fs::path elsewhere = dir.str() + "-elsewhere";
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    fs::rename(dir.path() / "lab", elsewhere / "lab");
    fs::create_directory_symlink(elsewhere / "lab", dir.path() / "lab");
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(elsewhere))
            out.push_back(e.path().string() + " " +
                          (e.is_regular_file() ? std::to_string(e.file_size()) : "-"));
        return out;
    };
    const auto before = names();

    p = start();
    std::string l;
    while (p->seen().find("could not start") == std::string::npos && p->line(l)) {
    }
    EXPECT_NE(p->seen().find("  ! lab router MikroTik-R2 could not start: " +
                             (dir.path() / "lab").string() + " is a link"),
              std::string::npos)
        << p->seen();
    t = login("admin", "");
    EXPECT_EQ(call("rename", t, {{"id", "r2"}, {"name", "Renamed"}}), (json{{"ok", true}}));
    EXPECT_EQ(call("remove", t, {{"id", "r2"}}), (json{{"ok", true}}));
    EXPECT_TRUE(device(call("state", t), "r2").is_null());
    while (p->seen().find("is left as it is") == std::string::npos && p->line(l)) {
    }
    EXPECT_NE(p->seen().find((dir.path() / "lab").string() +
                             " is a link, not a folder of the lab's own: the folder of router r2 "
                             "is left as it is"),
              std::string::npos)
        << p->seen();
    stop(*p);
    EXPECT_EQ(names(), before) << "nothing changed where the link points";
    EXPECT_TRUE(fs::is_directory(elsewhere / "lab" / "r2"));
    fs::remove_all(elsewhere);
}

}  // namespace
}  // namespace nelvar
