#include "core/login_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace nelvar {
namespace {

using namespace std::chrono_literals;

// A connection as the gate sees it: a flag that its close sets.
struct Conn {
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    LoginTicketP ticket;
};

Conn admit(LoginGate& gate, std::chrono::milliseconds limit = 60s, size_t cap = 20,
           const std::string& peer = "") {
    Conn c;
    c.ticket = gate.admit([flag = c.closed] { flag->store(true); }, limit, cap, peer);
    return c;
}

template <class Pred>
bool within(std::chrono::milliseconds d, Pred pred) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

TEST(LoginGate, TheWatcherEndsOnceTheLastWaitingConnectionLogsIn) {
    Tasks tasks;
    auto gate = std::make_shared<LoginGate>(
        [&](std::function<void()> fn) { return tasks.spawn(std::move(fn)); });
    Conn c = admit(*gate, 60s);
    ASSERT_TRUE(c.ticket);
    EXPECT_EQ(tasks.running(), 1u);
    EXPECT_TRUE(c.ticket->loggedIn());
    // Well before the 60 s limit of the connection that was watched.
    EXPECT_TRUE(within(30s, [&] { return tasks.running() == 0; }));
}

TEST(LoginGate, AWatchLeftForLaterStartsOnlyForThoseStillWaiting) {
    Tasks tasks;
    auto gate = std::make_shared<LoginGate>(
        [&](std::function<void()> fn) { return tasks.spawn(std::move(fn)); });
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto close = [closed] { closed->store(true); };
    auto quick = gate->admit(close, 20ms, 20, "", LoginGate::Watch::Later);
    EXPECT_EQ(tasks.running(), 0u);
    ASSERT_TRUE(quick->loggedIn());
    gate->watchWaiting();
    EXPECT_EQ(tasks.running(), 0u);

    auto slow = gate->admit(close, 20ms, 20, "", LoginGate::Watch::Later);
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(closed->load());
    gate->watchWaiting();
    EXPECT_TRUE(within(30s, [&] { return closed->load(); }));
    EXPECT_FALSE(slow->loggedIn());
}

TEST(LoginGate, OneMoreThanTwentyWaitingClosesTheOldest) {
    auto gate = std::make_shared<LoginGate>();
    std::vector<Conn> conns;
    for (int i = 0; i < 25; i++) conns.push_back(admit(*gate));
    for (int i = 0; i < 25; i++) EXPECT_EQ(conns[i].closed->load(), i < 5) << i;
    EXPECT_EQ(gate->waiting(), 20u);
    EXPECT_EQ(gate->sessions(), 0u);
    // A closed connection cannot log in any more; one still waiting can, and leaves the queue.
    EXPECT_FALSE(conns[0].ticket->loggedIn());
    EXPECT_TRUE(conns[24].ticket->loggedIn());
    EXPECT_TRUE(conns[24].ticket->loggedIn());
    EXPECT_EQ(gate->waiting(), 19u);
    EXPECT_EQ(gate->sessions(), 1u);
    // Logged-in connections are never closed for newcomers.
    for (int i = 0; i < 30; i++) conns.push_back(admit(*gate));
    EXPECT_FALSE(conns[24].closed->load());
    conns.clear();
    EXPECT_EQ(gate->waiting(), 0u);
    EXPECT_EQ(gate->sessions(), 0u);
}

TEST(LoginGate, TheTimeLimitClosesOnlyThoseNotLoggedIn) {
    auto gate = std::make_shared<LoginGate>();
    Conn slow = admit(*gate, 100ms);
    Conn quick = admit(*gate, 100ms);
    Conn patient = admit(*gate, 10s);
    ASSERT_TRUE(quick.ticket->loggedIn());
    EXPECT_TRUE(within(30s, [&] { return slow.closed->load(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(quick.closed->load());
    EXPECT_FALSE(patient.closed->load());
    EXPECT_FALSE(slow.ticket->loggedIn());
    EXPECT_EQ(gate->waiting(), 1u);
}

TEST(LoginGate, MaxSessionsCountsOnlyLoggedInConnections) {
    auto gate = std::make_shared<LoginGate>();
    Conn a = admit(*gate, 60s, 1);
    Conn b = admit(*gate, 60s, 1);
    ASSERT_TRUE(a.ticket && b.ticket);
    ASSERT_TRUE(a.ticket->loggedIn());
    // The slot is taken: a new connection is refused, one that logs in now is closed.
    EXPECT_FALSE(admit(*gate, 60s, 1).ticket);
    EXPECT_FALSE(b.ticket->loggedIn());
    EXPECT_TRUE(b.closed->load());
    // An ended session gives its slot back.
    a.ticket.reset();
    Conn c = admit(*gate, 60s, 1);
    ASSERT_TRUE(c.ticket);
    EXPECT_TRUE(c.ticket->loggedIn());
}

// A protocol that says why it refuses gets its connections over the cap, and its login
// that finds no slot left open, to say so; the time limit and its replaced close still hold.
TEST(LoginGate, ConnectionsToBeToldWaitAndHearTheirRefusalThemselves) {
    auto gate = std::make_shared<LoginGate>();
    auto tell = [&](std::chrono::milliseconds limit, const Conn& c) {
        return gate->admit([flag = c.closed] { flag->store(true); }, limit, 1, "",
                           LoginGate::Watch::Now, LoginGate::WhenFull::Tell);
    };
    Conn a, b, late;
    a.ticket = tell(60s, a);
    ASSERT_EQ(a.ticket->enter(), LoginGate::Ticket::Entry::In);
    b.ticket = tell(60s, b);
    ASSERT_TRUE(b.ticket);
    EXPECT_EQ(b.ticket->enter(), LoginGate::Ticket::Entry::Full);
    EXPECT_FALSE(b.closed->load());
    EXPECT_EQ(gate->waiting(), 0u);
    EXPECT_EQ(gate->sessions(), 1u);

    late.ticket = tell(50ms, late);
    auto replaced = std::make_shared<std::atomic<bool>>(false);
    late.ticket->onClose([replaced] { replaced->store(true); });
    EXPECT_TRUE(within(30s, [&] { return replaced->load(); }));
    EXPECT_FALSE(late.closed->load());
    EXPECT_LE(late.ticket->deadline(), std::chrono::steady_clock::now());
    EXPECT_EQ(late.ticket->enter(), LoginGate::Ticket::Entry::Closed);
}

TEST(LoginGate, APeerMakesWayForItsOwnConnectionsOnly) {
    auto gate = std::make_shared<LoginGate>();
    Conn user = admit(*gate, 60s, 20, "10.0.0.1");
    std::vector<Conn> flood;
    for (int i = 0; i < 100; i++) flood.push_back(admit(*gate, 60s, 20, "10.0.0.2"));
    EXPECT_FALSE(user.closed->load());
    for (int i = 0; i < 100; i++) EXPECT_EQ(flood[i].closed->load(), i < 80) << i;
    EXPECT_TRUE(user.ticket->loggedIn());
    // Past the bound of all peers the oldest of all gives way, whoever it belongs to.
    std::vector<Conn> many;
    for (int i = 0; i < 300; i++)
        many.push_back(admit(*gate, 60s, 20, "10.1." + std::to_string(i) + ".1"));
    EXPECT_EQ(gate->waiting(), LoginGate::kMaxLoggingInAll);
    EXPECT_TRUE(flood[99].closed->load());
    EXPECT_FALSE(many[299].closed->load());
}

TEST(LoginGate, PerRequestSlotsGoBackAndTakenOverConnectionsLeave) {
    auto gate = std::make_shared<LoginGate>();
    Conn a = admit(*gate, 100ms, 1), b = admit(*gate, 60s, 1);
    ASSERT_TRUE(a.ticket->loggedIn());
    // Between requests the slot is free for another, and the time limit runs again.
    a.ticket->idle();
    EXPECT_EQ(gate->sessions(), 0u);
    EXPECT_TRUE(b.ticket->loggedIn());
    EXPECT_TRUE(within(30s, [&] { return a.closed->load(); }));
    EXPECT_FALSE(a.ticket->loggedIn());
    // A connection that leaves frees its slot and is never closed by the gate.
    b.ticket->leave();
    Conn c = admit(*gate, 100ms, 1);
    EXPECT_EQ(gate->sessions(), 0u);
    EXPECT_TRUE(c.ticket->loggedIn());
    c.ticket->leave();
    c.ticket->leave();
    EXPECT_TRUE(c.ticket->loggedIn());
    EXPECT_EQ(gate->sessions(), 0u);
    EXPECT_EQ(gate->waiting(), 0u);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(b.closed->load());
    EXPECT_FALSE(c.closed->load());
}

}  // namespace
}  // namespace nelvar
