/*
 * Checks the process-level helpers against the live Linux process: the program's folder, the
 * loading of shared libraries, a thread's stack limits and the huge-page advice for the heaps. A
 * failed load goes into a list of problems that the whole process shares, and the test follows it
 * from there into a router's log. The huge-page test takes its evidence from the kernel's own list
 * of mappings, read after both threads have filled their heaps.
 */
#include "core/platform.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/loops.h"
#include "core/platform_library.h"
#include "core/process_problems.h"
#include "core/router.h"

namespace nelvar {
namespace {

TEST(Platform, ExeDirIsTheProgramsFolder) {
    namespace fs = std::filesystem;
    fs::path dir = exeDir();
    EXPECT_TRUE(dir.is_absolute());
    EXPECT_TRUE(fs::exists(dir / program_invocation_short_name));
}

// A library that cannot be loaded would leave what needs it (TLS, fetch, SSH) failing without
// a word: it is named once, with the loader's reason, and every running router logs it once.
TEST(Platform, ALibraryThatCannotBeLoadedIsNamedOnceAndLogged) {
    size_t seen = 0;
    // The result is dropped: this call only moves seen past problems told earlier in the process,
    // so told holds just what the two loads add.
    processProblemsSince(seen);
    EXPECT_EQ(openLibrary("libnelvar-absent.so.1"), nullptr);
    EXPECT_EQ(openLibrary("libnelvar-absent.so.1"), nullptr);
    std::vector<std::string> told = processProblemsSince(seen);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0],
              "cannot load libnelvar-absent.so.1: libnelvar-absent.so.1: cannot open shared "
              "object file: No such file or directory");

    Router r;
    r.state = "running";
    simTick(r);
    // One tick could not show whether a later one logs the problem again.
    simTick(r);
    std::lock_guard<std::mutex> l(r.mu);
    int logged = 0;
    for (const ItemP& it : r.T["/log"].Items)
        if (it->get("message") == told[0]) {
            logged++;
            EXPECT_EQ(it->get("topics"), "system,error");
        }
    EXPECT_EQ(logged, 1);
}

TEST(Platform, StackBoundsOfThisThreadAndAnother) {
    auto check = [] {
        uintptr_t low = stackLow();
        ASSERT_NE(low, 0u);
        EXPECT_LT(low, stackNow());
        EXPECT_GT(stackNow() - low, size_t(1) << 20);
    };
    check();
    // The main thread's stack comes from the kernel, this one from the thread library, so the
    // bounds have to hold for both.
    std::thread(check).join();
}

// A thread that fills a large table asks for huge pages: the advice must reach its heap, the
// main heap and nothing else, and what the heaps hold after it stays usable.
TEST(Platform, HugePagesReachTheHeapsAndNothingElse) {
#if !defined(__linux__) || !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || \
    defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the C library's own heaps only";
#else
    auto fill = [] {
        std::vector<std::string> rows;
        for (int i = 0; i < 20000; ++i) {
            rows.push_back(std::string(100, static_cast<char>('a' + i % 26)));
            if (i % 256 == 0) hugePagesForThisHeap();
        }
        for (int i = 0; i < 20000; ++i) ASSERT_EQ(rows[i][99], 'a' + i % 26);
    };
    fill();
    std::thread(fill).join();

    // On 64-bit systems glibc aligns a thread's heap to its 64 MiB: a start of 0x7f5c04000000
    // passes, 0x7f5c04001000 does not.
    constexpr uintptr_t kThreadHeap = uintptr_t{64} << 20;
    std::ifstream smaps("/proc/self/smaps");
    std::string line, range, perms, name;
    int advised = 0, threadHeaps = 0;
    while (std::getline(smaps, line)) {
        std::istringstream f(line);
        std::string first;
        f >> first;
        if (first.find('-') != std::string::npos && first.back() != ':') {
            range = first;
            std::string skip;
            f >> perms >> skip >> skip >> skip;
            // An unnamed mapping has no sixth field, and a read at the end of the line leaves name
            // untouched; without the clear it would keep the previous mapping's name.
            name.clear();
            f >> name;
        } else if (first == "VmFlags:" && line.find(" hg") != std::string::npos) {
            // The hg flag marks MADV_HUGEPAGE, and VmFlags follows its mapping's header, so range,
            // perms and name still describe that mapping.
            ++advised;
            const uintptr_t from = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
            const uintptr_t to = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
            SCOPED_TRACE(range + " " + perms + " " + name);
            if (name == "[heap]") continue;
            EXPECT_TRUE(name.empty());
            EXPECT_EQ(from % kThreadHeap, 0u);
            EXPECT_EQ(to - from, kThreadHeap);
            EXPECT_EQ(perms, "rw-p");
            ++threadHeaps;
        }
    }
    EXPECT_GE(advised, 2);
    EXPECT_GE(threadHeaps, 1);
#endif
}

}  // namespace
}  // namespace nelvar
