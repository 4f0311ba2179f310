#include "wireguard/timer_queue.h"

#include <fmt/format.h>

#include <thread>

#include "core/console.h"

namespace nelvar {

timerQueue::timerQueue() : st_(std::make_shared<state>()) {
    std::thread([st = st_] {
        std::unique_lock<std::mutex> l(st->mu);
        while (!st->stop) {
            if (st->due.empty()) {
                st->waiting = clock::time_point::max();
                st->cv.wait(l);
                continue;
            }
            auto first = st->due.begin();
            // A copy: the entry may be cancelled while the task waits for it.
            const clock::time_point at = first->first.first;
            if (at > clock::now()) {
                st->waiting = at;
                st->cv.wait_until(l, at);
                continue;
            }
            std::function<void()> fn = std::move(first->second);
            st->when.erase(first->first.second);
            st->due.erase(first);
            l.unlock();
            try {
                fn();
            } catch (const std::exception& e) {
                // One timer that failed costs that timer, not the others of the stack.
                conWrite(fmt::format("  ! tunnel error: {}\n", e.what()));
            }
            fn = nullptr;
            l.lock();
        }
    }).detach();
}

timerQueue::~timerQueue() {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->stop = true;
    st_->due.clear();
    st_->when.clear();
    st_->cv.notify_all();
}

uint64_t timerQueue::schedule(clock::time_point at, std::function<void()> fn) {
    std::lock_guard<std::mutex> l(st_->mu);
    uint64_t id = st_->next++;
    st_->due.emplace(std::make_pair(at, id), std::move(fn));
    st_->when.emplace(id, at);
    // A retransmission timer is set again on nearly every acknowledgement, each time later
    // than the one the task already waits for: waking the task for it would cost a switch
    // per segment, and the task finds it anyway when it wakes.
    if (at < st_->waiting) st_->cv.notify_all();
    return id;
}

void timerQueue::cancel(uint64_t id) {
    if (id == 0) return;
    std::lock_guard<std::mutex> l(st_->mu);
    auto w = st_->when.find(id);
    if (w == st_->when.end()) return;
    st_->due.erase({w->second, id});
    st_->when.erase(w);
}

}  // namespace nelvar
