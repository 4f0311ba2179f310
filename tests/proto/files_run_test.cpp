// The real program's file services as users reach them: lftp and curl over FTP, OpenSSH's
// scp over SSH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/console_client.h"
#include "core/net_fixture.h"
#include "core/process_fixture.h"
#include "core/scratch_dir.h"
#include "core/upload_hold.h"
#include "proto/ftp_test_server.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;
using testing::Client;

// Starts a fresh router process for each test, with its data in a scratch directory and its
// services on eight neighbouring loopback ports, and drives it with outside client programs. Most
// helpers end in run(), which waits for the client and joins its two output streams; those taking
// an out parameter return the exit status, while curl() and console() return the text and drop the
// status. Tests therefore judge the latter by what was printed.
class FilesRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // One base port serves all eight services in list order: with a base of 40000, api gets
        // 40000 and ftp 40007.
        int base = testing::freePorts(8);
        const char* services[] = {"api",    "api-ssl", "www",    "www-ssl",
                                  "winbox", "ssh",     "telnet", "ftp"};
        std::vector<std::string> args = {"-data",       scratch.str() + "/router",
                                         "-no-browser", "-no-discovery",
                                         "-bind",       "127.0.0.1"};
        for (int i = 0; i < 8; i++) {
            // The service name is both the key that tests look ports up by and the stem of the
            // option, as in "-api-ssl-port", so the two must stay in step.
            ports[services[i]] = base + i;
            args.push_back(std::string("-") + services[i] + "-port");
            args.push_back(std::to_string(base + i));
        }
        router = std::make_unique<testing::RouterProcess>(args);
        // No client may run before this line has been seen. The assertion prints what the router
        // wrote instead, which is where a failed start shows its reason.
        ASSERT_TRUE(router->until("  Press Ctrl+C to stop. Configuration is saved automatically."))
            << router->seen();
        // This script answers with the empty password of admin; scp() relies on it being there.
        testing::writeAskpass(local("askpass"), "");
    }
    void TearDown() override {
        // The router must end with status 0 after SIGTERM, so a crash during a test fails it even
        // when the test's own checks passed.
        router->signal(SIGTERM);
        EXPECT_EQ(router->wait(), 0);
    }
    std::string local(const std::string& name) { return scratch.str() + "/" + name; }
    std::string read(const std::string& name) {
        // A missing file reads as an empty string, so a download that never happened fails the
        // content check that follows instead of throwing.
        std::ifstream f(local(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::string ftpURL(const std::string& path) {
        return "ftp://admin:@127.0.0.1:" + std::to_string(ports["ftp"]) + "/" + path;
    }
    // Runs a client to its end: its exit status, its output in out.
    int run(const std::vector<std::string>& argv, std::string& out,
            const std::vector<std::string>& env = {}) {
        Client c(argv, env);
        // With its input closed, a client that tries to read from it meets end of file instead of
        // waiting for the time limit.
        c.closeInput();
        int rc = c.wait(60s);
        // Standard error follows standard output, so a search finds a message on either stream,
        // but the order between the two is lost.
        out = c.out + c.err;
        return rc;
    }
    int lftp(const std::string& script, std::string& out) {
        return lftpAs("admin", "", script, out);
    }
    int lftpAs(const std::string& user, const std::string& pass, const std::string& script,
               std::string& out) {
        // A single try and a ten second timeout let a refused command end well inside the limit of
        // run(). The closing quit carries no code, so lftp exits with the status of the last
        // command before it; a script's final command decides the return value.
        return run({"lftp", "-u", user + "," + pass, "-p", std::to_string(ports["ftp"]), "-e",
                    "set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; " + script +
                        "; quit",
                    "127.0.0.1"},
                   out);
    }
    // The environment that makes ssh and scp answer with a password.
    std::vector<std::string> askpass(const std::string& pass) {
        // The script is named after the password, so clients started with different passwords do
        // not overwrite each other's answer.
        std::string script = local("askpass-" + pass);
        testing::writeAskpass(script, pass);
        // Forcing askpass makes ssh call the script even when the tests run from a terminal, where
        // it would otherwise prompt.
        return {"SSH_ASKPASS=" + script, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"};
    }
    int scpAs(const std::string& pass, const std::vector<std::string>& words, std::string& out) {
        // The -O flag selects the old SCP protocol; current OpenSSH would otherwise speak SFTP.
        std::vector<std::string> argv = {"scp", "-O"};
        for (auto& o : sshOpts("-P")) argv.push_back(o);
        argv.insert(argv.end(), words.begin(), words.end());
        return run(argv, out, askpass(pass));
    }
    std::string web() { return "http://127.0.0.1:" + std::to_string(ports["www"]); }
    // A browser console session on this router: its token.
    std::string webLogin(const std::string& user, const std::string& pass) {
        std::string out;
        run({"curl", "-s", "-XPOST", web() + "/gui/login", "--data-binary",
             "{\"host\":\"127.0.0.1\",\"user\":\"" + user + "\",\"password\":\"" + pass + "\"}"},
            out);
        // The token is cut out by position, without a JSON parser. In {"t":"abc"} the match is at
        // 1, the value starts at 1 + 5 = 6 and its closing quote is at 9, so 9 - 1 - 5 = 3
        // characters are taken. A refused login has no such field and gives an empty string.
        size_t at = out.find("\"t\":\"");
        return at == std::string::npos ? "" : out.substr(at + 5, out.find('"', at + 5) - at - 5);
    }
    std::string curl(const std::vector<std::string>& words) {
        std::vector<std::string> argv = {"curl", "-s"};
        argv.insert(argv.end(), words.begin(), words.end());
        std::string out;
        // The status is dropped and -s silences curl's own messages, so a failed connection looks
        // like an empty reply.
        run(argv, out);
        return out;
    }
    std::vector<std::string> sshOpts(const std::string& portFlag) {
        // The null configuration file keeps the settings of whoever runs the tests out. Each
        // router may show a new host key, so it is accepted unasked and not remembered. Public
        // keys are off so that the password from askpass is what logs in. The port flag is a
        // parameter because scp spells it -P and ssh spells it -p.
        return {"-F",     "/dev/null",
                "-o",     "StrictHostKeyChecking=no",
                "-o",     "UserKnownHostsFile=/dev/null",
                "-o",     "LogLevel=ERROR",
                "-o",     "PubkeyAuthentication=no",
                "-o",     "PreferredAuthentications=password,keyboard-interactive",
                portFlag, std::to_string(ports["ssh"])};
    }
    int scp(const std::vector<std::string>& words, std::string& out) {
        std::vector<std::string> argv = {"scp", "-O"};
        for (auto& o : sshOpts("-P")) argv.push_back(o);
        argv.insert(argv.end(), words.begin(), words.end());
        return run(argv, out,
                   {"SSH_ASKPASS=" + local("askpass"), "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"});
    }
    std::string console(const std::string& command) { return consoleAs("admin", "", command); }
    std::string consoleAs(const std::string& user, const std::string& pass,
                          const std::string& command) {
        std::vector<std::string> argv = {"ssh"};
        for (auto& o : sshOpts("-p")) argv.push_back(o);
        argv.push_back(user + "@127.0.0.1");
        argv.push_back(command);
        std::string out;
        run(argv, out, askpass(pass));
        return out;
    }

    // Declared before router and so destroyed after it: the directory outlasts the object for the
    // process that writes into it.
    testing::ScratchDir scratch;
    std::map<std::string, int> ports;
    std::unique_ptr<testing::RouterProcess> router;
};

TEST_F(FilesRun, LftpPassiveAndActive) {
    std::ofstream(local("up.txt")) << "uploaded by lftp\n";
    for (const char* passive : {"true", "false"}) {
        SCOPED_TRACE(passive);
        std::string out;
        // Without this the second round could pass on the file that the first one downloaded.
        std::filesystem::remove(local("got.html"));
        // One script covers listing, download, folder creation, upload, rename across folders,
        // reading back and recursive removal. Both passive modes run it, so the data connection is
        // opened once from each side.
        ASSERT_EQ(lftp(std::string("set ftp:passive-mode ") + passive +
                           "; cls hotspot; get hotspot/login.html -o " + local("got.html") +
                           "; mkdir -p newdir/inner; put " + local("up.txt") +
                           " -o newdir/inner/up.txt; mv newdir/inner/up.txt newdir/moved.txt; "
                           "cat newdir/moved.txt; cls -1 newdir; rm -r newdir; cls -1",
                       out),
                  0)
            << out;
        EXPECT_NE(out.find("hotspot/login.html"), std::string::npos) << out;
        EXPECT_NE(out.find("uploaded by lftp"), std::string::npos) << out;
        EXPECT_NE(out.find("newdir/moved.txt"), std::string::npos) << out;
        EXPECT_EQ(out.find("newdir\n"), std::string::npos) << out;
        EXPECT_NE(read("got.html").find("<html"), std::string::npos);
    }
}

TEST_F(FilesRun, Curl) {
    std::string out;
    ASSERT_EQ(run({"curl", "-sS", ftpURL("hotspot/")}, out), 0) << out;
    EXPECT_NE(out.find(" login.html\n"), std::string::npos) << out;
    std::ofstream(local("c.txt")) << "from curl";
    // The folder "up" does not exist yet; --ftp-create-dirs has curl make it before storing the
    // file.
    ASSERT_EQ(
        run({"curl", "-sS", "--ftp-create-dirs", "-T", local("c.txt"), ftpURL("up/c.txt")}, out), 0)
        << out;
    ASSERT_EQ(run({"curl", "-sS", ftpURL("up/c.txt")}, out), 0) << out;
    EXPECT_EQ(out, "from curl");
    // The log entry must carry the full path, the road and the user, so this also checks that the
    // upload was credited to the login that made it.
    EXPECT_NE(console("/log print terse where message~\"ftp\"")
                  .find("message=\"file up/c.txt uploaded via ftp by admin\""),
              std::string::npos);
}

TEST_F(FilesRun, ScpWithOpenSSH) {
    std::string out;
    ASSERT_EQ(scp({"admin@127.0.0.1:hotspot/login.html", local("login.html")}, out), 0) << out;
    EXPECT_NE(read("login.html").find("<html"), std::string::npos);
    ASSERT_EQ(scp({local("login.html"), "admin@127.0.0.1:copy.html"}, out), 0) << out;
    EXPECT_NE(console("/log print terse where message~\"scp\"")
                  .find("message=\"file copy.html uploaded by admin via scp from "
                        "127.0.0.1\""),
              std::string::npos);

    std::filesystem::create_directories(local("tree/sub"));
    std::ofstream(local("tree/a.txt")) << "a";
    std::ofstream(local("tree/sub/b.txt")) << "b";
    // The target "fresh" does not exist, so it becomes the copy of tree itself: b.txt lands in
    // fresh/sub, not in fresh/tree/sub. The next copy depends on that.
    ASSERT_EQ(scp({"-r", local("tree"), "admin@127.0.0.1:fresh"}, out), 0) << out;
    ASSERT_EQ(scp({"admin@127.0.0.1:fresh/sub/b.txt", local("b.txt")}, out), 0) << out;
    EXPECT_EQ(read("b.txt"), "b");

    ASSERT_EQ(scp({"-r", "admin@127.0.0.1:hotspot", local("pages")}, out), 0) << out;
    // Folders add 0 to the count, so this is the number of page files that came down, at whatever
    // depth.
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(local("pages")))
        files += e.is_regular_file();
    EXPECT_EQ(files, 10u);

    EXPECT_NE(scp({"admin@127.0.0.1:nosuch", local("x")}, out), 0);
    EXPECT_NE(out.find("scp: nosuch: no such file or directory"), std::string::npos) << out;
}

// Writes a zip archive holding one entry of the given name.
void writeZip(const std::string& path, const std::string& entry) {
    std::string out;
    // writestr stores the name it is given without needing such a file on disk, so the test of
    // deep paths can pack an entry below 3000 folders.
    Client c({"python3", "-c",
              "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: "
              "z.writestr(sys.argv[2], 'x')",
              path, entry});
    c.closeInput();
    c.wait(20s);
}

// Accepts the name in quotes or bare. The closing quote or space is part of the match, so
// "b1.backup" is not found in a longer name that merely starts with it.
bool listed(const std::string& listing, const std::string& name) {
    return listing.find("name=\"" + name + "\"") != std::string::npos ||
           listing.find("name=" + name + " ") != std::string::npos;
}

// A backup is loaded as the whole configuration, users and groups included: a user who may
// not read one may not plant one either, whichever way the file comes.
TEST_F(FilesRun, BackupNamesNeedTheSensitiveRight) {
    // This group has the login and write policies that the ways below go through, but not
    // sensitive, so what stops user w is that one right. User k, in the full group, takes the same
    // ways as a control: if one of them were simply broken, k's file would be absent and the test
    // would fail.
    console("/user group add name=writer policy=local,ssh,ftp,read,write,web,winbox,rest-api");
    console("/user add name=w group=writer password=pw");
    console("/user add name=k group=full password=pk");
    std::ofstream(local("forged")) << "{\"tables\": {}}";
    // Each way leaves a file called after itself and the user, such as "zip-w.backup", so a single
    // listing tells which ways got through.
    const char* ways[] = {"ftp", "moved", "scp", "http", "zip", "rest", "set"};
    for (auto [user, pass] : {std::pair{"w", "pw"}, std::pair{"k", "pk"}}) {
        SCOPED_TRACE(user);
        const std::string u = user;
        std::string out;
        lftpAs(u, pass, "put " + local("forged") + " -o ftp-" + u + ".backup", out);
        // The upload itself has a harmless name; it is the rename to .backup that has to be
        // refused.
        lftpAs(u, pass,
               "put " + local("forged") + " -o plain-" + u + ".txt; mv plain-" + u + ".txt moved-" +
                   u + ".backup",
               out);
        scpAs(pass, {local("forged"), u + "@127.0.0.1:scp-" + u + ".backup"}, out);
        const std::string t = webLogin(u, pass);
        ASSERT_FALSE(t.empty());
        curl({"-F", "file=@" + local("forged") + ";filename=http-" + u + ".backup",
              web() + "/gui/files/upload?t=" + t});
        // The archive's own name is harmless too, so the check must look at the names of the
        // entries it unpacks.
        writeZip(local("z.zip"), "zip-" + u + ".backup");
        curl({"-F", "file=@" + local("z.zip") + ";filename=z.zip",
              web() + "/gui/files/upload?t=" + t + "&extract=1"});
        curl({"-u", u + ":" + pass, "-XPUT", "-H", "content-type: application/json", "--data",
              "{\"name\":\"rest-" + u + ".backup\",\"contents\":\"x\"}", web() + "/rest/file"});
        lftpAs(u, pass, "put " + local("forged") + " -o other-" + u + ".txt", out);
        // This is the only way whose wording is checked; the others are judged by the listing
        // alone.
        out = consoleAs(u, pass, "/file set other-" + u + ".txt name=set-" + u + ".backup");
        if (u == "w") {
            EXPECT_NE(out.find("not enough permissions"), std::string::npos) << out;
        }

        // Listed as admin, so the view does not depend on the rights of the user being tested.
        const std::string files = console("/file print terse");
        for (const char* way : ways) {
            const std::string name = std::string(way) + "-" + u + ".backup";
            // For w all seven names must be absent, for k all seven present.
            EXPECT_EQ(listed(files, name), u == "k") << name << "\n" << files;
        }
    }

    // A plain file does not pass for the backup its name suggests.
    std::string out;
    // Storing the file as "daily" is allowed, since nothing in that name claims to be a backup;
    // loading it by that name must then fail on its contents.
    ASSERT_EQ(lftpAs("w", "pw", "put " + local("forged") + " -o daily", out), 0) << out;
    EXPECT_NE(console("/system backup load name=daily").find("backup file is corrupted"),
              std::string::npos);
}

// A backup holds the configuration, not the file store that a load never takes back: ten in a
// row stay the size of the first whatever the store holds, and the program does not grow with
// them. Loading one still brings its configuration back and leaves the files.
TEST_F(FilesRun, TenBackupsInARowStayTheSizeOfTheConfiguration) {
    // The file is 2 MiB and the first backup must stay under 1 MiB, so a backup that carried the
    // store's contents as they are would be noticed at once.
    std::ofstream(local("big.bin")) << std::string(2 << 20, 'b');
    std::string out;
    ASSERT_EQ(lftp("put " + local("big.bin") + " -o big.bin", out), 0) << out;
    auto rest = [&](const std::vector<std::string>& words) {
        std::vector<std::string> argv = {"-u", "admin:", "-H", "content-type: application/json"};
        argv.insert(argv.end(), words.begin(), words.end());
        // With exceptions off, a reply that is not JSON gives a discarded value; callers that read
        // fields test is_object() first where the router may be away.
        return nlohmann::json::parse(curl(argv), nullptr, false);
    };
    // The name is "before" when the backups are made and "after" just before the load, so finding
    // "before" at the end shows that b0 brought it back.
    rest({"-XPOST", "--data", "{\"name\":\"before\"}", web() + "/rest/system/identity/set"});
    const long rss = router->rssKB();
    for (int i = 0; i < 10; i++)
        rest({"-XPOST", "--data", "{\"name\":\"b" + std::to_string(i) + "\"}",
              web() + "/rest/system/backup/save"});
    // rssKB counts in kB, so the allowance for all ten saves together is 100 MiB.
    EXPECT_LT(router->rssKB() - rss, 100 * 1024);
    std::map<std::string, long> sizes;
    for (const auto& f : rest({web() + "/rest/file"}))
        sizes[f.value("name", "")] = std::atol(f.value("size", "0").c_str());
    const long first = sizes["b0.backup"];
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 1 << 20);
    for (int i = 1; i < 10; i++) {
        const std::string name = "b" + std::to_string(i) + ".backup";
        // A backup missing from the listing reads as 0 through operator[], so this also checks
        // that every save produced a file.
        EXPECT_GT(sizes[name], 0) << name;
        // Twice the first leaves room for small differences between saves, yet catches backups
        // that contain the earlier ones, whose sizes would keep adding up.
        EXPECT_LE(sizes[name], 2 * first) << name;
    }

    rest({"-XPOST", "--data", "{\"name\":\"after\"}", web() + "/rest/system/identity/set"});
    rest({"-XPOST", "--data", "{\"name\":\"b0\"}", web() + "/rest/system/backup/load"});
    // The load reboots the router; the end of a reboot, unlike the start, logs this line.
    auto rebooted = [&] {
        // While the web service is down the reply is empty and parses to something that is not an
        // object. Calling value() on that would throw, so the type is tested first and the poll
        // simply comes round again.
        for (const auto& e : rest({web() + "/rest/log"}))
            if (e.is_object() && e.value("message", "") == "all interfaces initialised")
                return true;
        return false;
    };
    // Polls five times a second for up to a minute. The steady clock keeps the deadline right even
    // if the system time is changed meanwhile.
    for (auto end = std::chrono::steady_clock::now() + 60s;
         !rebooted() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(rebooted());
    auto identity = rest({web() + "/rest/system/identity"});
    EXPECT_EQ(identity.is_object() ? identity.value("name", "") : "", "before") << identity;
    EXPECT_TRUE(listed(console("/file print terse"), "big.bin"));
}

// Removing a backup frees its name for a file its reader did not write, so on every road it
// needs the right that writing one needs; a folder counts with what it holds.
TEST_F(FilesRun, RemovingABackupNeedsTheSensitiveRight) {
    console(
        "/user group add name=writer "
        "policy=local,ssh,ftp,read,write,web,winbox,rest-api,api");
    console("/user add name=w group=writer password=pw");
    console("/user add name=k group=full password=pk");
    console("/export show-sensitive file=full");
    // The last name puts a backup two folders down, so removing vault has to look at everything
    // below it and not just at its direct contents.
    for (const char* name : {"keep", "rest", "gui", "dele", "vault/deep/k"})
        console(std::string("/system backup save name=") + name);
    console("/export show-sensitive file=box/full");
    // The API as librouteros drives it: the trap's text, or "removed".
    auto api = [&](const std::string& user, const std::string& pass, const std::string& name) {
        std::string out;
        run({"/usr/bin/python3", "-c",
             "import sys\n"
             "from librouteros import connect\n"
             "from librouteros.exceptions import TrapError\n"
             "api = connect(host='127.0.0.1', port=int(sys.argv[1]), username=sys.argv[2],\n"
             "              password=sys.argv[3], timeout=20)\n"
             "ids = [f['.id'] for f in api.path('file') if f.get('name') == sys.argv[4]]\n"
             "try:\n"
             "    api.path('file').remove(*ids)\n"
             "    print('removed')\n"
             "except TrapError as e:\n"
             "    print(e.message)\n",
             std::to_string(ports["api"]), user, pass, name},
            out);
        return out;
    };
    // One way of removing a file, with a target of its own. In the second pass the files really
    // go, so a shared target would leave the later roads nothing to remove.
    struct Road {
        const char* what;
        std::string target;
        std::function<std::string(const std::string&, const std::string&, const std::string&)>
            remove;
    };
    const Road roads[] = {
        {"console", "full.rsc",
         [&](auto& u, auto& p, auto& n) { return consoleAs(u, p, "/file remove " + n); }},
        {"console folder", "box",
         [&](auto& u, auto& p, auto& n) { return consoleAs(u, p, "/file remove " + n); }},
        {"api", "keep.backup", api},
        {"rest", "rest.backup",
         [&](auto& u, auto& p, auto& n) {
             return curl({"-u", u + ":" + p, "-XDELETE", web() + "/rest/file/" + n});
         }},
        {"browser console", "gui.backup",
         [&](auto& u, auto& p, auto& n) {
             // Every call logs in afresh, so the token belongs to the user whose right is being
             // tested.
             return curl({"-XPOST", web() + "/gui/exec", "--data",
                          "{\"t\":\"" + webLogin(u, p) +
                              "\",\"cmd\":\"/file/remove\",\"args\":{\"numbers\":\"" + n + "\"}}"});
         }},
        {"ftp DELE", "dele.backup",
         [&](auto& u, auto& p, auto& n) {
             std::string out;
             // quote sends the raw command, so what comes back is the server's answer to DELE
             // itself, without lftp's own handling of removal in between.
             lftpAs(u, p, "quote DELE " + n, out);
             return out;
         }},
        {"ftp RMD", "vault",
         [&](auto& u, auto& p, auto& n) {
             std::string out;
             lftpAs(u, p, "quote RMD " + n, out);
             return out;
         }},
    };
    // Compared as a whole after the refused attempts: besides the targets, nothing else in the
    // store may have changed, and a folder may not lose part of its contents before the refusal.
    const std::string before = console("/file print terse");
    for (const auto& road : roads) {
        SCOPED_TRACE(road.what);
        const std::string out = road.remove("w", "pw", road.target);
        EXPECT_NE(out.find("not enough permissions (9)"), std::string::npos) << out;
    }
    EXPECT_EQ(console("/file print terse"), before);

    // The same roads now run with the sensitive right and must work, which shows that the refusals
    // above came from the right and not from a malformed request.
    for (const auto& road : roads) {
        SCOPED_TRACE(road.what);
        road.remove("k", "pk", road.target);
        const std::string files = console("/file print terse");
        EXPECT_FALSE(listed(files, road.target)) << files;
    }
    const std::string files = console("/file print terse");
    // Removing the folders must have taken the files inside along; leftovers would still be listed
    // under their full paths.
    for (const char* gone : {"vault/deep/k.backup", "box/full.rsc"})
        EXPECT_FALSE(listed(files, gone)) << files;
}

// An export with its secrets is read like a backup; one without stays open to every user.
TEST_F(FilesRun, SecretExportIsKeptLikeABackup) {
    console("/user group add name=writer policy=local,ssh,ftp,read,write,web,winbox");
    console("/user add name=w group=writer password=pw");
    console("/export show-sensitive file=s");
    console("/export file=p");
    const std::string t = webLogin("w", "pw");
    ASSERT_FALSE(t.empty());
    for (const char* name : {"s.rsc", "p.rsc"}) {
        SCOPED_TRACE(name);
        // Only p.rsc was exported without secrets. The checks compare success with this flag, so
        // they demand refusal for s.rsc and access for p.rsc from the same requests.
        const bool open = std::string(name) == "p.rsc";
        std::string out;
        EXPECT_EQ(lftpAs("w", "pw", std::string("cat ") + name, out) == 0, open) << out;
        EXPECT_EQ(scpAs("pw", {std::string("w@127.0.0.1:") + name, local("got")}, out) == 0, open)
            << out;
        // The download and analyze requests are judged by the refusal text, because curl() does
        // not pass on a status.
        out = curl({web() + "/gui/files/download?t=" + t + "&name=" + name});
        EXPECT_EQ(out.find("not enough permissions") == std::string::npos, open) << out;
        out = curl({"-XPOST", "--data", std::string("{\"file\":\"") + name + "\"}",
                    web() + "/gui/config/analyze?t=" + t});
        EXPECT_EQ(out.find("not enough permissions") == std::string::npos, open) << out;
    }
    std::string out;
    // Someone with the right still reads the export, so the refusals do not come from an
    // unreadable file.
    EXPECT_EQ(lftp("cat s.rsc", out), 0) << out;
}

// Deep and long paths from every way in are refused at the bound; nothing grows with the
// square of the depth, in memory or in the saved configuration.
TEST_F(FilesRun, DeepPathsAreRefusedCheaply) {
    // Memory after each case is compared with this one reading, so the cases share a single
    // allowance of 200 MiB and small leaks add up.
    const long before = router->rssKB();
    std::ofstream(local("x")) << "x";
    std::string deep;
    // 3000 folders of one letter make a path of 6000 characters, which runs into the length bound.
    for (int i = 0; i < 3000; i++) deep += "d/";
    struct Case {
        std::string what;
        std::function<std::string()> attempt;
        std::string refusal;
    };
    // Speaks the SCP protocol by hand: "scp -t" starts the receiving end on the router and the
    // records go straight to its input. Each D record opens a folder inside the previous one, and
    // none is closed, so 3000 records ask for 3000 levels. They are sent without waiting for
    // replies.
    auto scpRecords = [&](const std::string& record) {
        std::vector<std::string> argv = {"ssh"};
        for (auto& o : sshOpts("-p")) argv.push_back(o);
        argv.insert(argv.end(), {"admin@127.0.0.1", "scp -r -t up"});
        Client c(argv, askpass(""));
        std::string in;
        for (int i = 0; i < 3000; i++) in += record;
        c.send(in);
        c.closeInput();
        c.wait(60s);
        return c.out + c.err;
    };
    std::string ftpScript;
    const std::string longName(250, 'n');
    // Accepted in full, this would build a path of 600 × 251 = 150600 characters.
    for (int i = 0; i < 600; i++) ftpScript += "mkdir " + longName + "\ncd " + longName + "\n";
    std::ofstream(local("deep.lftp")) << ftpScript;
    writeZip(local("deep.zip"), deep + "x.txt");
    const std::string t = webLogin("admin", "");
    std::string nested;
    // Together with r this makes 32 folder levels, which are accepted. Moved to q/q/q they would
    // be 3 + 31 = 34 levels, which are not.
    for (int i = 0; i < 31; i++) nested += "s/";
    // Two bounds are at work, and the expected text tells which one a case should meet: depth for
    // many short names, length for long paths.
    const Case cases[] = {
        {"scp folders", [&] { return scpRecords("D0755 0 d\n"); }, "folders nested too deep"},
        {"scp dot folders", [&] { return scpRecords("D0755 0 .\n"); }, "folders nested too deep"},
        {"scp file", [&] { return scpRecords("D0755 0 " + std::string(300, 'f') + "\n"); },
         "file name too long"},
        {"ftp",
         [&] {
             std::string out;
             run({"lftp", "-u", "admin,", "-p", std::to_string(ports["ftp"]), "-e",
                  "set ftp:ssl-allow no; source " + local("deep.lftp") + "; quit", "127.0.0.1"},
                 out);
             return out;
         },
         "file name too long"},
        {"http upload",
         [&] {
             return curl({"-F", "path=" + deep + "x.txt", "-F", "file=@" + local("x"),
                          web() + "/gui/files/upload?t=" + t});
         },
         "file name too long"},
        {"unzip",
         [&] {
             return curl({"-F", "file=@" + local("deep.zip") + ";filename=deep.zip",
                          web() + "/gui/files/upload?t=" + t + "&extract=1"});
         },
         "file name too long"},
        {"rest add",
         [&] {
             std::string name;
             // Forty levels take only 80 characters, so the length bound stays out of it and depth
             // decides.
             for (int i = 0; i < 40; i++) name += "e/";
             return curl({"-u", "admin:", "-XPUT", "-H", "content-type: application/json", "--data",
                          "{\"name\":\"" + name + "x.txt\"}", web() + "/rest/file"});
         },
         "folders nested too deep"},
        {"folder moved deeper",
         [&] {
             std::string out;
             lftp("mkdir -p r/" + nested + "; mv r q/q/q", out);
             // The move is tried over FTP and again on the console; the refusal may show in either
             // output.
             return out + consoleAs("admin", "", "/file set r name=q/q/q");
         },
         "folders nested too deep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = c.attempt();
        // The replies can be very long, so a failure prints just the first 2000 characters.
        EXPECT_NE(got.find(c.refusal), std::string::npos) << got.substr(0, 2000);
        EXPECT_LT(router->rssKB() - before, 200 * 1024);
    }
    EXPECT_NE(console("/file print count-only"), "");
    // The original tree must still be in place after the refused moves. The listing shows folders
    // without a trailing slash, so the last one is cut off.
    EXPECT_TRUE(listed(console("/file print terse"), "r/" + nested.substr(0, nested.size() - 1)));
    // The configuration is saved at the next save tick, every 3 s from the start.
    const std::string config = scratch.str() + "/router/config.json";
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !std::filesystem::exists(config) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(200ms);
    // With an error code, file_size returns the largest value for a missing file instead of
    // throwing, so both checks below fail if the configuration was never saved.
    std::error_code ec;
    EXPECT_LT(std::filesystem::file_size(config, ec), 2u << 20);
    EXPECT_FALSE(ec) << ec.message();
}

// Slips of the FTP protocol: a PORT with a byte out of range or no number is refused and
// leaves no address to connect to; a download that did not reach the client ends with 426.
TEST_F(FilesRun, FtpSlipsAreRefused) {
    testing::RawFTP c(ports["ftp"]);
    // The greeting has to be read first, or every later reply would be matched with the wrong
    // command.
    c.line();
    ASSERT_TRUE(c.login());
    struct Case {
        const char* cmd;
        const char* reply;
    };
    // PORT carries four address bytes and then the port as high and low byte: 4,1 means 4 × 256 +
    // 1 = 1025. The order of the cases matters: RETR comes last, and its 425 shows that none of
    // the refused commands left an address behind.
    const Case cases[] = {
        {"PORT 127,0,0,1,300,1", "501 Bad PORT"},  // would wrap to port 11265
        {"PORT 127,0,0,1,-1,1", "501 Bad PORT"},   // would read as port 1
        {"PORT 127,0,0,1,4,256", "501 Bad PORT"},
        {"PORT 127,0,0,1,0,0", "501 Bad PORT"},
        {"PORT 127,0,0,1,4,x", "501 Bad PORT"},
        {"PORT 127,0,0,257,4,1", "501 Bad PORT"},
        {"PORT 127,0,0,1,4,1,1", "501 Bad PORT"},
        {"EPRT |1|127.0.0.1|70000|", "502 Command not implemented"},
        {"RETR hotspot/login.html", "425 use PASV or PORT first"},
    };
    for (const Case& k : cases) EXPECT_EQ(c.talk(k.cmd), k.reply) << k.cmd;

    // At 8 MiB the file is meant to be far from finished when the client has read its first
    // kilobyte.
    std::ofstream(local("big.bin"), std::ios::binary) << std::string(8u << 20, 'b');
    std::string out;
    ASSERT_EQ(run({"curl", "-sS", "-T", local("big.bin"), ftpURL("big.bin")}, out), 0) << out;
    int d = testing::connectLocal(c.pasv());
    EXPECT_EQ(c.talk("RETR big.bin").substr(0, 4), "150 ");
    char some[1024];
    // Reading something first makes sure the transfer is under way, so the close interrupts it
    // rather than preventing it.
    ASSERT_GT(::read(d, some, sizeof some), 0);
    ::close(d);  // gone with the rest unread
    EXPECT_EQ(c.line(), "426 Connection closed; transfer aborted");
    // The control connection must be in step again, with exactly one final reply for the broken
    // transfer and the next command answered normally.
    EXPECT_EQ(c.talk("NOOP"), "200 NOOP ok");
}

// Twenty uploads of 32 MiB at once on each road: what they hold stays within the bound for
// uploads in flight that README states (beside the one file the store then keeps), and those
// that find no room hear that they may try again later.
TEST_F(FilesRun, ParallelUploadsStayWithinTheirBound) {
    const std::string big = local("big.bin");
    {
        std::ofstream f(big, std::ios::binary);
        std::string bytes(32u << 20, '\0');
        // Just bits 24 to 31 of the product survive the cast, so neighbouring bytes differ: i = 1
        // gives 0x9E and i = 2 gives 0x3C.
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = static_cast<char>(i * 2654435761u >> 24);
        f << bytes;
    }
    const std::string t = webLogin("admin", "");
    struct Road {
        const char* name;
        std::vector<std::string> argv;
        const char* stored;  // in what a client shows when its upload was stored
        const char* busy;    // and when it was refused
    };
    // Stored as a plain argument list like those of the curl roads, so one loop can start the
    // clients of every road.
    std::vector<std::string> scpArgv = {"scp", "-O"};
    for (auto& o : sshOpts("-P")) scpArgv.push_back(o);
    scpArgv.insert(scpArgv.end(), {big, "admin@127.0.0.1:up.bin"});
    // The FTP road prints the final response code, 226 or 452. The empty Expect header makes curl
    // send the body without first waiting for a go-ahead. SCP has no text for success, hence its
    // empty entry.
    const Road roads[] = {
        {"ftp",
         {"curl", "-sS", "-w", "%{response_code}", "-T", big, ftpURL("up.bin")},
         "226",
         "452"},
        {"http",
         {"curl", "-sS", "-H", "Expect:", "-F", "file=@" + big + ";filename=up.bin",
          web() + "/gui/files/upload?t=" + t},
         "\"saved\":[\"up.bin\"]",
         "too many uploads in progress; try again later"},
        {"scp", scpArgv, "", "too many uploads in progress; try again later"},
    };
    const std::string proc = "/proc/" + std::to_string(router->pid());
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        // The temporary stream is flushed and closed at the end of this statement, so the reset of
        // VmHWM is done before any client starts.
        std::ofstream(proc + "/clear_refs") << "5";  // the peak starts again from here
        const long before = router->status("VmRSS");
        std::vector<std::unique_ptr<Client>> clients;
        const std::vector<std::string> env = askpass("");
        // All twenty are started before the first is waited for, so that they overlap. They share
        // one destination, so the store ends up with one file however many succeed.
        for (int i = 0; i < 20; i++) {
            clients.push_back(std::make_unique<Client>(road.argv, env));
            clients.back()->closeInput();
        }
        int stored = 0, busy = 0;
        // A refused SCP upload is refused once its client sent the whole file, and twenty
        // encrypted 32 MiB streams take minutes on a busy machine: the guard is generous.
        for (auto& c : clients) {
            int rc = c->wait(300s);
            const std::string out = c->out + c->err;
            // An empty search text is found in any string, so for SCP the exit status has to
            // decide instead.
            if (std::string(road.name) == "scp" ? rc == 0
                                                : out.find(road.stored) != std::string::npos)
                stored++;
            else if (out.find(road.busy) != std::string::npos)
                busy++;
            else
                ADD_FAILURE() << "neither stored nor refused: " << out;
        }
        // At least one upload must get through; a router that refused them all would keep the
        // memory bound trivially.
        EXPECT_GE(stored, 1);
        EXPECT_EQ(stored + busy, 20);
        const long peak = router->status("VmHWM");
        // The shift turns the bound from bytes into the kB that VmHWM is given in. The extra 100
        // MiB covers the stored file and the other needs of serving twenty clients.
        EXPECT_LT(peak - before, static_cast<long>(kUploadMemory >> 10) + 100 * 1024)
            << "peak " << peak << " kB from " << before << " kB";
    }
    EXPECT_NE(console("/file print count-only where name=up.bin"), "");
}

// Bodies held open keep no one's upload out: strangers' requests that announce 8 MiB and send
// two bytes, on every connection one address may open, and a user's own uploads that announce
// far more than they send (chunked, by length, and an SCP file record) take no share of the
// bound for uploads in flight beyond what came.
TEST_F(FilesRun, StalledBodiesKeepNoUploadOut) {
    const std::string t = webLogin("admin", "");
    std::vector<int> held;
    // Opens a connection, sends a header and the first few body bytes, and keeps the socket in
    // held so that the request stays unfinished. An ASSERT in here leaves just the lambda, not the
    // test.
    auto stall = [&](const char* service, const std::string& head, const std::string& some) {
        int fd = testing::connectLocal(ports[service]);
        ASSERT_GE(fd, 0);
        const std::string bytes = head + "Host: 127.0.0.1\r\n\r\n" + some;
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        held.push_back(fd);
    };
    // Forty requests announce 8 MiB each, 320 MiB in all, and send two bytes apiece. They carry no
    // token, so they come from someone not logged in.
    for (int i = 0; i < 20; i++)
        for (const char* service : {"www", "winbox"})
            stall(service,
                  std::string("POST /gui/") + (i % 2 ? "exec" : "cloud/script/run") +
                      " HTTP/1.1\r\nContent-Length: 8388608\r\n",
                  "{ ");
    const std::string upload = "POST /gui/files/upload?t=" + t +
                               " HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n";
    // These uploads carry a valid token. The chunked one gives no total and never sends its final
    // chunk; the other announces 134000000 bytes and sends five.
    for (int i = 0; i < 2; i++) {
        stall("www", upload + "Transfer-Encoding: chunked\r\n", "4\r\n--b\r\n");
        stall("www", upload + "Content-Length: 134000000\r\n", "--b\r\n");
    }
    std::vector<std::unique_ptr<Client>> scps;
    for (int i = 0; i < 3; i++) {
        std::vector<std::string> argv = {"ssh"};
        for (auto& o : sshOpts("-p")) argv.push_back(o);
        argv.insert(argv.end(), {"admin@127.0.0.1", "scp -t stalled.bin"});
        scps.push_back(std::make_unique<Client>(argv, askpass("")));
        // Announces a file of 32 MiB and sends none of it. The input stays open, so the receiving
        // end keeps waiting for the contents.
        scps.back()->send("C0644 33554432 stalled.bin\n");
    }
    std::this_thread::sleep_for(2s);  // every stalled body has been taken in as far as it came

    const std::string file = local("mid.bin");
    // Each road then stores 20 MiB for real, one after another, while all the stalled bodies are
    // still open.
    std::ofstream(file, std::ios::binary) << std::string(20u << 20, 'm');
    std::string out;
    EXPECT_EQ(run({"curl", "-sS", "-w", "%{response_code}", "-T", file, ftpURL("mid.bin")}, out),
              0);
    EXPECT_NE(out.find("226"), std::string::npos) << out;
    EXPECT_EQ(scpAs("", {file, "admin@127.0.0.1:mid2.bin"}, out), 0) << out;
    out = curl({"-H", "Expect:", "-F", "file=@" + file + ";filename=mid3.bin",
                web() + "/gui/files/upload?t=" + t});
    EXPECT_NE(out.find("\"saved\":[\"mid3.bin\"]"), std::string::npos) << out;
    // Closed only now: released any earlier, the sockets would no longer be stalling while the
    // uploads above ran.
    for (int fd : held) ::close(fd);
}

// Servers that never end a reply: the router's clients give up at their bound, answer with an
// error, and give the memory back.
TEST_F(FilesRun, HostileServersCannotFillMemory) {
    // The peer is given 0 for both ports and prints "ready" followed by the two it listens on,
    // which the requests below are then aimed at.
    Client peer({"python3", NELVAR_SOURCE_DIR "/tests/proto/hostile_peer.py", "0", "0"});
    ASSERT_TRUE(peer.until("\n")) << peer.err;
    std::istringstream ready(peer.out);
    std::string word;
    int api = 0, ftp = 0;
    ready >> word >> api >> ftp;
    ASSERT_EQ(word, "ready");
    const long before = router->rssKB();
    // Written by the watching thread alone, so its load, compare and store need no lock; it is
    // atomic because the test reads it as well.
    std::atomic<long> peak{before};
    std::atomic<bool> done{false};
    // Samples memory every 50 ms, since a peak during a request would be gone by the time the
    // reply is in.
    std::thread watch([&] {
        while (!done) {
            peak = std::max(peak.load(), router->rssKB());
            std::this_thread::sleep_for(50ms);
        }
    });
    const std::string t = webLogin("admin", "");
    const std::string probe =
        curl({"-XPOST", "--data",
              "{\"host\":\"127.0.0.1\",\"user\":\"admin\",\"password\":\"\",\"method\":\"api\","
              "\"apiPort\":" +
                  std::to_string(api) + ",\"ftpPort\":" + std::to_string(ftp) + "}",
              web() + "/gui/real/probe?t=" + t});
    EXPECT_NE(probe.find("reply too long"), std::string::npos) << probe.substr(0, 2000);
    const std::string login = curl({"-XPOST", "--data",
                                    "{\"host\":\"127.0.0.1:" + std::to_string(api) +
                                        "\",\"user\":\"admin\",\"password\":\"\"}",
                                    web() + "/gui/login"});
    size_t at = login.find("\"t\":\"");
    ASSERT_NE(at, std::string::npos) << login.substr(0, 2000);
    // This token belongs to a session on the peer, not on the router under test, so the commands
    // sent with it make the router read the peer's replies.
    const std::string far = login.substr(at + 5, login.find('"', at + 5) - at - 5);
    // Repeated so that memory kept from one oversized reply would add up and show in the final
    // reading.
    for (int i = 0; i < 3; i++) {
        const std::string rows =
            curl({"-XPOST", "--data", "{\"t\":\"" + far + "\",\"cmd\":\"/ip/address/print\"}",
                  web() + "/gui/exec"});
        EXPECT_NE(rows.find("reply too large"), std::string::npos) << rows.substr(0, 2000);
    }
    // Must be set before the join, because the thread loops until it sees it; after the join peak
    // no longer changes.
    done = true;
    watch.join();
    // Two limits: up to 200 MiB more while replies are being read, and at most 64 MiB of that
    // still held afterwards.
    EXPECT_LT(peak - before, 200 * 1024);
    EXPECT_LT(router->rssKB() - before, 64 * 1024);
    EXPECT_NE(console("/system identity print"), "");
}
}  // namespace
}  // namespace nelvar
