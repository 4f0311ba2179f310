// The connections of one service from their start to their login. One that has not logged in
// within its time limit is closed; at most kMaxLoggingIn wait at once, and one more closes
// the oldest of them. Waiting connections take no max-sessions slot: a connection takes one
// when it tells the gate that its user is in, and gives it back when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "core/tasks.h"

namespace nelvar {

class LoginGate : public std::enable_shared_from_this<LoginGate> {
  public:
    static constexpr size_t kMaxLoggingIn = 20;

    // spawn starts the task that closes connections whose time is up, as a task of the
    // router the gate belongs to, so that stopping the router waits for it; without one the
    // task is a thread of its own.
    explicit LoginGate(SpawnF spawn = nullptr) : spawn_(std::move(spawn)) {}

    class Ticket;
    using TicketP = std::shared_ptr<Ticket>;

    // A connection that has just started; close ends it from any task and must stay safe to
    // call after the connection ended. Null when cap sessions are logged in already: the
    // connection is to be closed at once.
    TicketP admit(std::function<void()> close, std::chrono::milliseconds limit, size_t cap);

    // The service stops: the task that watches the time limits ends now rather than at
    // the latest limit, and no new one starts.
    void close();

    // Connections logged in, and connections still logging in.
    size_t sessions();
    size_t waiting();

  private:
    friend class Ticket;
    void watch();

    SpawnF spawn_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::list<Ticket*> waiting_;  // oldest first
    size_t sessions_ = 0;
    bool watching_ = false;  // a task closes the connections whose time is up
    bool closed_ = false;
};

// What a connection holds from its start to its end; leaving the gate is destroying it.
class LoginGate::Ticket {
  public:
    Ticket(std::shared_ptr<LoginGate> gate, std::function<void()> close,
           std::chrono::steady_clock::time_point deadline, size_t cap);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // The connection's user is in: it stops waiting and takes a session slot. False when
    // the gate has closed it already or every slot is taken (the connection is then closed);
    // true again on a second login of the same connection.
    bool loggedIn();

  private:
    friend class LoginGate;
    enum class State { Waiting, In, Closed };

    std::shared_ptr<LoginGate> gate_;
    std::function<void()> close_;
    std::chrono::steady_clock::time_point deadline_;
    size_t cap_;
    State state_ = State::Waiting;
    std::list<Ticket*>::iterator pos_;
};
using LoginTicketP = LoginGate::TicketP;

// The ticket of a connection, or none for a connection that came from elsewhere than a
// service's listener; without a ticket loggedIn has nothing to refuse.
inline bool loggedIn(const LoginTicketP& ticket) { return !ticket || ticket->loggedIn(); }

}  // namespace nelvar
