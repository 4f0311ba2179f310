#include "core/tasks.h"

#include <system_error>

namespace nelvar {

bool Tasks::spawn(std::function<void()> fn) {
    std::unique_lock<std::mutex> l(m_);
    if (closed_) return false;
    reap(l);
    auto slot = live_.emplace(live_.end());
    try {
        // The task cannot reach its slot before this assignment is done: it needs m_ to leave.
        *slot = std::thread([this, slot, fn = std::move(fn)]() mutable {
            try {
                fn();
            } catch (...) {
                // Every task catches its own failures; one that slips through ends it alone.
            }
            // The task's captures go before it says it ended: they may hold the router.
            fn = nullptr;
            std::lock_guard<std::mutex> g(m_);
            done_.push_back(std::move(*slot));
            live_.erase(slot);
            ended_.notify_all();
        });
    } catch (const std::system_error&) {
        live_.erase(slot);
        return false;
    }
    return true;
}

void Tasks::reap(std::unique_lock<std::mutex>& l) {
    if (done_.empty()) return;
    std::vector<std::thread> ended;
    ended.swap(done_);
    l.unlock();
    for (auto& t : ended) t.join();
    l.lock();
}

void Tasks::closeAndJoin() {
    std::unique_lock<std::mutex> l(m_);
    closed_ = true;
    ended_.wait(l, [&] { return live_.empty(); });
    reap(l);
}

size_t Tasks::running() {
    std::lock_guard<std::mutex> l(m_);
    return live_.size();
}

}  // namespace nelvar
