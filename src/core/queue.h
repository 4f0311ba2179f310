// A bounded queue whose writers never wait: a full queue drops what it is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace nelvar {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t cap) : cap_(cap) {}

    // False when the queue was full or closed and the value was dropped.
    bool push(T v) {
        {
            std::lock_guard<std::mutex> l(m_);
            if (closed_ || q_.size() >= cap_) return false;
            q_.push_back(std::move(v));
        }
        cv_.notify_one();
        return true;
    }

    // Waits up to d for a value; nothing on time-out or when closed and drained.
    std::optional<T> pop(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, d, [&] { return !q_.empty() || closed_; });
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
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
    size_t cap_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> q_;
    bool closed_ = false;
};

}  // namespace nelvar
