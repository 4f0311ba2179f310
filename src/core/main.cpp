/*
 * Initialises the process, writes one line to stderr and returns 1.
 */
#include <cstdio>

#include "core/init.h"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    nelvar::initProcess();
    std::fputs("nelvar: start-up is not built yet\n", stderr);
    return 1;
}
