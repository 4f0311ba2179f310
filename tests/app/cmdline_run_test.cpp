// Runs the real program and checks what its command line prints and how it ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "core/models.h"
#include "app/cmdline.h"

namespace nelvar {
namespace {

struct ProgramRun {
    int status = -1;
    std::string out, err;
};

// The child's stdout and stderr go into two pipes that the parent reads to the end before it reaps
// the child. status is the exit code, 127 if execv could not start the program, and -1 if a pipe
// could not be made or a signal ended the child.
ProgramRun runNelvar(std::vector<std::string> args) {
    args.insert(args.begin(), NELVAR_BIN);
    int outp[2], errp[2];
    if (pipe(outp) != 0 || pipe(errp) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outp[1], 1);
        dup2(errp[1], 2);
        close(outp[0]);
        close(errp[0]);
        close(outp[1]);
        close(errp[1]);
        // execv wants a null-terminated array of char pointers. These point into the strings of
        // args, so args must not change once the array is built.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent has to drop its own write ends. While one stays open, read cannot report end of
    // file after the child exits.
    close(outp[1]);
    close(errp[1]);
    ProgramRun r;
    std::array<pollfd, 2> fds = {pollfd{outp[0], POLLIN, 0}, pollfd{errp[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks = {&r.out, &r.err};
    int open = 2;
    // Both pipes are drained in one loop, because a child that fills one pipe blocks until someone
    // reads it, and would hang if the parent were waiting on the other.
    while (open > 0 && poll(fds.data(), fds.size(), 10000) > 0) {
        for (size_t i = 0; i < fds.size(); i++) {
            // A closed pipe has its fd set to -1, which poll ignores. Any event leads to a read,
            // since a hang-up may come without POLLIN and the read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return r;
}

TEST(CommandLineProgram, ListModels) {
    // The unknown model does no harm here: listing is handled before the model is looked up, so
    // the exit code is 0.
    ProgramRun r = runNelvar({"-no-discovery", "-list-models", "-model", "nosuch"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, modelListText());
    EXPECT_EQ(r.err, "");
}

TEST(CommandLineProgram, UnknownModelCreatesNothing) {
    namespace fs = std::filesystem;
    fs::path data = fs::temp_directory_path() / ("nelvar-cli-" + std::to_string(getpid()));
    ProgramRun r = runNelvar({"-no-discovery", "-data", data.string(), "-model", "nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unknown model nosuch\n");
    EXPECT_EQ(r.out, modelListText());
    // The model has to be checked before the data folder is made, or a typing error would leave an
    // empty folder behind.
    EXPECT_FALSE(fs::exists(data));
}

TEST(CommandLineProgram, BadOptionAndHelp) {
    ProgramRun bad = runNelvar({"-bogus"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "flag provided but not defined: -bogus\n" + usageText());
    EXPECT_EQ(bad.out, "");

    ProgramRun help = runNelvar({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usageText());
    EXPECT_EQ(help.err, "");
}

}  // namespace
}  // namespace nelvar
