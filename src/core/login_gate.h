// The connections of one service from their start to their login. One that has not logged in
// within its time limit is closed; at most kMaxLoggingIn of one peer wait at once, and one
// more closes that peer's oldest; past kMaxLoggingInAll from all peers the oldest of all gives
// way. Waiting connections take no max-sessions slot: a connection takes one when it tells
// the gate that its user is in, and gives it back when it ends. A protocol that can say why
// it refuses (the API, HTTP) has its connections wait even while every slot is taken, and
// ends the one that finds no slot itself, with its reason.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/tasks.h"

namespace nelvar {

class LoginGate : public std::enable_shared_from_this<LoginGate> {
  public:
    static constexpr size_t kMaxLoggingIn = 20;
    static constexpr size_t kMaxLoggingInAll = 256;

    // spawn starts the task that closes connections whose time is up, as a task of the
    // router the gate belongs to, so that stopping the router waits for it; without one the
    // task is a thread of its own.
    explicit LoginGate(SpawnF spawn = nullptr) : spawn_(std::move(spawn)) {}

    class Ticket;
    using TicketP = std::shared_ptr<Ticket>;

    // When admit starts the task that watches the time limits: at once, or at the caller's
    // watchWaiting().
    enum class Watch { Now, Later };

    // What becomes of a connection when every session slot is taken: Close drops it without
    // a word (at admit, or at its login); Tell lets it wait and log in like any other, and
    // leaves it open when its login finds no slot, for its protocol to say why.
    enum class WhenFull { Close, Tell };

    // A connection that has just started; close ends it from any task and must stay safe to
    // call after the connection ended. Null when cap sessions are logged in already and
    // full is Close: the connection is to be closed at once. peer is the remote address,
    // without its port.
    TicketP admit(std::function<void()> close, std::chrono::milliseconds limit, size_t cap,
                  std::string peer = "", Watch watch = Watch::Now, WhenFull full = WhenFull::Close);

    // Starts the task that watches the time limits if a connection waits and none runs: for
    // a caller that first starts the connection's own task, which a thread start here would
    // otherwise hold up.
    void watchWaiting();

    // The service stops: the task that watches the time limits ends now rather than at
    // the latest limit, and no new one starts.
    void close();

    // Connections logged in, and connections still logging in.
    size_t sessions();
    size_t waiting();

  private:
    friend class Ticket;
    void watch();
    // Starts the task that closes connections whose time is up, unless it runs; under mu_.
    void startWatch();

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
           std::chrono::steady_clock::duration limit, size_t cap, std::string peer,
           WhenFull full = WhenFull::Close);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // What a login comes to: In (also on a second login of the same connection), Full
    // (every slot is taken: the connection is closed unless it was admitted to be told),
    // Closed (the gate has closed it already: its time was up, or it gave way).
    enum class Entry { In, Full, Closed };

    // The connection's user is in: it stops waiting and takes a session slot.
    Entry enter();
    bool loggedIn() { return enter() == Entry::In; }

    // Replaces what the gate calls to close the connection, for a protocol that says why
    // before it ends the connection; the gate may still call the close given at admit when
    // it closed the connection before this.
    void onClose(std::function<void()> close);
    // When the connection's time to log in is up.
    std::chrono::steady_clock::time_point deadline();

    // For protocols that log in per request: the connection gives its slot back and waits
    // again, with a fresh time limit, as a new connection would.
    void idle();
    // The connection leaves the gate for good: it takes no slot and no time limit applies to
    // it any more (a connection handed to something with bounds of its own).
    void leave();

  private:
    friend class LoginGate;
    enum class State { Waiting, In, Closed, Left };

    // Joins the waiting connections; the oldest gives way when they are too many. Returns
    // the close of the one that gave way, to be called without the gate's lock.
    std::function<void()> wait();

    std::shared_ptr<LoginGate> gate_;
    std::function<void()> close_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::duration limit_;
    size_t cap_;
    std::string peer_;
    WhenFull full_;
    State state_ = State::Waiting;
    std::list<Ticket*>::iterator pos_;
};
using LoginTicketP = LoginGate::TicketP;

// The ticket of a connection, or none for a connection that came from elsewhere than a
// service's listener; without a ticket loggedIn has nothing to refuse.
inline bool loggedIn(const LoginTicketP& ticket) { return !ticket || ticket->loggedIn(); }

}  // namespace nelvar
