/*
 * Builds the traps and contexts that commands carry, and runs the done signal. In Done one mutex
 * guards flag and links together: close() sets the flag and takes the links in one step, so a
 * link() racing with it is either taken along or closes its target itself.
 */
#include "core/types.h"

#include <cstdarg>
#include <cstdio>

namespace nelvar {

Trap trap(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // Measuring uses up ap, so the formatting pass needs its own copy.
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(s.data(), s.size() + 1, fmt, ap2);
    va_end(ap2);
    return Trap{std::move(s), 0};
}

Trap interrupted() { return Trap{"interrupted", 2}; }

Ctx Ctx::forUser(std::string user, std::string via, std::string addr) {
    return as(Identity{std::move(user)}, std::move(via), std::move(addr));
}

Ctx Ctx::as(Identity who, std::string via, std::string addr) {
    Ctx c;
    c.Who = std::move(who);
    c.Via = std::move(via);
    c.Addr = std::move(addr);
    return c;
}

Ctx Ctx::program(std::string via) {
    Ctx c;
    c.Via = std::move(via);
    c.program_ = true;
    return c;
}

void Done::close() {
    std::vector<std::weak_ptr<Done>> linked;
    {
        std::lock_guard<std::mutex> l(m_);
        flag_.store(true, std::memory_order_release);
        linked.swap(linked_);
    }
    // Runs unlocked because each linked close() takes its own mutex; with the links already
    // swapped out, signals linked in a ring still come to an end.
    cv_.notify_all();
    for (const auto& w : linked)
        if (auto d = w.lock()) d->close();
}

void Done::link(const std::shared_ptr<Done>& other) {
    if (!other || other.get() == this) return;
    {
        std::lock_guard<std::mutex> l(m_);
        if (!flag_.load()) {
            // Long-lived signals gather links from every command; the ended ones go here.
            std::erase_if(linked_, [](const std::weak_ptr<Done>& w) { return w.expired(); });
            linked_.push_back(other);
            return;
        }
    }
    other->close();
}

bool Done::waitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(m_);
    // The predicate ignores spurious wakeups and returns at once when already closed.
    return cv_.wait_for(l, d, [&] { return flag_.load(); });
}

void Done::wait() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return flag_.load(); });
}

}  // namespace nelvar
