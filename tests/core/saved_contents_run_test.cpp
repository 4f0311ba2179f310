// Large files in the store of the real program: a kill -9 after their save keeps them, and a
// network that changes a counter every second does not write them again with every save.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "cli/console_client.h"
#include "core/net_fixture.h"
#include "core/process_fixture.h"
#include "core/saved_contents.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;
using testing::Client;

std::string randomBytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// One running program on ports of its own, with the given data folder.
struct Running {
    explicit Running(const std::string& dataDir) : data(dataDir) {
        const int base = testing::freePorts(8);
        const char* services[] = {"api",    "api-ssl", "www",    "www-ssl",
                                  "winbox", "ssh",     "telnet", "ftp"};
        std::vector<std::string> args = {"-data",         dataDir, "-no-browser",
                                         "-no-discovery", "-bind", "127.0.0.1"};
        for (int i = 0; i < 8; i++) {
            args.push_back(std::string("-") + services[i] + "-port");
            args.push_back(std::to_string(base + i));
        }
        www = base + 2;
        ftp = base + 7;
        p = std::make_unique<testing::RouterProcess>(args);
        started = p->until("  Press Ctrl+C to stop. Configuration is saved automatically.");
    }
    // Runs a client to its end: its output.
    static std::string run(const std::vector<std::string>& argv) {
        Client c(argv);
        c.closeInput();
        c.wait(120s);
        return c.out + c.err;
    }
    std::string rest(const std::string& method, const std::string& path,
                     const std::string& body = "") {
        std::vector<std::string> argv = {
            "curl",
            "-s",
            "-u",
            "admin:",
            "-X",
            method,
            "http://127.0.0.1:" + std::to_string(www) + "/rest" + path};
        if (!body.empty()) {
            argv.insert(argv.end(), {"-H", "content-type: application/json", "--data", body});
        }
        return run(argv);
    }
    std::string ftpURL(const std::string& name) const {
        return "ftp://admin:@127.0.0.1:" + std::to_string(ftp) + "/" + name;
    }
    std::string config() const { return readFile(std::filesystem::path(data) / "config.json"); }

    // The bytes the program wrote (to the storage layer, and through write calls at all) and
    // the processor time it used, in seconds.
    struct Use {
        int64_t storage = 0, written = 0;
        double cpu = 0;
    };
    Use use() const {
        Use u;
        std::ifstream io("/proc/" + std::to_string(p->pid()) + "/io");
        for (std::string key; io >> key;) {
            int64_t v = 0;
            io >> v;
            if (key == "write_bytes:") u.storage = v;
            if (key == "wchar:") u.written = v;
        }
        std::string stat = readFile("/proc/" + std::to_string(p->pid()) + "/stat");
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
        for (int i = 1; i <= 13 && rest >> field; i++)
            if (i >= 12) ticks += std::stod(field);
        u.cpu = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
        return u;
    }

    std::string data;
    int www = 0, ftp = 0;
    std::unique_ptr<testing::RouterProcess> p;
    bool started = false;
};

TEST(SavedContentsRun, AKillAfterTheSaveKeepsAStoredFile) {
    testing::ScratchDir dir;
    const std::string bytes = randomBytes(3u << 20, 1);
    std::ofstream(dir.path() / "fw.npk", std::ios::binary) << bytes;
    const std::string name = contentName(bytes);
    {
        Running r(dir.str() + "/data");
        ASSERT_TRUE(r.started) << r.p->seen();
        Running::run({"curl", "-s", "-T", (dir.path() / "fw.npk").string(), r.ftpURL("fw.npk")});
        ASSERT_TRUE(eventually([&] { return r.config().find(name) != std::string::npos; }, 30s))
            << r.config().substr(0, 2000);
        r.p->signal(SIGKILL);
        EXPECT_EQ(r.p->wait(), 128 + SIGKILL);
    }
    Running again(dir.str() + "/data");
    ASSERT_TRUE(again.started) << again.p->seen();
    const std::filesystem::path back = dir.path() / "back.npk";
    Running::run({"curl", "-s", "-o", back.string(), again.ftpURL("fw.npk")});
    EXPECT_TRUE(readFile(back) == bytes) << "the file comes back byte for byte";
    again.p->signal(SIGTERM);
    EXPECT_EQ(again.p->wait(), 0);
}

// Two routers side by side, one with 100 MB of files, both with hotspot guests whose counters
// change the configuration every second: over 20 s the files cost no more than a few saves'
// worth of writes and processor time.
TEST(SavedContentsRun, ACounterThatMovesDoesNotRewriteTheFiles) {
    testing::ScratchDir dir;
    Running files(dir.str() + "/files");
    Running bare(dir.str() + "/bare");
    ASSERT_TRUE(files.started) << files.p->seen();
    ASSERT_TRUE(bare.started) << bare.p->seen();

    std::vector<std::string> names;
    for (int i = 0; i < 4; i++) {
        const std::string local = (dir.path() / ("f" + std::to_string(i))).string();
        const std::string bytes = randomBytes(25u << 20, 10 + i);
        std::ofstream(local, std::ios::binary) << bytes;
        names.push_back(contentName(bytes));
        Running::run({"curl", "-s", "-T", local, files.ftpURL("fw" + std::to_string(i) + ".npk")});
        std::filesystem::remove(local);
    }
    ASSERT_TRUE(eventually(
        [&] {
            const std::string c = files.config();
            for (const auto& n : names)
                if (c.find(n) == std::string::npos) return false;
            return true;
        },
        60s))
        << files.p->seen();

    // The network fills by itself; one guest logs in with a voucher at once rather than when
    // the first of them comes by.
    for (Running* r : {&files, &bare}) {
        const std::string made = r->rest("POST", "/sim/generate-vouchers", R"({"count":"4"})");
        r->rest("POST", "/sim/settings/set",
                R"({"auto-hotspot-clients":"yes","lan-devices":"20"})");
        const auto vouchers = nlohmann::json::parse(made, nullptr, false);
        ASSERT_TRUE(vouchers.is_array() && !vouchers.empty()) << made;
        nlohmann::json login = {{"user", vouchers[0]["name"]},
                                {"password", vouchers[0]["password"]},
                                {"mac-address", "02:00:00:00:00:01"}};
        r->rest("POST", "/ip/hotspot/active/login", login.dump());
    }
    for (Running* r : {&files, &bare})
        ASSERT_TRUE(eventually(
            [&] {
                return r->rest("GET", "/ip/hotspot/active").find("\"user\"") != std::string::npos;
            },
            60s))
            << "no guest logged in: " << r->rest("GET", "/sim/client");

    const Running::Use files0 = files.use(), bare0 = bare.use();
    std::this_thread::sleep_for(20s);
    const Running::Use files1 = files.use(), bare1 = bare.use();
    const double mb = 1e6;
    const double storage =
        ((files1.storage - files0.storage) - (bare1.storage - bare0.storage)) / mb;
    const double written =
        ((files1.written - files0.written) - (bare1.written - bare0.written)) / mb;
    const double cpu = ((files1.cpu - files0.cpu) - (bare1.cpu - bare0.cpu)) / 20 * 100;
    std::printf(
        "over 20 s: with the files %.1f MB to storage, %.1f MB written, %.2f s of cpu; "
        "without %.1f MB, %.1f MB, %.2f s\n",
        (files1.storage - files0.storage) / mb, (files1.written - files0.written) / mb,
        files1.cpu - files0.cpu, (bare1.storage - bare0.storage) / mb,
        (bare1.written - bare0.written) / mb, bare1.cpu - bare0.cpu);
    EXPECT_LE(storage, 10) << "MB more to storage with the files";
    EXPECT_LE(written, 10) << "MB more written with the files";
    EXPECT_LE(cpu, 3) << "% of a core more with the files";
    // The guests' counters did reach the disk all along.
    EXPECT_GT(files1.written - files0.written, 0);

    for (Running* r : {&files, &bare}) {
        r->p->signal(SIGTERM);
        EXPECT_EQ(r->p->wait(30s), 0);
    }
}

}  // namespace
}  // namespace nelvar
