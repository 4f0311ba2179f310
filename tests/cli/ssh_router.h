// The real program on a scratch data folder and free loopback ports, driven over SSH by the
// real ssh client: the fixture of the black-box console tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/console_client.h"
#include "core/net_fixture.h"
#include "core/process_fixture.h"
#include "core/scratch_dir.h"

namespace nelvar::testing {

// Gives each test its own running program: the constructor fills ports, writes two password
// scripts and calls start(), and tests then reach the console through ssh() or exec(). stop()
// followed by start() is a restart on the same data folder and ports, since both stay in the
// fixture.
class SSHRouter : public ::testing::Test {
  protected:
    SSHRouter() {
        // The eight services take consecutive ports: with base 40000, "api" gets 40000 and "ssh",
        // sixth in the list, gets 40005.
        int base = freePorts(8);
        const char* services[] = {"api",    "api-ssl", "www",    "www-ssl",
                                  "winbox", "ssh",     "telnet", "ftp"};
        for (int i = 0; i < 8; i++) ports[services[i]] = base + i;
        askpass("askpass-empty", "");
        askpass("askpass-wrong", "wrong");
        start();
    }

    void start() {
        std::vector<std::string> args = {"-data",         scratch.str(), "-no-browser",
                                         "-no-discovery", "-bind",       "127.0.0.1"};
        // Each key becomes an option name, "ssh" giving "-ssh-port", so the keys must match the
        // program's options.
        for (const auto& [name, port] : ports) {
            args.push_back("-" + name + "-port");
            args.push_back(std::to_string(port));
        }
        router = std::make_unique<RouterProcess>(args);
        // Waits for the startup message, so no client connects too early. When it fails in the
        // constructor, gtest skips the test body.
        ASSERT_TRUE(router->until("  Press Ctrl+C to stop. Configuration is saved automatically."))
            << router->seen();
    }
    void stop() {
        router->signal(SIGTERM);
        EXPECT_EQ(router->wait(), 0);
        router.reset();
    }

    void askpass(const std::string& name, const std::string& password) {
        testing::writeAskpass(scratch.str() + "/" + name, password);
    }

    // An ssh client with the given options, destination and command; the password is what
    // the askpass script pass says.
    std::unique_ptr<Client> ssh(const std::vector<std::string>& words,
                                const std::string& pass = "askpass-empty",
                                const std::string& methods = "password,keyboard-interactive",
                                std::optional<WinSize> tty = std::nullopt) {
        // The options cut ssh off from the user's own configuration, known hosts and keys, so only
        // the methods asked for are tried. words comes last because ssh reads what follows the
        // destination as the command.
        std::vector<std::string> argv = {"ssh",
                                         "-F",
                                         "/dev/null",
                                         "-o",
                                         "StrictHostKeyChecking=no",
                                         "-o",
                                         "UserKnownHostsFile=/dev/null",
                                         "-o",
                                         "LogLevel=ERROR",
                                         "-o",
                                         "PubkeyAuthentication=no",
                                         "-o",
                                         "PreferredAuthentications=" + methods,
                                         "-p",
                                         std::to_string(ports["ssh"])};
        argv.insert(argv.end(), words.begin(), words.end());
        return std::make_unique<Client>(
            argv,
            std::vector<std::string>{"SSH_ASKPASS=" + scratch.str() + "/" + pass,
                                     "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"},
            tty);
    }

    // Runs one command over ssh: its exit status, output in out.
    int exec(const std::string& command, std::string& out, const std::string& user = "admin") {
        auto c = ssh({user + "@127.0.0.1", command});
        // Ends the command's input first, so a command that reads it sees end of file instead of
        // holding up wait().
        c->closeInput();
        int rc = c->wait();
        out = c->out;
        return rc;
    }

    // Members are destroyed in reverse order, so router goes before the folder it works in.
    ScratchDir scratch;
    std::map<std::string, int> ports;
    std::unique_ptr<RouterProcess> router;
};

}  // namespace nelvar::testing
