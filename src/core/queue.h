// A bounded queue whose writers never wait: a full queue drops what it is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace nelvar {

template <class T>
class BoundedQueue {
  public:
    // How much of the byte budget a value takes.
    using Weigh = std::function<size_t(const T&)>;

    explicit BoundedQueue(size_t cap) : cap_(cap) {}
    // Bounded by count and by the bytes that weigh gives its values, whichever comes first.
    BoundedQueue(size_t cap, size_t maxBytes, Weigh weigh)
        : cap_(cap), maxBytes_(maxBytes), weigh_(std::move(weigh)) {}

    // False when the queue was full or closed and the value was dropped.
    bool push(T v) {
        const size_t w = weigh_ ? weigh_(v) : 0;
        {
            std::lock_guard<std::mutex> l(m_);
            if (!admits(w)) return false;
            bytes_ += w;
            q_.push_back({std::move(v), w});
        }
        cv_.notify_one();
        return true;
    }

    // As push, but copies the value only when the queue takes it: a writer offering a large
    // value to a full queue pays nothing for it.
    bool offer(const T& v) {
        const size_t w = weigh_ ? weigh_(v) : 0;
        {
            std::lock_guard<std::mutex> l(m_);
            if (!admits(w)) return false;
            bytes_ += w;
            q_.push_back({v, w});
        }
        cv_.notify_one();
        return true;
    }

    // Waits up to d for a value; nothing on time-out or when closed and drained.
    std::optional<T> pop(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, d, [&] { return !q_.empty() || closed_; });
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front().v);
        bytes_ -= q_.front().w;
        q_.pop_front();
        return v;
    }

    void close() {
        {
            std::lock_guard<std::mutex> l(m_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    bool closed() {
        std::lock_guard<std::mutex> l(m_);
        return closed_;
    }
    size_t size() {
        std::lock_guard<std::mutex> l(m_);
        return q_.size();
    }

  private:
    struct Slot {
        T v;
        size_t w;
    };
    bool admits(size_t w) const {
        return !closed_ && q_.size() < cap_ && (!weigh_ || bytes_ + w <= maxBytes_);
    }

    size_t cap_;
    size_t maxBytes_ = 0;
    Weigh weigh_;
    size_t bytes_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Slot> q_;
    bool closed_ = false;
};

}  // namespace nelvar
