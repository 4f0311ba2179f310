/*
 * Tests the steps of start-up by direct calls, with no process and no open ports. Each test builds
 * by hand just the state its step reads: a Router with service rows for settlePorts, an Options
 * for settleDataDir, and a Router with made-up service states for summaryText. The results are
 * then read back from the rows, the disk or the returned text.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/boot.h"
#include "core/models.h"
#include "core/router.h"
#include "core/services.h"

namespace nelvar {
namespace {

namespace fs = std::filesystem;

// The caller keeps a pointer to the row it put in the table, so it can read the port that
// settlePorts writes there.
ItemP serviceRow(Router& r, const std::string& name, const std::string& port) {
    auto it = std::make_shared<Item>(Item{{".id", "*" + name}, {"name", name}, {"port", port}});
    r.T["/ip/service"].add(it);
    return it;
}

TEST(Startup, PortSettlement) {
    struct Case {
        const char* what;
        int instance;
        bool loaded;
        std::string saved;
        int option;
        std::string want;
    };
    // The order of choice is the option, then the saved port, then the default. A saved port
    // counts only for instance 0, in a loaded configuration, and if it is a number other than 0.
    // Instance 2 thus gets 8728 + 20 = 8748 although 9000 was saved.
    const std::vector<Case> cases = {
        {"saved port of a loaded configuration", 0, true, "9000", 0, "9000"},
        {"the option wins over the saved port", 0, true, "9000", 9100, "9100"},
        {"an instance ignores saved ports", 2, true, "9000", 0, "8748"},
        {"an instance takes the option", 2, true, "9000", 9100, "9100"},
        {"a fresh configuration takes the default", 0, false, "9000", 0, "8728"},
        {"a saved port that is no number", 0, true, "abc", 0, "8728"},
        {"a saved port of 0", 0, true, "0", 0, "8728"},
    };
    for (const Case& c : cases) {
        Router r;
        r.Opt.Instance = c.instance;
        if (c.option) r.Opt.portOpts["api"] = c.option;
        ItemP api = serviceRow(r, "api", c.saved);
        ItemP www = serviceRow(r, "www", "81");
        settlePorts(r, c.loaded, false);
        EXPECT_EQ(api->get("port"), c.want) << c.what;
        // The www row has no option in any case, so it shows that an option for api leaves other
        // services alone.
        EXPECT_EQ(www->get("port"), c.instance == 2 ? "8100" : c.loaded ? "81" : "80") << c.what;
    }
}

TEST(Startup, DataFolderFallsBackToTheUserFolder) {
    fs::path tmp = fs::temp_directory_path() / ("nelvar-datadir-" + std::to_string(::getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    Options o;
    o.Data = (tmp / "a" / "b").string();
    EXPECT_EQ(settleDataDir(o), o.Data);
    EXPECT_TRUE(fs::is_directory(o.Data));

    // A plain file stands where a parent folder is needed, so creating the folder fails whatever
    // rights the test runs with, and the fallback must be used.
    std::ofstream(tmp / "file") << "x";
    o.Data = (tmp / "file" / "sub").string();
    o.Instance = 3;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied because setenv may make the pointer from getenv invalid.
    std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", (tmp / "cfg").c_str(), 1);
    // An instance above 0 gets a subfolder of its own in the user folder, so instances do not
    // share data.
    EXPECT_EQ(settleDataDir(o), (tmp / "cfg" / "Nelvar" / "instance-3").string());
    EXPECT_TRUE(fs::is_directory(tmp / "cfg" / "Nelvar" / "instance-3"));
    // An unset variable is not the same as an empty one, so the two cases are restored differently
    // for later tests.
    if (old)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(tmp);
}

TEST(Startup, SummaryShowsPortsFailuresAndTheWebPortForTheGUI) {
    Router r;
    r.model = *lookupModel("rb4011");
    r.dataDir = "/data";
    r.T["/system/identity"].add(std::make_shared<Item>(Item{{"name", "lab \"1\""}}));
    auto svc = std::make_shared<Services>(r, nullptr, "127.0.0.1", nullptr, std::vector<HostKey>{});
    r.svc = svc;
    // winbox is off, so the GUI line must fall back to the www port. The first number of a state
    // is the port in use and is the one printed: www shows 8080, not 80. A failure text takes the
    // place of the address, and services with no state here, such as telnet, are shown as
    // disabled.
    svc->s["winbox"] = svcState{"winbox", nullptr, 0, 0, "disabled"};
    svc->s["www"] = svcState{"www", nullptr, 8080, 80, "running"};
    svc->s["api"] = svcState{"api", nullptr, 8728, 8728, "running"};
    svc->s["api-ssl"] = svcState{"api-ssl", nullptr, 0, 8729, "failed: no room"};
    svc->s["ssh"] = svcState{"ssh", nullptr, 2222, 22, "running"};
    const std::string want =
        "  - model RB4011iGS+ (rb4011): 10 x 1G, 1 x SFP+, identity \"lab \\\"1\\\"\"\n"
        "  - data directory: /data\n"
        "\n"
        "  Nelvar GUI         http://10.0.0.5:8080/      (this PC: http://127.0.0.1:8080/)\n"
        "  RouterOS API       10.0.0.5:8728\n"
        "  RouterOS API-SSL   failed: no room\n"
        "  REST API           http://10.0.0.5:8080\n"
        "  Hotspot portal     http://10.0.0.5:8080/login\n"
        "  REST API (HTTPS)   disabled\n"
        "  SSH                10.0.0.5:2222\n"
        "  Telnet             disabled\n"
        "  FTP (files)        disabled\n"
        "\n"
        "  Login: admin (as set with -password)   -   Discovery (MNDP, UDP 5678): on\n"
        "  Press Ctrl+C to stop. Configuration is saved automatically.\n"
        "\n";
    EXPECT_EQ(summaryText(r, "10.0.0.5", LoginOrigin::Password, true), want);
}

}  // namespace
}  // namespace nelvar
