// The tasks a router starts: loops, timers, connections, commands and script jobs. Each runs
// in a thread of its own, and closing the group waits for all of them, so that none outlives
// the router it uses.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace nelvar {

// Starts fn as a task of some group (a router's); false when it cannot, and fn never runs.
using SpawnF = std::function<bool(std::function<void()>)>;

class Tasks {
  public:
    Tasks() = default;
    ~Tasks() { closeAndJoin(); }
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;

    // Starts fn in a thread of its own; false when the group is closed or the system has no
    // thread to give, and fn then never runs.
    bool spawn(std::function<void()> fn);
    // Refuses new tasks and waits until every task that started has ended.
    void closeAndJoin();
    // Tasks that have not ended yet.
    size_t running();

  private:
    void reap(std::unique_lock<std::mutex>& l);

    std::mutex m_;
    std::condition_variable ended_;
    std::list<std::thread> live_;
    std::vector<std::thread> done_;  // ended, still to be joined
    bool closed_ = false;
};

}  // namespace nelvar
