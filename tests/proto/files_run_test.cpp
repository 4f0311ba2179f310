// The real program's file services as users reach them: lftp and curl over FTP, OpenSSH's
// scp over SSH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/console_client.h"
#include "core/net_fixture.h"
#include "core/process_fixture.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;
using testing::Client;

class FilesRun : public ::testing::Test {
  protected:
    void SetUp() override {
        int base = testing::freePorts(8);
        const char* services[] = {"api",    "api-ssl", "www",    "www-ssl",
                                  "winbox", "ssh",     "telnet", "ftp"};
        std::vector<std::string> args = {"-data",       scratch.str() + "/router",
                                         "-no-browser", "-no-discovery",
                                         "-bind",       "127.0.0.1"};
        for (int i = 0; i < 8; i++) {
            ports[services[i]] = base + i;
            args.push_back(std::string("-") + services[i] + "-port");
            args.push_back(std::to_string(base + i));
        }
        router = std::make_unique<testing::RouterProcess>(args);
        ASSERT_TRUE(router->until("  Press Ctrl+C to stop. Configuration is saved automatically."))
            << router->seen();
        std::ofstream(local("askpass")) << "#!/bin/sh\necho ''\n";
        ::chmod(local("askpass").c_str(), 0700);
    }
    void TearDown() override {
        router->signal(SIGTERM);
        EXPECT_EQ(router->wait(), 0);
    }
    std::string local(const std::string& name) { return scratch.str() + "/" + name; }
    std::string read(const std::string& name) {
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
        c.closeInput();
        int rc = c.wait(60s);
        out = c.out + c.err;
        return rc;
    }
    int lftp(const std::string& script, std::string& out) {
        return run({"lftp", "-u", "admin,", "-p", std::to_string(ports["ftp"]), "-e",
                    "set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; " + script +
                        "; quit",
                    "127.0.0.1"},
                   out);
    }
    std::vector<std::string> sshOpts(const std::string& portFlag) {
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
    std::string console(const std::string& command) {
        std::vector<std::string> argv = {"ssh"};
        for (auto& o : sshOpts("-p")) argv.push_back(o);
        argv.push_back("admin@127.0.0.1");
        argv.push_back(command);
        std::string out;
        run(argv, out,
            {"SSH_ASKPASS=" + local("askpass"), "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"});
        return out;
    }

    testing::ScratchDir scratch;
    std::map<std::string, int> ports;
    std::unique_ptr<testing::RouterProcess> router;
};

TEST_F(FilesRun, LftpPassiveAndActive) {
    std::ofstream(local("up.txt")) << "uploaded by lftp\n";
    for (const char* passive : {"true", "false"}) {
        SCOPED_TRACE(passive);
        std::string out;
        std::filesystem::remove(local("got.html"));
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
    ASSERT_EQ(
        run({"curl", "-sS", "--ftp-create-dirs", "-T", local("c.txt"), ftpURL("up/c.txt")}, out), 0)
        << out;
    ASSERT_EQ(run({"curl", "-sS", ftpURL("up/c.txt")}, out), 0) << out;
    EXPECT_EQ(out, "from curl");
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
    ASSERT_EQ(scp({"-r", local("tree"), "admin@127.0.0.1:fresh"}, out), 0) << out;
    ASSERT_EQ(scp({"admin@127.0.0.1:fresh/sub/b.txt", local("b.txt")}, out), 0) << out;
    EXPECT_EQ(read("b.txt"), "b");

    ASSERT_EQ(scp({"-r", "admin@127.0.0.1:hotspot", local("pages")}, out), 0) << out;
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(local("pages")))
        files += e.is_regular_file();
    EXPECT_EQ(files, 10u);

    EXPECT_NE(scp({"admin@127.0.0.1:nosuch", local("x")}, out), 0);
    EXPECT_NE(out.find("scp: nosuch: no such file or directory"), std::string::npos) << out;
}

}  // namespace
}  // namespace nelvar
