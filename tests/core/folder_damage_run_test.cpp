// Every file of a data folder damaged between two runs of the real program, in every form the
// damage takes: the start completes or refuses with a message, HTTPS, API-SSL and SSH answer,
// the memory stays small, nothing outside the folder changes, no sound key is lost, what is
// replaced is named and kept aside, and a plain stop still saves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/command_output.h"
#include "core/folder_view.h"
#include "core/net_fixture.h"
#include "core/process_fixture.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error.
std::string bytesOf(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The exit code in rc is dropped and the error output discarded, so callers judge a command by its
// standard output alone.
std::string shell(const std::string& cmd) {
    int rc = 0;
    return testing::commandOutput(cmd + " 2>/dev/null", rc);
}

// The program on ports of its own, as the user as when that is not 0.
struct Program {
    // The eight services take consecutive ports from base in the order of the services array. With
    // base 20000, api-ssl listens on 20001, www-ssl on 20003 and ssh on 20005, which is why port()
    // is called with 1, 3 and 5 below. Changing that array's order means changing those indexes
    // too.
    Program(const fs::path& data, uid_t as) : base(testing::freePorts(8)) {
        std::vector<std::string> args = {"-data",         data.string(), "-no-browser",
                                         "-no-discovery", "-bind",       "127.0.0.1"};
        const char* services[] = {"api",    "api-ssl", "www",    "www-ssl",
                                  "winbox", "ssh",     "telnet", "ftp"};
        for (int i = 0; i < 8; i++) {
            args.push_back(std::string("-") + services[i] + "-port");
            args.push_back(std::to_string(base + i));
        }
        p = std::make_unique<testing::RouterProcess>(args, as);
        up = p->until("  Press Ctrl+C to stop. Configuration is saved automatically.");
    }
    std::string port(int i) const { return std::to_string(base + i); }
    // The SSH host keys the router shows, by type; asking also makes them.
    std::map<std::string, std::string> hostKeys() const {
        std::map<std::string, std::string> keys;
        std::istringstream in(shell("ssh-keyscan -T 10 -p " + port(5) + " 127.0.0.1"));
        // The output is read three words at a time: host, key type, key. A router that does not
        // answer leaves the map empty, so callers check for the types they need.
        for (std::string host, type, blob; in >> host >> type >> blob;) keys[type] = blob;
        return keys;
    }
    // Whether www-ssl answers a request over TLS, and api-ssl finishes a handshake.
    bool tlsAnswers() const {
        // With -k curl accepts a certificate no authority signed, and it prints 000 when no HTTP
        // response came. Any real status, an error page included, therefore counts as an answer.
        const std::string https = shell(
            "curl -sk -m 10 -o /dev/null -w '%{http_code}' https://"
            "127.0.0.1:" +
            port(3) + "/");
        // Empty input lets s_client end after the handshake, and timeout bounds a server that
        // never finishes it. The certificate it prints is the sign looked for.
        const std::string api =
            shell("timeout 10 openssl s_client -connect 127.0.0.1:" + port(1) + " </dev/null");
        return https != "000" && !https.empty() &&
               api.find("BEGIN CERTIFICATE") != std::string::npos;
    }
    // Reads the console until what it said holds every text, for at most limit.
    bool said(std::initializer_list<std::string> texts, std::chrono::seconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        // The first pass searches what was already read before waiting for a line, so a message
        // printed during the start is found at once. The texts may stand anywhere and in any
        // order. The deadline is looked at only after a search, so the last line read still
        // counts.
        for (std::string l;; p->line(l, 500ms)) {
            bool all = true;
            for (const std::string& t : texts) all = all && p->seen().find(t) != std::string::npos;
            if (all) return true;
            if (std::chrono::steady_clock::now() > until) return false;
        }
    }

    int base;
    std::unique_ptr<testing::RouterProcess> p;
    bool up = false;
};

// The values index the names in formName, so both lists must keep the same order: fifo is 4 and
// gives "a FIFO". A new form also needs a case in damage and a place in forms.
enum class Form {
    hardLink,
    linkOutside,
    linkToNothing,
    devZero,
    fifo,
    folder,
    noRights,
    cutShort,
    garbage,
    huge
};
const char* formName(Form f) {
    static const char* names[] = {"a hard link to a file outside",
                                  "a link to a file outside",
                                  "a link to nothing",
                                  "a link to /dev/zero",
                                  "a FIFO",
                                  "a folder",
                                  "a file the router may not read",
                                  "cut short",
                                  "garbage",
                                  "3 GiB long"};
    return names[static_cast<int>(f)];
}

// What a start makes of the damage.
enum class Outcome { used, keptAside, refused };

// The certificate is not listed, since it may change along with a damaged key; check compares it
// under a condition of its own.
const std::vector<std::string> kKeyFiles = {"nelvar-key.pem", "ssh_host_ed25519.pem",
                                            "ssh_host_rsa.pem"};

// One undisturbed run makes a pristine folder and the reference host keys. Then 8 files times 10
// forms give 80 cases, each on a fresh copy with a router of its own.
TEST(FolderDamageRun, EveryFileInEveryForm) {
    // Root reads any file: the router runs as an ordinary user then.
    const uid_t as = ::geteuid() == 0 ? 65534 : 0;
    // lchown changes a link itself and never what it points to.
    auto own = [&](const fs::path& p) {
        if (as) {
            ASSERT_EQ(::lchown(p.c_str(), as, as), 0) << p;
        }
    };
    auto ownAll = [&](const fs::path& p) {
        if (as) {
            ASSERT_EQ(std::system(("chown -hR " + std::to_string(as) + " " + p.string()).c_str()),
                      0);
        }
    };
    testing::ScratchDir dir;
    // Another user must be able to pass through this folder to reach the data below it; execute
    // permission allows that without listing it.
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    // One folder as a run leaves it, copied for every case.
    const fs::path pristine = dir.path() / "pristine";
    fs::create_directories(pristine);
    std::ofstream(pristine / "known-routers") << "[192.0.2.7]:8729 tls-sha256 0123abcd\n";
    ownAll(pristine);
    std::map<std::string, std::string> keys;
    {
        Program r(pristine, as);
        ASSERT_TRUE(r.up) << r.p->seen();
        // The keys are asked for while the router runs, so that both host key files exist in the
        // folder before it is copied. Every case compares against these values.
        keys = r.hostKeys();
        ASSERT_EQ(keys.size(), 2u) << r.p->seen();
        ASSERT_TRUE(r.tlsAnswers());
        r.p->signal(SIGTERM);
        // Waiting for a clean exit means the final save is done before any copy is taken.
        ASSERT_EQ(r.p->wait(30s), 0);
    }
    const std::vector<std::string> kinds = {"config.json",      "lab.json",
                                            "nelvar-key.pem",   "nelvar-cert.pem",
                                            "ssh_host_rsa.pem", "ssh_host_ed25519.pem",
                                            "known-routers",    "nelvar.lock"};
    // A file the run did not leave behind stops the test here, rather than failing in ten cases of
    // the table.
    for (const std::string& k : kinds) ASSERT_TRUE(fs::is_regular_file(pristine / k)) << k;

    const std::vector<Form> forms = {
        Form::hardLink, Form::linkOutside, Form::linkToNothing, Form::devZero, Form::fifo,
        Form::folder,   Form::noRights,    Form::cutShort,      Form::garbage, Form::huge};
    // The lock file is judged by what it is, not by its content: garbage in it is used, a FIFO in
    // its place refuses the start, a second hard link gets it set aside. Any other file is used
    // through a hard link and otherwise kept aside, so a config.json of garbage is keptAside.
    auto outcome = [](const std::string& kind, Form f) {
        if (f == Form::hardLink) return kind == "nelvar.lock" ? Outcome::keptAside : Outcome::used;
        if (kind == "nelvar.lock")
            return f == Form::cutShort || f == Form::garbage || f == Form::huge ? Outcome::used
                                                                                : Outcome::refused;
        // Lines the file cannot be told from.
        if (kind == "known-routers" && (f == Form::cutShort || f == Form::garbage))
            return Outcome::used;
        return Outcome::keptAside;
    };
    auto damage = [&](const fs::path& file, const fs::path& outside, Form f) {
        // Read before the switch, because the link forms remove the file and cutShort needs its
        // old size.
        const std::string was = bytesOf(file);
        const fs::path copy = outside / (file.filename().string() + ".copy");
        switch (f) {
            case Form::hardLink:
            case Form::linkOutside:
                std::ofstream(copy, std::ios::binary) << was;
                // The router's user owns the copy, so file rights alone would not stop a write
                // through the link; such a write would show in the comparison of the outside
                // folder.
                own(copy);
                fs::remove(file);
                if (f == Form::hardLink)
                    fs::create_hard_link(copy, file);
                else
                    fs::create_symlink(copy, file);
                break;
            case Form::linkToNothing:
                fs::remove(file);
                // Nothing named gone exists, so a router that created a file through the link
                // would add an entry outside.
                fs::create_symlink(outside / "gone", file);
                break;
            case Form::devZero:
                fs::remove(file);
                // Reading this to the end never finishes, so a start has to notice the kind of
                // file or bound its read.
                fs::create_symlink("/dev/zero", file);
                break;
            case Form::fifo:
                fs::remove(file);
                // A plain open for reading blocks on a FIFO until a writer comes, which would hang
                // the start.
                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                own(file);
                break;
            case Form::folder:
                fs::remove(file);
                fs::create_directory(file);
                // With a file inside, the folder cannot be removed as an empty one.
                std::ofstream(file / "inside") << "kept\n";
                ownAll(file);
                break;
            case Form::noRights:
                fs::permissions(file, fs::perms::none);
                break;
            case Form::cutShort:
                fs::resize_file(file, was.size() / 2);
                break;
            case Form::garbage:
                std::ofstream(file, std::ios::binary | std::ios::trunc) << "garbage\n";
                break;
            case Form::huge:
                // The old content stays in front and the added length reads as zeros. The cast
                // matters: 3 << 30 is 3221225472, beyond a 32-bit int.
                fs::resize_file(file, uintmax_t{3} << 30);
                break;
        }
    };

    // One case; a failed assertion ends the case, not the table.
    auto check = [&](const std::string& kind, Form form, const fs::path& root) {
        const Outcome want = outcome(kind, form);
        const fs::path data = root / "data", outside = root / "outside";
        fs::create_directories(outside);
        std::ofstream(outside / "secret") << "secret\n";
        ASSERT_EQ(std::system(("cp -a " + pristine.string() + " " + data.string()).c_str()), 0);
        ownAll(root);
        damage(data / kind, outside, form);
        // Taken after the damage, which itself puts copies in the outside folder.
        const auto outsideBefore = testing::folderTree(outside);

        Program r(data, as);
        if (want == Outcome::refused) {
            EXPECT_FALSE(r.up);
            EXPECT_EQ(r.p->wait(30s), 1);
            // A refusal must name the full path of the damaged file.
            EXPECT_NE(r.p->seen().find((data / kind).string()), std::string::npos) << r.p->seen();
            EXPECT_EQ(testing::folderTree(outside), outsideBefore) << "nothing outside changed";
            return;
        }
        ASSERT_TRUE(r.up) << r.p->seen();
        EXPECT_TRUE(r.tlsAnswers()) << r.p->seen();
        const auto shown = r.hostKeys();
        for (const auto& [type, file] :
             {std::pair<std::string, std::string>{"ssh-ed25519", "ssh_host_ed25519.pem"},
              {"ssh-rsa", "ssh_host_rsa.pem"}}) {
            ASSERT_TRUE(shown.count(type)) << type << r.p->seen();
            // Only the damaged key file may give a new key, and only when it was set aside. With
            // garbage in ssh_host_rsa.pem the ssh-rsa key is free to differ while ssh-ed25519 must
            // match.
            if (kind != file || want == Outcome::used) {
                EXPECT_EQ(shown.at(type), keys.at(type)) << "the host key of " << file;
            }
        }
        if (want == Outcome::keptAside) {
            const auto aside = testing::entriesStartingWith(data, kind + ".bad-");
            ASSERT_FALSE(aside.empty()) << "kept aside";
            EXPECT_TRUE(r.said({kind, "kept as", aside[0].filename().string()})) << r.p->seen();
            if (form == Form::noRights) {
                // The file set aside still has no rights, so it must be made readable before its
                // bytes can be compared.
                fs::permissions(aside[0], fs::perms::owner_read);
                EXPECT_TRUE(bytesOf(aside[0]) == bytesOf(pristine / kind))
                    << "the file the router may not read is kept whole";
            }
        } else {
            EXPECT_TRUE(testing::entriesStartingWith(data, kind + ".bad-").empty()) << r.p->seen();
        }
        // A sound key stays where it is, whatever is damaged beside it.
        for (const std::string& key : kKeyFiles)
            if (key != kind) {
                // Comparing inside EXPECT_TRUE keeps the private key's bytes out of a failure
                // message, which shows just the file name.
                EXPECT_TRUE(bytesOf(data / key) == bytesOf(pristine / key)) << key;
            }
        // Damage to either half of the key and certificate pair may bring a new certificate; any
        // other damage must leave it as it was.
        if (kind != "nelvar-key.pem" && kind != "nelvar-cert.pem") {
            EXPECT_TRUE(bytesOf(data / "nelvar-cert.pem") == bytesOf(pristine / "nelvar-cert.pem"));
        }
        // VmHWM is the peak resident memory, so a short spike counts too. It is read before the
        // signal, while the process still exists. The limit is 307200 KiB, far below the 3 GiB
        // file.
        EXPECT_LT(r.p->status("VmHWM"), 300 * 1024) << "KiB at the most";

        r.p->signal(SIGTERM);
        EXPECT_EQ(r.p->wait(30s), 0) << r.p->seen();
        std::error_code ec;
        // symlink_status does not follow links, so a link left in place of config.json fails even
        // if it leads to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "config.json", ec)));
        EXPECT_NE(bytesOf(data / "config.json").find("\"tables\""), std::string::npos)
            << "the stop saved";
        // Compared after the exit, so the save on stop is covered as well: with config.json hard
        // linked, it must not write into the file shared with the outside.
        EXPECT_EQ(testing::folderTree(outside), outsideBefore) << "nothing outside changed";
        fs::remove_all(root, ec);
    };
    int n = 0;
    for (const std::string& kind : kinds)
        for (Form form : forms) {
            SCOPED_TRACE(kind + " " + formName(form));
            // The running number gives each case an unused folder, even when an earlier one ended
            // early and left its own behind. The first, config.json as a hard link, is case0;
            // lab.json as a FIFO is case14.
            check(kind, form, dir.path() / ("case" + std::to_string(n++)));
        }
}

}  // namespace
}  // namespace nelvar
