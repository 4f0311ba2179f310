// The SSH client and its SCP exchange against OpenSSH's sshd, whose forced command is a
// scripted peer that records every byte the client sends.
#include "realrouter/ssh_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/net_fixture.h"
#include "core/process_fixture.h"
#include "core/scratch_dir.h"
#include "proto/known_routers.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Goes both into the shadow entry and into the logins, so the two ends stay in step.
const char* kPassword = "t3st-pw";

// Folds stderr into the returned text and drops the exit status, so a failing command shows only
// in what it printed.
std::string sh(const std::string& cmd) {
    int st;
    return testing::commandOutput(cmd + " 2>&1", st);
}

// sshd of this machine on a free loopback port, run in a private mount namespace where root's
// password is kPassword and its home an empty folder (no start-up files to slow each
// command): nothing outside the test sees the change.
class Sshd {
  public:
    // Writes the peer, host key, configuration and start script into the folder, then forks the
    // server and waits until its port accepts. A port of 0 picks a free one; passing an earlier
    // port puts another server at an address the client already knows.
    Sshd(const fs::path& dir, const std::string& keyName, int port = 0) : dir_(dir) {
        port_ = port ? port : testing::freePorts(1);
        const std::string d = dir.string();
        fs::copy_file(fs::path(NELVAR_SOURCE_DIR) / "tests/realrouter/sshd_peer.py",
                      dir / "peer.py", fs::copy_options::overwrite_existing);
        // A key already in the folder is kept, so the server's identity follows the key's file
        // name.
        if (!fs::exists(dir / keyName))
            sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/" + keyName);
        // ForceCommand makes sshd run peer.py whatever command the client asks for, and with PAM
        // off the password is checked against the shadow file mounted below.
        std::ofstream(dir / "sshd_config")
            << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << d << "/" << keyName
            << "\nPidFile none\nUsePAM no\nPermitRootLogin yes\nPasswordAuthentication yes\n"
               "KbdInteractiveAuthentication no\nStrictModes no\nForceCommand "
            << d << "/peer.py\n";
        // Only root's entry: the copy is seen by this sshd alone.
        const std::string hash = sh("openssl passwd -6 " + std::string(kPassword));
        // The command's output ends in a newline; cutting at the first one keeps the shadow entry
        // on a single line.
        std::ofstream(dir / "shadow")
            << "root:" << hash.substr(0, hash.find('\n')) << ":20000:0:99999:7:::\n";
        // The mounts are made private first, or the later ones could spread to the host. The fresh
        // /run hides the real one, so sshd's folder there has to be made again. The last exec
        // keeps the process id, so the child that was forked ends up being sshd itself and can be
        // signalled directly.
        std::ofstream(dir / "run.sh")
            << "mount --make-rprivate / && mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && "
               "mkdir -p "
            << d << "/home && mount --bind " << d << "/home /root && mount --bind " << d
            << "/shadow /etc/shadow && exec /usr/sbin/sshd -D -e -f " << d << "/sshd_config\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            // Both output streams go to sshd.log, which the fixture prints when its first login
            // fails.
            int null = ::open((d + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl("/usr/bin/unshare", "unshare", "--mount", "--", "bash", (d + "/run.sh").c_str(),
                    nullptr);
            ::_exit(127);
        }
        // Up to 1500 tries with 20 ms between them allow about 30 seconds. Running out is not
        // reported here; it shows later as a failed login.
        for (int i = 0; i < 1500; i++) {
            int fd = testing::connectLocal(port_);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    // Waiting for the process after the signal avoids a zombie and lets another server bind the
    // same port once this object is gone.
    ~Sshd() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    void set(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    // A file that does not exist reads as an empty string.
    std::string received() {
        std::ifstream f(dir_ / "received.bin", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::string commands() {
        std::ifstream f(dir_ / "commands.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // Removing a file that does not exist is no error. The header and body files are left as they
    // are.
    void reset() {
        fs::remove(dir_ / "received.bin");
        fs::remove(dir_ / "commands.log");
        fs::remove(dir_ / "fail-at");
    }

  private:
    fs::path dir_;
    int port_ = 0;
    // The destructor's test for a positive value matters: kill with -1 signals all processes the
    // caller may reach, and -1 is also what a failed fork leaves here.
    pid_t pid_ = -1;
};

// Root is required because the server mounts over /etc/shadow and /root in its own namespace.
bool canRunSshd() {
    return ::getuid() == 0 && fs::exists("/usr/sbin/sshd") && fs::exists("/usr/bin/unshare");
}

class SSHClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!canRunSshd()) GTEST_SKIP() << "needs root and openssh-server";
        sshd = std::make_unique<Sshd>(dir.path(), "hostkey");
        NetError err;
        c = sshDial(sshd->addr(), "root", kPassword, err);
        ASSERT_TRUE(c) << err.Msg << "\n" << dir.read("sshd.log");
    }
    // The order of these members sets the teardown, which runs backwards: the client closes first,
    // then the server stops, and the folder it works in goes last.
    testing::ScratchDir dir;
    std::unique_ptr<Sshd> sshd;
    std::unique_ptr<SSHClient> c;
};

TEST_F(SSHClientTest, RunCommands) {
    NetError err;
    EXPECT_EQ(c->run("crlf", 20s, err), "one\ntwo\nthreefour\n");
    EXPECT_FALSE(err.failed());
    // A failing exit status is for the caller to judge from the output.
    EXPECT_EQ(c->run("silent-fail", 20s, err), "");
    EXPECT_FALSE(err.failed()) << err.Msg;
    // Output that arrived before the limit is still returned alongside the error. The bound of 25
    // seconds leaves slack over the 8-second limit.
    auto start = std::chrono::steady_clock::now();
    // Long enough for the peer to start on a busy machine, well short of its end.
    EXPECT_EQ(c->run("hang", 8s, err), "partial\n");
    EXPECT_EQ(err.Msg, "no answer after 8s");
    EXPECT_EQ(netErrKind(err), "silent");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
    // The connection is still usable after a command ran out of time.
    EXPECT_EQ(c->run("crlf", 20s, err), "one\ntwo\nthreefour\n");
}

TEST_F(SSHClientTest, UploadFraming) {
    struct Case {
        std::vector<pageFile> files;
        std::string command, wire;
    };
    // Built by length: a "\0" literal would be read as an empty C string and the byte lost when
    // the pieces are joined.
    const std::string z(1, '\0');
    // A lone file goes without -r, folders need it. D opens a folder, E closes it, C gives mode,
    // size and name, and a zero byte follows the content. In the second case css is closed by E
    // before login.html, and the last E closes hotspot. Names on the wire are single path parts:
    // hotspot/css goes out as css.
    const Case cases[] = {
        {{{"nelvar-config.rsc", "0123456789", false}},
         "scp -t /",
         "C0644 10 nelvar-config.rsc\n0123456789" + z},
        {{{"hotspot", "", true},
          {"hotspot/css", "", true},
          {"hotspot/css/style.css", "b{}", false},
          {"hotspot/login.html", "<p>", false}},
         "scp -r -t /",
         "D0755 0 hotspot\nD0755 0 css\nC0644 3 style.css\nb{}" + z + "E\nC0644 3 login.html\n<p>" +
             z + "E\n"},
        // names that interleave close the folder and open it again
        {{{"/hotspot/a/", "", true},
          {"hotspot/a-b.html", "x", false},
          {"hotspot/a/x.html", "", false}},
         "scp -r -t /",
         "D0755 0 hotspot\nD0755 0 a\nE\nC0644 1 a-b.html\nx" + z + "D0755 0 a\nC0644 0 x.html\n" +
             z + "E\nE\n"},
    };
    for (const Case& k : cases) {
        // Clears the previous case's recording so that the comparison covers this upload alone.
        sshd->reset();
        NetError err = c->scpPut(k.files);
        EXPECT_FALSE(err.failed()) << err.Msg;
        EXPECT_EQ(sshd->commands(), k.command + "\n");
        EXPECT_EQ(sshd->received(), k.wire);
    }
    // The sink's error ends the upload with its message.
    sshd->reset();
    sshd->set("fail-at", "3");
    NetError err = c->scpPut({{"a.rsc", "1", false}, {"b.rsc", "2", false}});
    EXPECT_EQ(err.Msg, "router: scp: disk full");
}

TEST_F(SSHClientTest, DownloadHeaders) {
    struct Case {
        std::string header, body, want, err;
    };
    // The limit itself is accepted in the last download below, while the table holds a size one
    // byte above it, which is refused.
    const std::string big = std::to_string(scpMaxFile);
    const Case cases[] = {
        {"C0644 5 login.html\n", "hello", "hello", ""},
        {"T1700000000 0 1700000000 0\nC0644 5 login.html\n", "hello", "hello", ""},
        {"C0644 0 empty.txt\n", "", "", ""},
        {"C0644 " + std::to_string(scpMaxFile + 1) + " big\n", "", "",
         "unexpected SCP header \"C0644 " + std::to_string(scpMaxFile + 1) + " big\""},
        {"C0644 -1 x\n", "", "", "unexpected SCP header \"C0644 -1 x\""},
        {"C0644 5\n", "", "", "unexpected SCP header \"C0644 5\""},
        {"\x01scp: /nosuch: No such file or directory\n", "", "",
         "router: scp: /nosuch: No such file or directory"},
        {"hello there, this is not the protocol you expect at all\n", "", "",
         "unexpected SCP reply \"hello there, this is not the protocol yo…\""},
        {"", "", "", "the router closed the SCP session"},
    };
    // The rows share one client, so a refused download must leave the connection fit for the next.
    // The content is compared only where no error is expected.
    for (const Case& k : cases) {
        sshd->set("header", k.header);
        sshd->set("body", k.body);
        NetError err;
        std::string got = c->scpGet("/hotspot/login.html", err);
        EXPECT_EQ(err.Msg, k.err) << k.header;
        if (k.err.empty()) {
            EXPECT_EQ(got, k.want);
        }
    }
    // A header of exactly 64 MiB is taken; the content that follows is what counts then.
    sshd->set("header", "C0644 " + big + " big\n");
    sshd->set("body", std::string(scpMaxFile, 'x'));
    NetError err;
    EXPECT_EQ(c->scpGet("/big", err).size(), scpMaxFile);
    EXPECT_FALSE(err.failed()) << err.Msg;
}

// Uses no fixture because it needs two servers, one after the other, on one port and with
// different host keys. The known-routers file lives in the scratch folder, so the key recorded
// from the first server is there to compare with the second.
TEST(SSHClientLogin, RefusalAndChangedKey) {
    if (!canRunSshd()) GTEST_SKIP() << "needs root and openssh-server";
    testing::ScratchDir dir;
    setKnownRoutersFile((dir.path() / "known-routers").string());
    std::string addr;
    {
        // Lives only to the end of this block, which frees the port for the second server.
        Sshd first(dir.path(), "key-a");
        addr = first.addr();
        NetError err;
        EXPECT_FALSE(sshDial(addr, "root", "wrong", err));
        // A wrong password is the router's own refusal: Trap is set, and so it does not count as a
        // network failure.
        EXPECT_TRUE(err.Trap);
        EXPECT_EQ(err.Msg, "invalid user name or password (SSH)");
        EXPECT_FALSE(isNetErr(err));
        EXPECT_TRUE(sshDial(addr, "root", kPassword, err)) << err.Msg;
    }
    EXPECT_EQ(dir.mode("known-routers"), 0600u);
    EXPECT_NE(dir.read("known-routers").find("[127.0.0.1]:" + addr.substr(10) + " ssh-ed25519 "),
              std::string::npos)
        << dir.read("known-routers");
    // The same address with another host key: refused before any password is sent.
    Sshd second(dir.path(), "key-b", std::stoi(addr.substr(10)));
    NetError err;
    EXPECT_FALSE(sshDial(addr, "root", kPassword, err));
    EXPECT_EQ(err.Msg, "the SSH host key of " + addr +
                           " has changed since this PC first connected to it (remove its line "
                           "from known-routers to trust the new key)");
    // Takes the setting off the scratch folder before that folder goes.
    setKnownRoutersFile("");
}

}  // namespace
}  // namespace nelvar
