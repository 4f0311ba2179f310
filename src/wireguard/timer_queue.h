// One-shot timers of a tunnel stack, run by one task of their own: a stack holds many TCP
// connections, each with a retransmission timer that is restarted on nearly every segment, so
// a task per timer would cost far more than the timers themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace nelvar {

class timerQueue {
  public:
    using clock = std::chrono::steady_clock;
    timerQueue();
    // Stops the task; timers not yet run never run.
    ~timerQueue();
    timerQueue(const timerQueue&) = delete;
    timerQueue& operator=(const timerQueue&) = delete;

    // Runs fn on the timer task at the time, with no lock of the queue held; the answer
    // names the timer for cancel (never 0).
    uint64_t schedule(clock::time_point at, std::function<void()> fn);
    // A timer that has not started running never will; 0 and unknown ids are ignored.
    void cancel(uint64_t id);

  private:
    struct state {
        std::mutex mu;
        std::condition_variable cv;
        std::map<std::pair<clock::time_point, uint64_t>, std::function<void()>> due;
        std::map<uint64_t, clock::time_point> when;
        uint64_t next = 1;
        clock::time_point waiting = clock::time_point::max();  // what the task sleeps until
        bool stop = false;
    };
    // The task keeps the state alive: the last owner of the stack may let go from inside a
    // timer, on the task itself.
    std::shared_ptr<state> st_;
};

}  // namespace nelvar
