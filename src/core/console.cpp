/*
 * Writes console text to stdout, either at once or through a queue. say, problem and conWrite
 * print before they return; conPost hands its text to one background thread, so a slow reader does
 * not hold up the caller. Direct lines can overtake posted ones unless conFlush is called first.
 */
#include "core/console.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace nelvar {

namespace {

std::mutex& conMu() {
    static std::mutex m;
    return m;
}

void writeLine(std::string_view mark, std::string_view msg) {
    std::string line;
    line.reserve(mark.size() + msg.size() + 1);
    line.append(mark).append(msg).push_back('\n');
    conWrite(line);
}

}  // namespace

void conWrite(std::string_view text) {
    std::lock_guard<std::mutex> l(conMu());
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A pipe is block-buffered by default; whoever reads it wants each line as it happens.
    std::fflush(stdout);
}

namespace {

struct Posted {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> q;
    bool writer = false;
    // True while a batch has left the queue but is not yet printed; an empty queue alone does not
    // mean the output is done.
    bool writing = false;
};

Posted& posted() {
    // Never destroyed: the writer may still run while the process ends.
    static Posted* p = new Posted;
    return *p;
}

// Counts texts, not bytes; conPost drops further ones.
constexpr size_t kMaxPosted = 4096;

}  // namespace

void conPost(std::string text) {
    Posted& p = posted();
    std::lock_guard<std::mutex> l(p.m);
    if (p.q.size() >= kMaxPosted) return;
    p.q.push_back(std::move(text));
    if (!p.writer) {
        p.writer = true;
        try {
            std::thread([&p] {
                std::unique_lock<std::mutex> l(p.m);
                for (;;) {
                    p.cv.wait(l, [&] { return !p.q.empty(); });
                    std::string out;
                    while (!p.q.empty()) {
                        out += p.q.front();
                        p.q.pop_front();
                    }
                    // Set before unlocking, or conFlush could return too early.
                    p.writing = true;
                    l.unlock();
                    conWrite(out);
                    l.lock();
                    p.writing = false;
                    p.cv.notify_all();
                }
            }).detach();
        } catch (const std::system_error&) {
            // No thread started: emptying the queue keeps conFlush from waiting forever, and the
            // next post tries again.
            p.writer = false;
            p.q.clear();
            return;
        }
    }
    p.cv.notify_all();
}

void conFlush() {
    Posted& p = posted();
    std::unique_lock<std::mutex> l(p.m);
    p.cv.wait(l, [&] { return p.q.empty() && !p.writing; });
}

void say(std::string_view msg) { writeLine("  - ", msg); }

void problem(std::string_view msg) { writeLine("  ! ", msg); }

}  // namespace nelvar
