/*
 * Tracks connections as tickets on one waiting list plus a count of sessions, both under the
 * gate's mutex. admit and idle put a ticket at the tail of the list through wait; a login, a
 * departure, an eviction or the watcher takes it off. Close callbacks are copied under the lock
 * and called after it is released, so one that comes back into the gate does not deadlock. The
 * watcher sleeps until the earliest deadline and ends when nobody waits; a later admit or idle
 * starts another.
 */
#include "core/login_gate.h"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform.h"

namespace nelvar {

using SteadyClock = std::chrono::steady_clock;

// Does not join the list: pos_ means nothing until wait has run, and wait also sets the deadline
// afresh.
LoginGate::Ticket::Ticket(std::shared_ptr<LoginGate> gate, std::function<void()> close,
                          SteadyClock::duration limit, size_t cap, std::string peer, WhenFull full)
    : gate_(std::move(gate)),
      close_(std::move(close)),
      deadline_(SteadyClock::now() + limit),
      limit_(limit),
      cap_(cap),
      peer_(std::move(peer)),
      full_(full) {}

// The list holds raw pointers, so a ticket must be off it before its memory goes.
LoginGate::Ticket::~Ticket() { leave(); }

LoginGate::Ticket::Entry LoginGate::Ticket::enter() {
    bool in;
    std::function<void()> close;
    {
        std::lock_guard<std::mutex> l(gate_->mu_);
        // A ticket that has left counts as in, without a slot.
        if (state_ == State::In || state_ == State::Left) return Entry::In;
        if (state_ == State::Closed) return Entry::Closed;
        // Only a waiting ticket gets here, so pos_ is valid.
        gate_->waiting_.erase(pos_);
        in = gate_->sessions_ < cap_;
        if (in) {
            state_ = State::In;
            gate_->sessions_++;
        } else {
            state_ = State::Closed;
            if (full_ == WhenFull::Close) close = close_;
        }
        // The watcher would otherwise wait out this connection's limit with nobody to watch.
        if (gate_->waiting_.empty()) gate_->cv_.notify_all();
    }
    if (close) close();
    return in ? Entry::In : Entry::Full;
}

void LoginGate::Ticket::onClose(std::function<void()> close) {
    std::lock_guard<std::mutex> l(gate_->mu_);
    close_ = std::move(close);
}

SteadyClock::time_point LoginGate::Ticket::deadline() {
    std::lock_guard<std::mutex> l(gate_->mu_);
    return deadline_;
}

// The caller holds the gate's lock, and this ticket must not be on the list yet.
std::function<void()> LoginGate::Ticket::wait() {
    std::function<void()> evicted;
    LoginGate& g = *gate_;
    // Whoever keeps connections open without logging in cannot keep others out: the oldest
    // of them gives way, and one peer's connections make way for its own.
    auto oldest = g.waiting_.end();
    size_t mine = 0;
    for (auto it = g.waiting_.begin(); it != g.waiting_.end(); ++it)
        if ((*it)->peer_ == peer_ && mine++ == 0) oldest = it;
    // With 20 of this peer waiting, its own oldest goes and the newcomer makes 20 again. With 19,
    // only the total counts: at 256 the head of the list goes.
    if (mine < kMaxLoggingIn)
        oldest = g.waiting_.size() >= kMaxLoggingInAll ? g.waiting_.begin() : g.waiting_.end();
    if (oldest != g.waiting_.end()) {
        (*oldest)->state_ = State::Closed;
        evicted = (*oldest)->close_;
        g.waiting_.erase(oldest);
    }
    state_ = State::Waiting;
    deadline_ = SteadyClock::now() + limit_;
    pos_ = g.waiting_.insert(g.waiting_.end(), this);
    return evicted;
}

void LoginGate::Ticket::idle() {
    std::function<void()> evicted;
    {
        std::lock_guard<std::mutex> l(gate_->mu_);
        // Only a session has a slot to give back; a second call changes nothing.
        if (state_ != State::In) return;
        gate_->sessions_--;
        evicted = wait();
        gate_->startWatch();
    }
    gate_->cv_.notify_all();
    if (evicted) evicted();
}

void LoginGate::Ticket::leave() {
    bool last = false;
    {
        std::lock_guard<std::mutex> l(gate_->mu_);
        if (state_ == State::Waiting) {
            gate_->waiting_.erase(pos_);
            last = gate_->waiting_.empty();
        }
        if (state_ == State::In) gate_->sessions_--;
        // Closed stays Closed, so a later enter still reports it.
        if (state_ != State::Closed) state_ = State::Left;
    }
    // The watcher ends once nobody waits, rather than at the deadline of a connection gone.
    if (last) gate_->cv_.notify_all();
}

void LoginGate::startWatch() {
    if (watching_ || closed_) return;
    // Out of tasks: the connections keep their other limits.
    auto task = [self = shared_from_this()] {
        nameTask("login gate");
        self->watch();
    };
    if (spawn_) {
        watching_ = spawn_(task);
    } else {
        try {
            std::thread(task).detach();
            watching_ = true;
        } catch (const std::system_error&) {
        }
    }
}

LoginGate::TicketP LoginGate::admit(std::function<void()> close, std::chrono::milliseconds limit,
                                    size_t cap, std::string peer, Watch watch, WhenFull full) {
    std::function<void()> evicted;
    TicketP t;
    {
        std::lock_guard<std::mutex> l(mu_);
        if (sessions_ >= cap && full == WhenFull::Close) return nullptr;
        t = std::make_shared<Ticket>(shared_from_this(), std::move(close), limit, cap,
                                     std::move(peer), full);
        evicted = t->wait();
        if (watch == Watch::Now) startWatch();
    }
    // The watcher may be asleep until a deadline later than the newcomer's, so it has to look
    // again.
    cv_.notify_all();
    if (evicted) evicted();
    return t;
}

void LoginGate::watchWaiting() {
    std::lock_guard<std::mutex> l(mu_);
    if (!waiting_.empty()) startWatch();
}

void LoginGate::watch() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
        if (waiting_.empty() || closed_) {
            // Cleared under the lock that found the list empty, so the next ticket to join sees
            // that it needs a new watcher.
            watching_ = false;
            return;
        }
        auto now = SteadyClock::now();
        auto earliest = waiting_.front()->deadline_;
        // The list is ordered by arrival, and limits can differ, so the head need not expire
        // first.
        for (const Ticket* t : waiting_) earliest = std::min(earliest, t->deadline_);
        if (now < earliest) {
            cv_.wait_until(l, earliest);
            continue;
        }
        std::vector<std::function<void()>> expired;
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if ((*it)->deadline_ > now) {
                ++it;
                continue;
            }
            (*it)->state_ = Ticket::State::Closed;
            expired.push_back((*it)->close_);
            it = waiting_.erase(it);
        }
        // The list may change while the callbacks run; the loop then starts over from its current
        // state.
        l.unlock();
        for (const auto& close : expired) close();
        l.lock();
    }
}

void LoginGate::close() {
    {
        std::lock_guard<std::mutex> l(mu_);
        // Waiting tickets stay on the list and can still log in; just their time limits stop being
        // enforced.
        closed_ = true;
    }
    cv_.notify_all();
}

size_t LoginGate::sessions() {
    std::lock_guard<std::mutex> l(mu_);
    return sessions_;
}

size_t LoginGate::waiting() {
    std::lock_guard<std::mutex> l(mu_);
    return waiting_.size();
}

}  // namespace nelvar
