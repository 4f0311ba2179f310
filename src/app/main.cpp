#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "app/init.h"
#include "app/startup.h"

namespace {

void put(const std::string& text, FILE* f) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
    nelvar::initProcess();
    nelvar::CommandLine cl = nelvar::readCommandLine({argv + 1, argv + argc});
    put(cl.err, stderr);
    put(cl.out, stdout);
    if (cl.exitCode >= 0) return cl.exitCode;
    int status = nelvar::runPrimary(cl);
    std::fflush(stdout);
    // The router's tasks are still running: the process ends without tearing them down.
    std::_Exit(status);
}
