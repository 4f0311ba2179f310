// The service manager of a router: the eight management services on their TCP ports, the
// search for a free port, re-application when /ip/service changes, and the per-service cap
// on open connections.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/login_gate.h"
#include "core/net.h"
#include "core/stream.h"
#include "core/tls.h"

namespace nelvar {

struct Router;
struct Web;

// What a service handler learns about its connection.
struct ConnInfo {
    std::string service;     // "api", "api-ssl", "www", ...
    std::string peer;        // the remote address without the port
    std::string local;       // the address the connection came in on, without the port
    bool tunnelled = false;  // it came through a tunnel, not through the service's listener
    TlsConfigP tls;          // the shared certificate, for the services that speak TLS
    // The connection's place in the service's login gate: the handler calls loggedIn once
    // its user is in, and a protocol without logins does so at once.
    LoginTicketP login;
};

using ConnP = std::shared_ptr<SockStream>;

// Whether the calling task serves a connection that came through a tunnel. Every login of a
// service happens in the task that serves its connection, so the login check learns it here
// without each protocol passing it on: such a peer is never this PC, whatever address it
// gives itself inside the tunnel.
bool servingTunnel();
// Whether the calling task serves a connection that this program opened itself (a fetch, a
// login to another router, the bridge's clients), at any of its routers: it comes from this
// PC's own address, yet whoever steered the program there may sit anywhere. A far end that
// can no longer be told counts as the program's own; a task that serves no connection has
// none.
bool servingOwnClient();
// Whether a peer of the served connection at address addr is the person at this PC: one of
// this PC's own addresses, neither through a tunnel nor one of the program's own connections.
bool atThisPC(const std::string& addr);

// Serves one connection to its end; runs in a task of the router. The stream closes once the
// handler and the service manager have both let go of it; a kick or the service's close shuts
// it from elsewhere, which wakes the handler.
using ServiceHandler = std::function<void(Router&, const ConnP&, const ConnInfo&)>;

// Service name to its handler; a protocol replaces its entry when it registers. Filled by
// initProcess before any router exists.
extern std::map<std::string, ServiceHandler> serviceHandlers;
// Gives every service a handler that closes the connection at once, for the protocols that
// are not registered (yet).
void registerServiceHandlers();

// The services in the order in which a router starts them.
extern const std::vector<std::string> serviceStartOrder;

// The alternate port tried right after a busy wanted port (80 -> 8080 and so on); 0 for none.
int altPort(int port);
// The ports that listen tries for a wanted port, in order.
std::vector<int> portCandidates(int want);

struct svcState {
    std::string name;
    std::shared_ptr<Listener> ln;
    int port = 0;  // the port actually listened on; 0 when not listening
    int want = 0;
    std::string status;  // "running", "disabled" or "failed: " and the error
};

// How long a connection of a service may take to log in: a person types at telnet's
// prompts, every other login is made by a program.
std::chrono::milliseconds loginLimit(const std::string& service);

// The open connections of one service, for closing them from outside.
struct ConnSet {
    std::mutex mu;
    std::set<ConnP> conns;
};

struct Services : std::enable_shared_from_this<Services> {
    Services(Router& r, std::shared_ptr<Web> web, std::string bind, TlsConfigF tls, HostKeysF keys);
    Services(Router& r, std::shared_ptr<Web> web, std::string bind, TlsConfigP tls,
             std::vector<HostKey> keys);
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    Router& r;
    std::shared_ptr<Web> web;
    std::string bind;
    TlsConfigF tlsCfg;  // the services that speak TLS wait for it; the others start without
    HostKeysF keys;     // the SSH service waits for them; the others start without

    // Guards s and the states in it; never held while taking the router lock.
    std::mutex mu;
    std::map<std::string, svcState> s;

    // A listener on the wanted port or the first free one of its candidates; null with the
    // error of the last try.
    std::shared_ptr<Listener> listen(int want, std::string& err);
    // (Re)starts a service on a wanted port (0 or below: the service's default port).
    void start(const std::string& name, int want);
    // Closes a service's listener and records it as disabled.
    void stop(const std::string& name);
    // Records a service that start-up leaves off.
    void recordDisabled(const std::string& name);
    // Brings a service in line with its /ip/service item; takes the router lock and the
    // service lock itself, one after the other.
    void apply(const std::string& name);
    // The one entry of a connection, whether its service's listener accepted it or it came
    // from elsewhere (a tunnel, a forwarded request): refused (closed without a word) when the
    // service is disabled or at its max-sessions, otherwise registered for kicks (but the
    // HTTP services) and served by the service's handler in a task of the router. Takes the
    // descriptor over; peer and local are addresses with or without their ports. Takes the
    // router lock and then the service's connection lock; never called with either held.
    void adopt(const std::string& service, int fd, const std::string& peer,
               const std::string& local, bool tunnelled);
    // Closes every listener for good and shuts every connection; later starts and adoptions
    // are refused. For the router's stop.
    void closeAll();
    // Shuts every connection open now, of every service; the listeners stay.
    void shutConnections();
    // A copy of the states, read under the service lock.
    std::map<std::string, svcState> states();
    // The connections of a service that are logged in, which max-sessions counts, and
    // those still logging in.
    size_t sessions(const std::string& name);
    size_t loggingIn(const std::string& name);

  private:
    void close(svcState& st);
    // One task waits on every open listener of the router: a task per listener would only
    // wait, eight times per router. It runs while a listener is open; under mu.
    bool startAccepting();
    void acceptAll();
    // The accepting task looks at the listeners again.
    void wakeAccept();
    int defaultPortOf(const std::string& name) const;

    std::map<std::string, std::shared_ptr<ConnSet>> conns_;  // made for all eight at start
    std::map<std::string, std::shared_ptr<LoginGate>> gates_;
    // One start or stop at a time, without holding mu while a listener opens or a name is
    // looked up; taken before mu.
    std::mutex startMu_;
    std::atomic<bool> closed_{false};
    bool accepting_ = false;  // under mu
    int wake_[2] = {-1, -1};  // a byte here wakes the accepting task
};

}  // namespace nelvar
