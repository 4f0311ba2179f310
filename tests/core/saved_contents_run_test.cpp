// Large files in the store of the real program: a kill -9 after their save keeps them, and a
// network that changes a counter every second does not write them again with every save.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "cli/console_client.h"
#include "core/folder_view.h"
#include "core/net_fixture.h"
#include "core/process_fixture.h"
#include "core/saved_contents.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;
using testing::Client;

// The same n and seed give the same bytes, so a test can make them again instead of keeping a
// copy. Only whole steps of 8 are filled: for n = 300001 the loop stops after 300000 bytes and the
// last one stays zero.
std::string randomBytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

// A file that is absent or cannot be opened reads as an empty string, the same as an empty file.
// Polling callers can therefore treat a config.json that is not there yet as one that does not
// hold the text yet.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The condition is tried before the clock is looked at, so it runs at least once and a result that
// is already there costs no sleep. A slow condition can overrun the limit, since time is checked
// only between tries.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// Reads the console until it has shown text; false when it does not within the limit.
bool shows(testing::RouterProcess& p, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    // The whole of seen() is searched before another line is read, so a text that came while an
    // earlier step was reading still counts. What line() returns is not looked at, because only
    // seen() decides.
    for (std::string l; p.seen().find(text) == std::string::npos;) {
        if (std::chrono::steady_clock::now() > until) return false;
        p.line(l, 1s);
    }
    return true;
}

// One running program on ports of its own, with the given data folder, as the user as when
// that is not 0.
struct Running {
    explicit Running(const std::string& dataDir, uid_t as = 0) : data(dataDir) {
        // The eight services take base to base + 7 in the order of the array below. The offsets
        // used for www and ftp depend on that order, so a service moved in the array must move
        // there too.
        const int base = testing::freePorts(8);
        const char* services[] = {"api",    "api-ssl", "www",    "www-ssl",
                                  "winbox", "ssh",     "telnet", "ftp"};
        std::vector<std::string> args = {"-data",         dataDir, "-no-browser",
                                         "-no-discovery", "-bind", "127.0.0.1"};
        for (int i = 0; i < 8; i++) {
            // Builds one flag and its value per service: with base 40000 the first pair is
            // "-api-port" "40000" and the last "-ftp-port" "40007".
            args.push_back(std::string("-") + services[i] + "-port");
            args.push_back(std::to_string(base + i));
        }
        // www is at index 2 and ftp at index 7 of services. These are the only two ports the tests
        // talk to through this struct.
        www = base + 2;
        ftp = base + 7;
        p = std::make_unique<testing::RouterProcess>(args, as);
        // Waits for the last line of the start-up text. A program that refuses to start leaves
        // this false rather than failing here, because some tests expect just that and go on to
        // check its exit status.
        started = p->until("  Press Ctrl+C to stop. Configuration is saved automatically.");
    }
    // Runs a client to its end: its output.
    static std::string run(const std::vector<std::string>& argv) {
        Client c(argv);
        // Input is closed before the wait, so a client that reads its standard input meets the end
        // of it instead of waiting for more.
        c.closeInput();
        c.wait(120s);
        return c.out + c.err;
    }
    // Sends one request through curl and returns what curl printed. The HTTP status is not
    // examined, so a caller that cares must check the answer or its effect. The path is appended
    // straight after "/rest" and has to begin with a slash.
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
        // Only a request with a body gets the content type and --data, so a GET or DELETE goes out
        // without either.
        if (!body.empty()) {
            argv.insert(argv.end(), {"-H", "content-type: application/json", "--data", body});
        }
        return run(argv);
    }
    std::string ftpURL(const std::string& name) const {
        return "ftp://admin:@127.0.0.1:" + std::to_string(ftp) + "/" + name;
    }
    // Reads the file on disk, not the state of the running program. Finding a name in it is how
    // the tests know that a save has got as far as config.json.
    std::string config() const { return readFile(std::filesystem::path(data) / "config.json"); }

    // The bytes the program wrote (to the storage layer, and through write calls at all) and
    // the processor time it used, in seconds.
    struct Use {
        int64_t storage = 0, written = 0;
        double cpu = 0;
    };
    // Both sources under /proc count from the start of the process, so a single reading means
    // little and callers subtract two. Call it while the process exists, as its entries vanish
    // with it.
    Use use() const {
        Use u;
        std::ifstream io("/proc/" + std::to_string(p->pid()) + "/io");
        // The io file is a run of "key: value" pairs, so reading a word and then a number walks
        // through it. If it cannot be opened, both byte counts stay 0.
        for (std::string key; io >> key;) {
            int64_t v = 0;
            io >> v;
            if (key == "write_bytes:") u.storage = v;
            if (key == "wchar:") u.written = v;
        }
        std::string stat = readFile("/proc/" + std::to_string(p->pid()) + "/stat");
        // The program name in the stat line stands in parentheses and may itself hold spaces or a
        // parenthesis, so fields are counted only after the last ')'. The 2 skips that character
        // and the space behind it.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
        for (int i = 1; i <= 13 && rest >> field; i++)
            if (i >= 12) ticks += std::stod(field);
        // Turns clock ticks into seconds: with 100 ticks a second, 180 of user time and 70 of
        // system time make 2.5.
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
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file, so curl reads all of it below.
    std::ofstream(dir.path() / "fw.npk", std::ios::binary) << bytes;
    const std::string name = contentName(bytes);
    {
        Running r(dir.str() + "/data");
        ASSERT_TRUE(r.started) << r.p->seen();
        Running::run({"curl", "-s", "-T", (dir.path() / "fw.npk").string(), r.ftpURL("fw.npk")});
        // The kill must not come before this. Until config.json on disk names the content, the
        // upload may be in memory only, and losing it would say nothing about a finished save.
        ASSERT_TRUE(eventually([&] { return r.config().find(name) != std::string::npos; }, 30s))
            << r.config().substr(0, 2000);
        // SIGKILL cannot be caught, so the program gets no chance for a last save or any tidying.
        // The status expected from wait is 128 plus the signal number, 137.
        r.p->signal(SIGKILL);
        EXPECT_EQ(r.p->wait(), 128 + SIGKILL);
    }
    Running again(dir.str() + "/data");
    ASSERT_TRUE(again.started) << again.p->seen();
    const std::filesystem::path back = dir.path() / "back.npk";
    Running::run({"curl", "-s", "-o", back.string(), again.ftpURL("fw.npk")});
    // Compared inside EXPECT_TRUE, so a failure prints the short message rather than megabytes of
    // raw bytes.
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
        // Four files of 25 MiB make 104,857,600 bytes. Each has its own seed, and so its own bytes
        // and its own content name to look for in config.json.
        const std::string bytes = randomBytes(25u << 20, 10 + i);
        std::ofstream(local, std::ios::binary) << bytes;
        names.push_back(contentName(bytes));
        Running::run({"curl", "-s", "-T", local, files.ftpURL("fw" + std::to_string(i) + ".npk")});
        std::filesystem::remove(local);
    }
    // All four contents must be saved before anything is measured, otherwise their first and
    // rightful writing would fall into the 20 seconds and count as a rewrite.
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
        // Parsing with exceptions off turns an answer that is no JSON into a discarded value. That
        // is not an array, so the assertion below fails and shows the answer instead of the test
        // ending in an exception.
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
                // The quoted key appears only when the table holds a row with a user. Both routers
                // must reach this point, so that both have a guest when the measuring begins.
                return r->rest("GET", "/ip/hotspot/active").find("\"user\"") != std::string::npos;
            },
            60s))
            << "no guest logged in: " << r->rest("GET", "/sim/client");

    // The two routers are read in the same order before and after the sleep, so both are measured
    // over practically the same stretch of time.
    const Running::Use files0 = files.use(), bare0 = bare.use();
    std::this_thread::sleep_for(20s);
    const Running::Use files1 = files.use(), bare1 = bare.use();
    const double mb = 1e6;
    // What the bare router wrote in the same time is taken off, leaving the cost of holding the
    // files. If one wrote 12 MB and the other 4 MB, the result is 8 and passes the limit of 10.
    const double storage =
        ((files1.storage - files0.storage) - (bare1.storage - bare0.storage)) / mb;
    const double written =
        ((files1.written - files0.written) - (bare1.written - bare0.written)) / mb;
    // The extra processor seconds as a share of one core over the 20 s: 0.4 s more gives 0.4 / 20
    // * 100 = 2. The limit of 3 below thus allows 0.6 s.
    const double cpu = ((files1.cpu - files0.cpu) - (bare1.cpu - bare0.cpu)) / 20 * 100;
    std::printf(
        "over 20 s: with the files %.1f MB to storage, %.1f MB written, %.2f s of cpu; "
        "without %.1f MB, %.1f MB, %.2f s\n",
        (files1.storage - files0.storage) / mb, (files1.written - files0.written) / mb,
        files1.cpu - files0.cpu, (bare1.storage - bare0.storage) / mb,
        (bare1.written - bare0.written) / mb, bare1.cpu - bare0.cpu);
    // Writing the files again even once would add about 105 MB, far over this limit, while the
    // ordinary saves of both routers largely cancel out.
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

namespace fs = std::filesystem;

// True only for exit status 0. The command goes to the shell as it is, so paths put into it must
// hold no spaces or other characters the shell would interpret.
bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A data folder damaged between two runs, case by case: the console names the damage, the
// rest of the files stay whole, nothing outside the folder is touched, the damaged content is
// kept, and the true bytes uploaded again are whole after a kill -9 and a restart. Runs as an
// ordinary user (root reads any file).
TEST(SavedContentsRun, DamageBetweenTwoRunsLosesNothing) {
    // File modes do not hold root back, so the cases that take rights away would prove nothing
    // there. Run as root, the test starts the program as user 65534; otherwise 0 leaves it running
    // as the current user.
    const uid_t as = ::geteuid() == 0 ? 65534 : 0;
    testing::ScratchDir dir;
    // Others get the right to pass through this folder but not to list it, which is enough for the
    // program under its other user to reach its data folder below.
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The sizes differ by one byte, so a message that gives a size cannot be about the wrong file.
    const std::string victim = randomBytes(300000, 7), other = randomBytes(300001, 8);
    const std::string vName = contentName(victim), oName = contentName(other);
    const fs::path local = dir.path() / "local";
    fs::create_directories(local);
    std::ofstream(local / "victim.bin", std::ios::binary) << victim;
    std::ofstream(local / "other.bin", std::ios::binary) << other;
    std::ofstream(local / "notes.txt", std::ios::binary) << "hello";

    // One folder as a run leaves it, copied for every case.
    const fs::path pristine = dir.path() / "pristine";
    fs::create_directories(pristine);
    if (as) {
        ASSERT_TRUE(sh("chown " + std::to_string(as) + " " + pristine.string()));
    }
    {
        Running r(pristine.string(), as);
        ASSERT_TRUE(r.started) << r.p->seen();
        for (const char* f : {"victim.bin", "other.bin", "notes.txt"})
            Running::run({"curl", "-s", "-T", (local / f).string(), r.ftpURL(f)});
        // notes.txt is looked for by its file name and the other two by content name. The small
        // text does not depend on files/: a later case removes that whole folder and still expects
        // "hello" back.
        ASSERT_TRUE(eventually(
            [&] {
                const std::string c = r.config();
                return c.find(vName) != std::string::npos && c.find(oName) != std::string::npos &&
                       c.find("notes.txt") != std::string::npos;
            },
            30s));
        // An orderly stop, so that the folder copied for every case is complete and no program is
        // still writing to it.
        r.p->signal(SIGTERM);
        ASSERT_EQ(r.p->wait(), 0);
    }

    struct Paths {
        // outside stands beside the data folder, not in it. The cases point links there and later
        // check that nothing in it changed.
        fs::path data, files, outside;
        fs::path content(const std::string& n) const { return files / n; }
    };
    struct Case {
        const char* what;
        // Run on the copied folder while no program is using it.
        std::function<void(const Paths&)> damage;
        const char* line;  // in the console of the start that finds the damage
        // What the damage left that must still be there after that start's first save.
        std::function<bool(const Paths&)> kept;
        bool otherWhole = true;    // other.bin's content was not touched
        bool freshConfig = false;  // config.json was the damage: the start makes a fresh one
        bool refused = false;      // the start ends at once with status 1
        // Undoes the damage between two runs: then every file comes back whole.
        std::function<void(const Paths&)> mend = nullptr;
    };
    // Finds the copy the program set aside as name.bad-something. None, or more than one, gives an
    // empty path, and that fails every check built on it. The case of an empty content asks for a
    // regular file rather than comparing text, because a missing copy would read as empty too.
    auto badCopy = [](const fs::path& dir, const std::string& name) {
        auto found = testing::entriesStartingWith(dir, name + ".bad-");
        return found.size() == 1 ? found[0] : fs::path();
    };
    const std::string vText = victim;
    // The values after kept are positional: otherWhole, freshConfig, refused, mend. A null kept
    // means nothing further is checked for that case.
    const std::vector<Case> cases = {
        {"a content the router may not read",
         [&](const Paths& p) { fs::permissions(p.content(vName), fs::perms::none); },
         "cannot be read (Permission denied)",
         [&](const Paths& p) {
             // The size can be asked without the right to read, and the original path is used
             // because this content stays where it was instead of being set aside. On an error
             // file_size returns the largest value, which cannot equal 300000.
             std::error_code ec;
             return fs::file_size(p.content(vName), ec) == victim.size();
         },
         true, false, false,
         [&](const Paths& p) {
             fs::permissions(p.content(vName), fs::perms::owner_read | fs::perms::owner_write);
         }},
        {"a content cut short", [&](const Paths& p) { fs::resize_file(p.content(vName), 1000); },
         "are damaged (1000 bytes, 300000 were saved)",
         [&](const Paths& p) {
             return readFile(badCopy(p.files, vName)) == vText.substr(0, 1000);
         }},
        {"a content with other bytes",
         [&](const Paths& p) {
             // The size stays 300000 and only the bytes differ, so a check of the size alone would
             // accept this content.
             std::ofstream(p.content(vName), std::ios::binary) << randomBytes(300000, 9);
         },
         "are damaged (other bytes than were saved)",
         [&](const Paths& p) {
             return readFile(badCopy(p.files, vName)) == randomBytes(300000, 9);
         }},
        {"a content grown far past its size",
         [&](const Paths& p) { fs::resize_file(p.content(vName), uintmax_t{1} << 40); },
         "cannot be read (too large to read)",
         [&](const Paths& p) {
             // 2 to the 40th is 1,099,511,627,776 bytes, nearly all of it a hole that takes no
             // disk space. The file has to stay in place at that size, neither cut nor renamed.
             std::error_code ec;
             return fs::file_size(p.content(vName), ec) == uintmax_t{1} << 40;
         }},
        {"an empty content", [&](const Paths& p) { fs::resize_file(p.content(vName), 0); },
         "are damaged (0 bytes, 300000 were saved)",
         [&](const Paths& p) { return fs::is_regular_file(badCopy(p.files, vName)); }},
        {"a folder in a content's place",
         [&](const Paths& p) {
             fs::remove(p.content(vName));
             fs::create_directory(p.content(vName));
         },
         "are a folder, not a file",
         [&](const Paths& p) { return fs::is_directory(badCopy(p.files, vName)); }},
        {"a FIFO in a content's place",
         [&](const Paths& p) {
             fs::remove(p.content(vName));
             // Opening a FIFO for reading normally waits for a writer, and none comes here, so a
             // start that simply opened the content would hang. A failed assertion leaves only
             // this lambda, not the case.
             ASSERT_EQ(::mkfifo(p.content(vName).c_str(), 0600), 0);
         },
         "are a FIFO, not a file",
         [&](const Paths& p) { return fs::is_fifo(badCopy(p.files, vName)); }},
        {"a link to outside in a content's place",
         [&](const Paths& p) {
             fs::remove(p.content(vName));
             // Writing the content through this link would change secret, which the comparison of
             // the outside folder at the end of the case would show.
             fs::create_symlink(p.outside / "secret", p.content(vName));
         },
         "are a link, not a file",
         [&](const Paths& p) { return fs::is_symlink(badCopy(p.files, vName)); }},
        {"files/ a link to a folder outside",
         [&](const Paths& p) {
             fs::rename(p.files, p.outside / "real");
             // This name has the form of a content that no config.json mentions, so a clean-up
             // that followed the link would have reason to delete it. The start must be refused
             // with the stray still there.
             std::ofstream(p.outside / "real" / contentName("stray")) << "stray";
             fs::create_symlink(p.outside / "real", p.files);
         },
         "files is a link", nullptr, true, false, true},
        {"files/ a plain file",
         [&](const Paths& p) {
             // Takes the content of other.bin away as well, which is why this case sets otherWhole
             // to false.
             fs::remove_all(p.files);
             std::ofstream(p.files) << "not a folder";
         },
         "files was a plain file, not a folder; it is kept as",
         [&](const Paths& p) { return readFile(badCopy(p.data, "files")) == "not a folder"; },
         false},
        {"links planted as temporaries",
         [&](const Paths& p) {
             // With the content gone, the later upload has to write it again and meets a link
             // where its temporary goes. The same waits for config.json at the first save.
             // Followed, either link would overwrite secret.
             fs::remove(p.content(vName));
             fs::create_symlink(p.outside / "secret", p.content(vName + ".tmp"));
             fs::create_symlink(p.outside / "secret", p.data / "config.json.tmp");
         },
         "are missing", nullptr},
        {"a config.json that is no JSON",
         [&](const Paths& p) { std::ofstream(p.data / "config.json") << "{\"tables\": {"; },
         "config.json unreadable, starting with defaults: ",
         [&](const Paths& p) {
             // The broken text is kept word for word, and both contents stay although the fresh
             // config.json names neither.
             return readFile(badCopy(p.data, "config.json")) == "{\"tables\": {" &&
                    readFile(p.content(vName)) == vText && readFile(p.content(oName)) == other;
         },
         true, true},
        {"a config.json that is a link to nothing",
         [&](const Paths& p) {
             fs::remove(p.data / "config.json");
             fs::create_symlink(p.outside / "gone.json", p.data / "config.json");
         },
         "config.json unreadable, starting with defaults: ",
         [&](const Paths& p) {
             // is_symlink looks at the link itself, so the check holds although its target does
             // not exist.
             return fs::is_symlink(badCopy(p.data, "config.json")) &&
                    readFile(p.content(vName)) == vText && readFile(p.content(oName)) == other;
         },
         true, true},
        {"a config.json that is gone", [&](const Paths& p) { fs::remove(p.data / "config.json"); },
         "keeps 2 contents that no file of the router names while no config.json was read",
         [&](const Paths& p) {
             return readFile(p.content(vName)) == vText && readFile(p.content(oName)) == other;
         },
         true, true},
        {"a config.json the router may not read",
         [&](const Paths& p) { fs::permissions(p.data / "config.json", fs::perms::none); },
         "config.json: Permission denied",
         [&](const Paths& p) {
             // Only the presence of the copy is checked, since it still carries the mode that
             // keeps its text from being read.
             return fs::exists(badCopy(p.data, "config.json")) &&
                    readFile(p.content(vName)) == vText && readFile(p.content(oName)) == other;
         },
         true, true, false,
         [&](const Paths& p) {
             // Gives the kept copy its rights back and renames it over the fresh config.json, so
             // the next start reads the original tables again.
             const fs::path kept = badCopy(p.data, "config.json");
             fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
             fs::rename(kept, p.data / "config.json");
         }},
    };

    // One case; a failed assertion ends the case, not the table.
    auto check = [&](const Case& c, const fs::path& root) {
        const Paths p{root / "data", root / "data" / "files", root / "outside"};
        fs::create_directories(p.outside);
        std::ofstream(p.outside / "secret") << "secret\n";
        // cp makes data itself only if it does not exist yet; otherwise the copy would land inside
        // it. Creating outside above has made the case's root but not data.
        ASSERT_TRUE(sh("cp -a " + pristine.string() + " " + p.data.string()));
        if (as) {
            // The outside folder goes to the program's user too, so a stray write there would
            // succeed and be noticed rather than be stopped by file rights.
            ASSERT_TRUE(sh("chown -R " + std::to_string(as) + " " + root.string()));
        }
        const std::string before = readFile(p.data / "config.json");
        // The outside tree is recorded after the damage, because some cases put things there
        // themselves. Only what the program changes later counts as a difference.
        c.damage(p);
        const auto outside = testing::folderTree(p.outside);

        auto started = std::make_unique<Running>(p.data.string(), as);
        // A refused start has no running program to download from or upload to, so the case ends
        // here after the status, the message and the outside tree are checked.
        if (c.refused) {
            EXPECT_FALSE(started->started);
            EXPECT_EQ(started->p->wait(), 1);
            EXPECT_NE(started->p->seen().find(c.line), std::string::npos) << started->p->seen();
            EXPECT_EQ(testing::folderTree(p.outside), outside);
            return;
        }
        ASSERT_TRUE(started->started) << started->p->seen();
        Running* r = started.get();
        // The first save after the start, which sweeps the folder, is over.
        ASSERT_TRUE(eventually(
            [&] {
                // An empty reading is a file that is not there and an unchanged one is the copied
                // original, so neither counts as a finished save.
                const std::string now = r->config();
                return !now.empty() && now != before;
            },
            30s));
        EXPECT_TRUE(shows(*r->p, c.line)) << r->p->seen();
        auto download = [&](Running& at, const std::string& f) {
            const fs::path got = root / ("got-" + f);
            // Removes the result of an earlier download first. Otherwise a transfer that fails and
            // writes nothing would be judged by the bytes of the one before.
            fs::remove(got);
            Running::run({"curl", "-s", "-o", got.string(), at.ftpURL(f)});
            return readFile(got);
        };
        // The case where config.json was simply removed has no kept copy to name the content, so
        // it skips this part.
        if (c.freshConfig && !badCopy(p.data, "config.json").empty()) {
            // A content the kept copy names, uploaded again and removed in this run, stays.
            Running::run(
                {"curl", "-s", "-T", (local / "victim.bin").string(), r->ftpURL("again.bin")});
            ASSERT_TRUE(
                eventually([&] { return r->config().find(vName) != std::string::npos; }, 30s));
            r->rest("DELETE", "/file/again.bin");
            ASSERT_TRUE(eventually(
                [&] { return r->config().find("again.bin") == std::string::npos; }, 30s));
            // The wait above ends as soon as config.json no longer names the file. The pause
            // leaves time for a clean-up of the folder that comes after it, so that a wrong
            // removal would be seen.
            std::this_thread::sleep_for(1s);
            EXPECT_TRUE(readFile(p.content(vName)) == vText) << "the kept config.json names it";
        }
        // A fresh config.json starts without the uploaded files, so there is nothing to download
        // in those cases.
        if (!c.freshConfig) {
            EXPECT_EQ(download(*r, "notes.txt"), "hello");
            EXPECT_EQ(download(*r, "victim.bin"), "") << "never the wrong bytes";
            if (c.otherWhole) {
                EXPECT_TRUE(download(*r, "other.bin") == other);
            }
        }
        if (c.kept) {
            EXPECT_TRUE(c.kept(p)) << "the damaged content is kept";
        }
        if (c.mend) {
            // Killed rather than stopped, so no last save runs, and waited for, so nothing else is
            // using the folder while the damage is undone.
            r->p->signal(SIGKILL);
            r->p->wait();
            c.mend(p);
            // The new program starts before the assignment destroys the old Running, which works
            // because the old process has already ended. r must then be set again, as it pointed
            // into the old one.
            started = std::make_unique<Running>(p.data.string(), as);
            r = started.get();
            ASSERT_TRUE(r->started) << r->p->seen();
            EXPECT_TRUE(download(*r, "victim.bin") == victim) << "whole again once readable";
            EXPECT_TRUE(download(*r, "other.bin") == other);
        }

        // The true bytes, uploaded again, are written anew and survive a kill -9.
        Running::run(
            {"curl", "-s", "-T", (local / "victim.bin").string(), r->ftpURL("victim.bin")});
        ASSERT_TRUE(eventually(
            [&] {
                std::error_code ec;
                // The tests run left to right, so the bytes are read only once the size is 300000.
                // In the case of the grown content this keeps the test from loading a file of 2 to
                // the 40th bytes. The mode must be exactly 0600, whatever the damage had left.
                return r->config().find(vName) != std::string::npos &&
                       (fs::status(p.content(vName), ec).permissions() & fs::perms::all) ==
                           (fs::perms::owner_read | fs::perms::owner_write) &&
                       fs::file_size(p.content(vName), ec) == victim.size() &&
                       readFile(p.content(vName)) == victim;
            },
            30s));
        r->p->signal(SIGKILL);
        r->p->wait();
        Running again(p.data.string(), as);
        ASSERT_TRUE(again.started) << again.p->seen();
        EXPECT_TRUE(download(again, "victim.bin") == victim) << "whole after kill -9";
        if (!c.freshConfig) {
            EXPECT_EQ(download(again, "notes.txt"), "hello");
        }
        EXPECT_EQ(testing::folderTree(p.outside), outside)
            << "nothing outside the data folder changed";
        again.p->signal(SIGTERM);
        EXPECT_EQ(again.p->wait(), 0);
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // Each case gets a folder of its own, so no damage carries over. File system calls in
            // a case throw on failure; the catch records that as a failure and the remaining cases
            // still run.
            check(c, dir.path() / ("case" + std::to_string(n++)));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// Damage to config.json that still lets a start go on: the content of an uploaded file
// outlives the start that finds the damage and the next one (whose config.json, written by
// the first, names it not), and the file comes back whole, with its size, once what was
// damaged is put back.
TEST(SavedContentsRun, AContentOutlivesTwoStartsOfADamagedConfig) {
    testing::ScratchDir dir;
    const std::string bytes = randomBytes(300000, 21), name = contentName(bytes);
    const fs::path local = dir.path() / "fw.npk", pristine = dir.path() / "pristine";
    std::ofstream(local, std::ios::binary) << bytes;
    {
        Running r(pristine.string());
        ASSERT_TRUE(r.started) << r.p->seen();
        Running::run({"curl", "-s", "-T", local.string(), r.ftpURL("fw.npk")});
        ASSERT_TRUE(eventually([&] { return r.config().find(name) != std::string::npos; }, 30s));
        r.p->signal(SIGTERM);
        ASSERT_EQ(r.p->wait(), 0);
    }
    const std::string original = readFile(pristine / "config.json");
    std::string digit = original;
    // Swaps the first character of the content name so that it always changes: a leading '7'
    // becomes '0' and a leading '0' becomes '1'. The file then claims a content that is not in the
    // folder.
    digit[digit.find(name)] = name[0] == '0' ? '1' : '0';
    // The later of two "tables" holds a table but no users and no files.
    std::string twice = original;
    // The 10 is the length of "base_mac" with its quotes. The text put in its place ends with the
    // same key, so a second "tables" is inserted before it and nothing is lost.
    twice.replace(twice.find("\"base_mac\""), 10,
                  "\"tables\": {\"/system/note\": null},\n \"base_mac\"");
    auto write = [](const fs::path& data, const std::string& text) {
        std::ofstream(data / "config.json", std::ios::binary) << text;
    };
    // Common start of the sweep's message; the cases add the reason. A case that gives it alone
    // accepts any reason.
    const std::string keeps = "keeps 1 content that no file of the router names while ";
    const fs::path away = dir.path() / "away";
    struct Case {
        const char* what;
        std::function<void(const fs::path&data)> damage, mend;
        // In the console of the first start and of the second.
        std::vector<std::string> first, second;
        // Set where the damage moves the content itself out of files/, so that the check for its
        // bytes between the two starts is skipped.
        bool contentAway = false;
    };
    const std::vector<Case> cases = {
        {"config.json gone",
         [](const fs::path& d) { fs::remove(d / "config.json"); },
         [&](const fs::path& d) { write(d, original); },
         {keeps + "no config.json was read"},
         {keeps, "files/spared lists them"}},
        {"a claim changed by a digit",
         [&](const fs::path& d) { write(d, digit); },
         [&](const fs::path& d) { write(d, original); },
         {"file fw.npk: its contents", keeps + "config.json names contents that cannot be found"},
         {keeps + "config.json names contents that cannot be found"}},
        {"a repeated tables key",
         [&](const fs::path& d) { write(d, twice); },
         [&](const fs::path& d) { write(d, original); },
         {"config.json unreadable, starting with defaults: config: the file names \"tables\" "
          "twice",
          keeps + "a config.json that could not be read is kept beside it"},
         {keeps + "a config.json that could not be read is kept beside it"}},
        {"the content gone at two starts",
         [&](const fs::path& d) { fs::rename(d / "files" / name, away); },
         [&](const fs::path& d) { fs::rename(away, d / "files" / name); },
         {"file fw.npk: its contents", "are missing; it is loaded empty"},
         {"are missing; it is loaded empty"},
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path data = dir.path() / ("case" + std::to_string(n++));
        ASSERT_TRUE(sh("cp -a " + pristine.string() + " " + data.string()));
        // The damage is done once, before the first start. The second start finds whatever the
        // first one left, which is where a content could be lost.
        c.damage(data);
        for (const auto* lines : {&c.first, &c.second}) {
            Running r(data.string());
            ASSERT_TRUE(r.started) << r.p->seen();
            // The count of kept contents comes with the first save's sweep.
            for (const auto& l : *lines) EXPECT_TRUE(shows(*r.p, l)) << l << "\n" << r.p->seen();
            if (!c.contentAway) {
                EXPECT_TRUE(readFile(data / "files" / name) == bytes) << "the content stays";
            }
            // The orderly stop and the status 0 make sure the folder is free before the next start
            // on it.
            r.p->signal(SIGTERM);
            ASSERT_EQ(r.p->wait(), 0);
        }
        // Only what was damaged is put back. In the case of the missing content that is the
        // content alone, so the config.json written by two starts without it must still name it
        // for the file to come back whole.
        c.mend(data);
        Running r(data.string());
        ASSERT_TRUE(r.started) << r.p->seen();
        const fs::path got = dir.path() / "got";
        // The cases share this path, and the right bytes left by an earlier one would hide a
        // failed download.
        fs::remove(got);
        Running::run({"curl", "-s", "-o", got.string(), r.ftpURL("fw.npk")});
        EXPECT_TRUE(readFile(got) == bytes) << "whole again";
        // An answer that is no JSON object gives an empty size here, so the comparison fails and
        // shows the answer instead of throwing. The size comes as a string, not as a number.
        const auto row = nlohmann::json::parse(r.rest("GET", "/file/fw.npk"), nullptr, false);
        EXPECT_EQ(row.is_object() ? row.value("size", "") : "", "300000") << row.dump();
        r.p->signal(SIGTERM);
        EXPECT_EQ(r.p->wait(), 0);
    }
}

// A contents folder the router may no longer search fails the save with its reason, and the
// save thread neither spins nor holds up the stop.
TEST(SavedContentsRun, AFolderThatCannotBeSearchedFailsTheSave) {
    const uid_t as = ::geteuid() == 0 ? 65534 : 0;
    testing::ScratchDir dir;
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path data = dir.path() / "data";
    fs::create_directories(data / "files");
    if (as) {
        ASSERT_TRUE(sh("chown -R " + std::to_string(as) + " " + data.string()));
    }
    // Rights are taken away after the change of owner, and the folder exists before the start, so
    // the program finds a contents folder it can neither list nor enter.
    fs::permissions(data / "files", fs::perms::none);
    std::ofstream(dir.path() / "fw.npk", std::ios::binary) << randomBytes(300000, 4);
    Running r(data.string(), as);
    ASSERT_TRUE(r.started) << r.p->seen();
    Running::run({"curl", "-s", "-T", (dir.path() / "fw.npk").string(), r.ftpURL("fw.npk")});
    bool told = false;
    // Each line may take up to 30 s, and the loop ends at the first that begins with the failure
    // and gives its reason, or when line() returns false.
    for (std::string l; !told && r.p->line(l, 30s);)
        told = l.find("  ! config.json could not be saved: ") == 0 &&
               l.find("Permission denied") != std::string::npos;
    EXPECT_TRUE(told) << r.p->seen();
    const double cpu0 = r.use().cpu;
    std::this_thread::sleep_for(3s);
    // A thread that retried without pause would use close to 3 s of processor time here; a third
    // of that is the limit.
    EXPECT_LT(r.use().cpu - cpu0, 1.0) << "s of cpu in 3 s";
    r.p->signal(SIGINT);
    // Only an end within 30 s is asked for, not a particular status, since the last save cannot
    // succeed in this folder.
    EXPECT_NE(r.p->wait(30s), -1) << "the stop is not held up";
    // Gives the owner back the rights needed to list and empty the folder.
    fs::permissions(data / "files", fs::perms::owner_all);
}

// A second program on a folder in use ends at once and names the one that holds it; once
// that one is killed, a start works again.
TEST(SavedContentsRun, OneProcessPerDataFolder) {
    testing::ScratchDir dir;
    const std::string data = dir.str() + "/data";
    Running first(data);
    ASSERT_TRUE(first.started) << first.p->seen();
    // Running picks other ports for the second program, so the data folder is the only thing the
    // two compete for.
    Running second(data);
    EXPECT_FALSE(second.started);
    EXPECT_EQ(second.p->wait(), 1);
    EXPECT_NE(second.p->seen().find("  ! the router could not start: the data folder " + data +
                                    " is in use by process " + std::to_string(first.p->pid())),
              std::string::npos)
        << second.p->seen();
    EXPECT_EQ(second.p->seen().find("Nelvar 1.4.1"), std::string::npos) << "it ended at once";
    // A killed program cannot remove its lock file, so the start below works only if the hold ends
    // with the process rather than with the file.
    first.p->signal(SIGKILL);
    first.p->wait();
    Running third(data);
    ASSERT_TRUE(third.started) << third.p->seen();
    third.p->signal(SIGTERM);
    EXPECT_EQ(third.p->wait(), 0);

    // Something in the hold file's place would let every start through unheld: each is refused
    // with what stands there.
    const uid_t as = ::geteuid() == 0 ? 65534 : 0;
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    if (as) {
        ASSERT_TRUE(sh("chown -R " + std::to_string(as) + " " + data));
    }
    const fs::path lock = fs::path(data) / "nelvar.lock";
    // Each entry puts something in the lock's place and gives the text that must follow the lock's
    // path in the message.
    const std::vector<std::pair<std::function<void()>, std::string>> odd = {
        {[&] { fs::create_symlink("/nonexistent/x", lock); }, " is a link, not a file"},
        {[&] { fs::create_directory(lock); }, " is a folder, not a file"},
        {[&] {
             std::ofstream(lock) << "1\n";
             if (as) {
                 ASSERT_TRUE(sh("chown " + std::to_string(as) + " " + lock.string()));
             }
             // The file belongs to the program's own user, so it is the mode alone that stops it
             // from being opened.
             fs::permissions(lock, fs::perms::none);
         },
         " cannot be opened: Permission denied"},
    };
    for (const auto& [put, line] : odd) {
        SCOPED_TRACE(line);
        // Clears what the last entry left, or at first what the earlier runs left. remove takes
        // the link itself, not its target, and the folder is empty, so it works for each kind.
        fs::remove(lock);
        put();
        Running held(data, as);
        EXPECT_FALSE(held.started);
        EXPECT_EQ(held.p->wait(), 1);
        EXPECT_NE(held.p->seen().find(lock.string() + line), std::string::npos) << held.p->seen();
    }
}

// The order a save reaches the disk in, from the program's own system calls: a new content is
// written to a fresh temporary (never through a link), flushed, renamed, and its folder
// flushed, all before config.json is written, flushed, renamed and the data folder flushed;
// lab.json alike.
TEST(SavedContentsRun, ASaveReachesTheDiskInOrder) {
    if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "no strace";
    testing::ScratchDir dir;
    const fs::path data = dir.path() / "data", log = dir.path() / "calls";
    const int base = testing::freePorts(8);
    // The program runs under strace, so it is started here without Running. -f follows its threads
    // and -y prints the path behind each descriptor, as in fsync(5</data/files>), which the
    // searches below need.
    std::vector<std::string> argv = {"strace",
                                     "-f",
                                     "-qq",
                                     "-y",
                                     "-o",
                                     log.string(),
                                     "-e",
                                     "trace=openat,rename,renameat,renameat2,fsync,fdatasync",
                                     NELVAR_BIN,
                                     "-data",
                                     data.string(),
                                     "-no-browser",
                                     "-no-discovery",
                                     "-bind",
                                     "127.0.0.1"};
    const char* services[] = {"api", "api-ssl", "www", "www-ssl", "winbox", "ssh", "telnet", "ftp"};
    for (int i = 0; i < 8; i++) {
        argv.push_back(std::string("-") + services[i] + "-port");
        argv.push_back(std::to_string(base + i));
    }
    Client traced(argv);
    ASSERT_TRUE(traced.until("Press Ctrl+C to stop.", 0, 60s)) << traced.out << traced.err;
    const std::string bytes = randomBytes(200000, 3), name = contentName(bytes);
    std::ofstream(dir.path() / "fw.npk", std::ios::binary) << bytes;
    Running::run({"curl", "-s", "-T", (dir.path() / "fw.npk").string(),
                  "ftp://admin:@127.0.0.1:" + std::to_string(base + 7) + "/fw.npk"});
    ASSERT_TRUE(eventually(
        [&] { return readFile(data / "config.json").find(name) != std::string::npos; }, 30s));
    const std::string first = readFile(log);
    // With -f and -o every line of the log begins with a process id, and the first is that of the
    // program itself. The signal goes to it rather than to strace, which then ends with the
    // program's status.
    const pid_t pid = static_cast<pid_t>(std::stol(first.substr(0, first.find(' '))));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(traced.wait(30s), 0);

    std::vector<std::string> calls;
    // Read again after the end, so the log holds every call up to the stop.
    std::istringstream in(readFile(log));
    for (std::string l; std::getline(in, l);) calls.push_back(l);
    // The first call at or after from that holds every one of the texts; calls.size() if none.
    auto find = [&](size_t from, std::initializer_list<std::string> texts) {
        // A step that is not found gives calls.size(), and a search from there gives it again.
        // With 500 calls and no flush, flushed and renamed are both 500, and the strict comparison
        // below fails, so a missing step cannot pass as an ordered one.
        for (size_t i = from; i < calls.size(); i++) {
            bool all = true;
            for (const auto& t : texts) all = all && calls[i].find(t) != std::string::npos;
            if (all) return i;
        }
        return calls.size();
    };
    const std::string files = (data / "files").string(), content = files + "/" + name;
    const std::string config = (data / "config.json").string();
    // O_EXCL makes the open fail if anything already has that name, and O_NOFOLLOW refuses a link,
    // so this call can only have made a new file.
    const size_t made = find(0, {"openat(", "\"" + content + ".tmp\"", "O_EXCL", "O_NOFOLLOW"});
    const size_t flushed = find(made, {"fsync(", "<" + content + ".tmp>"});
    // The word rename also matches renameat and renameat2. The closing quote in each text keeps
    // the final name from matching the temporary one.
    const size_t renamed =
        find(flushed, {"rename", "\"" + content + ".tmp\"", "\"" + content + "\""});
    const size_t folder = find(renamed, {"fsync(", "<" + files + ">"});
    // Searched from the content's rename, so saves of config.json finished before it are passed
    // over. The search does not start from the folder's flush: config.json may already be in
    // writing by then, and only its rename has to wait.
    const size_t configMade = find(renamed, {"openat(", "\"" + config + ".tmp\"", "O_EXCL"});
    const size_t configFlushed = find(configMade, {"fsync(", "<" + config + ".tmp>"});
    const size_t configRenamed =
        find(configFlushed, {"rename", "\"" + config + ".tmp\"", "\"" + config + "\""});
    const size_t dataFlushed = find(configRenamed, {"fsync(", "<" + data.string() + ">"});
    EXPECT_LT(made, flushed);
    EXPECT_LT(flushed, renamed);
    EXPECT_LT(renamed, folder);
    EXPECT_LT(folder, configRenamed)
        << "the content's folder is flushed before config.json names it";
    EXPECT_LT(configMade, configFlushed);
    EXPECT_LT(configFlushed, configRenamed);
    EXPECT_LT(configRenamed, dataFlushed);
    // calls.size() stands for not found, so this proves that the data folder's flush took place at
    // all.
    EXPECT_LT(dataFlushed, calls.size());
    const std::string lab = (data / "lab.json").string();
    const size_t labRenamed = find(0, {"rename", "\"" + lab + ".tmp\"", "\"" + lab + "\""});
    // If lab.json was never renamed, labRenamed is calls.size(), the search after it finds nothing
    // either, and the last comparison fails.
    EXPECT_LT(find(0, {"fsync(", "<" + lab + ".tmp>"}), labRenamed);
    EXPECT_LT(find(labRenamed, {"fsync(", "<" + data.string() + ">"}), calls.size());
}

}  // namespace
}  // namespace nelvar
