// The HTTP side of a router, shared by the www, www-ssl and winbox services: the handler with
// its wrappers and routes, the static files, the browser console's sessions and its JSON calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/periodic.h"
#include "core/types.h"
#include "http/http.h"

namespace nelvar {

struct Router;
struct MNDP;
struct Lab;
class APIClient;

using SteadyTime = std::chrono::steady_clock::time_point;

// One logged-in browser console, on this router (local) or on a real router through the API
// client (remote).
struct guiSession {
    std::string token;
    std::string user;  // local: the login name before any "+"; remote: as typed
    std::string addr;  // the console's address
    bool local = false;
    ItemP row;  // local: the /user row the login proved; the session lasts as long as it stands
    std::shared_ptr<APIClient> remote;
    std::string target;  // the address the user logged in to, without port
    // Under the Web lock:
    SteadyTime last;
    std::string actID;  // the session's /user/active row; empty for a remote session
    int64_t epoch = 0;  // the router's reboot epoch at the session's last login
    // Closes when the session ends, by whatever road: what it has under way (a command, a
    // download or an upload) ends with it.
    DoneP ended = std::make_shared<Done>();

    // Who the commands of a local session act as.
    Identity who() const { return Identity{.User = user, .Row = row}; }
};
using guiSessionP = std::shared_ptr<guiSession>;

// How long a console session may stay unused.
constexpr std::chrono::seconds sessionIdle{7200};
// The most console sessions of one login (a user on this router, or a user at a real router)
// and of all.
constexpr size_t sessionsPerUser = 64;
constexpr size_t sessionsMax = 1000;

// One open web terminal, as the Web keeps count of them. It belongs to the console session
// that opened it, and ends with it.
struct webTerminal {
    uint64_t id = 0;
    std::string user;
    std::string token;  // of its console session
    // Ends it from any task, after a last line that says why ("Session closed: ...").
    std::function<void(const std::string& why)> close;
};

struct Web : std::enable_shared_from_this<Web> {
    Web(Router& router, std::shared_ptr<MNDP> discovery);
    Web(const Web&) = delete;
    Web& operator=(const Web&) = delete;

    Router& r;
    std::shared_ptr<MNDP> mndp;  // none when discovery is off

    // Guards sessions and the lab pointer; no router lock is taken while it is held.
    std::mutex mu;
    std::map<std::string, guiSessionP> sessions;
    // The open web terminals, oldest first; under mu.
    std::list<webTerminal> terminals;
    uint64_t terminalSeq = 0;

    // The process's lab: set by start-up on the primary router only, once it exists.
    void setLab(std::shared_ptr<Lab> l);
    std::shared_ptr<Lab> lab();

    // The handler of one service ("www", "www-ssl" or "winbox"), wrapped for that service.
    Handler handler(const std::string& service);

    // A request that the lab forwards under "/r/<id>/", answered as this router's winbox
    // service would answer it but without the lab's routes, so that a path can never lead
    // back into the forwarding.
    void forwarded(Request& req, Response& w);

    // The session of a token with its last use renewed, or null. A local session whose user
    // row no longer stands ends here (endSession), whether or not its user's end reached it.
    guiSessionP session(const std::string& token);
    // Renews the last use of a token's session: a web terminal in use keeps its console's
    // session alive.
    void touch(const std::string& token);
    // Ends the session of a token, when it is still in the table (and is s, when s is
    // given): it leaves the table, what it has under way ends (its ended signal), its web
    // terminals close with the line "Session closed: " and why, its /user/active row goes
    // and its API client closes. Takes the Web lock, and the router lock after it, never
    // both at once.
    void endSession(const std::string& token, const std::string& why,
                    const guiSession* s = nullptr);
    // Whether a login address names this simulated router. Takes the router lock.
    bool isLocalTarget(const std::string& host);
    // The console's JSON calls under "/gui/".
    void gui(Request& req, Response& w);
    // The REST interface under "/rest".
    void rest(Request& req, Response& w);
    // The web terminal of a local console session: a WebSocket to a command line of this
    // router, served until either side ends it.
    void terminal(Request& req, Response& w, const guiSession& s);
    // The login information of a session (its remote form through the API client).
    nlohmann::ordered_json info(const guiSession& s);
    // The dashboard's data for a session, keys in order; never fails.
    nlohmann::ordered_json dash(const guiSession& s);
    // The lab's calls and its forwarding to lab routers; true when it answered. Both this and
    // labRouters are the lab's own (lab/calls.cpp): the web only asks.
    bool labRoute(Request& req, Response& w);
    // The running lab routers other than this web's own; none without a lab.
    std::vector<std::shared_ptr<Router>> labRouters();
    // A file of the router's active hotspot page set at the site root; true when it answered.
    bool serveHotspotAsset(Request& req, Response& w);
    // The captive portal: "/login", "/logout", "/status", "/md5.js" and "/hotspot/".
    void portal(Request& req, Response& w);
    // The page studio's preview of page-set files under "/hspreview/", with sample values.
    void hsPreview(Request& req, Response& w);
    // The console's PC Wi-Fi window: any method, POST stores the choices first.
    void pcWifiAPI(Request& req, Response& w);
    // The console's transfer calls under "/gui/" (name without "/gui/").
    void transferAPI(Request& req, Response& w, const std::string& name);
    // The cloud-link view's calls "script/run" and "cloud" (sub is the name without "/gui/").
    void cloudAPI(Request& req, Response& w, const std::string& sub);

    // Stamps each portal client when its browser is seen; the oldest without a session
    // makes way for a new browser.
    std::atomic<uint64_t> portalSeen{0};

    // Drops the sessions unused for longer than sessionIdle before now; run every minute.
    void sweep(SteadyTime now);
    // The router's job that sweeps every minute.
    PeriodicJob sweepJob();
    // Enters a new session; the least recently used of the same login, or of all, gives way
    // when there are too many.
    void enter(const guiSessionP& s);

  private:
    std::shared_ptr<Lab> lab_;
    friend std::shared_ptr<Web> newWeb(Router&, std::shared_ptr<MNDP>);
};

// The router's web side with an empty session table; its sweepJob is the router's to run.
std::shared_ptr<Web> newWeb(Router& r, std::shared_ptr<MNDP> mndp);

// Writes a JSON answer: application/json, the status, the value with one line end; "<", ">"
// and "&" are not escaped.
void jsonOut(Response& w, int status, const nlohmann::ordered_json& v);
// The host part of the requesting peer's address (IPv6 without brackets).
std::string clientIP(const Request& req);
// The answer to a console call whose session has ended, or ended while the call ran: the
// browser logs in again.
void expired(Response& w);
// A request made by the person at this PC: from loopback or from one of the PC's own
// addresses, neither through a tunnel nor over a connection that the program opened itself.
bool fromThisPC(const Request& req);
// 18 random bytes as 36 lower-case hexadecimal digits.
std::string newToken();

// The member of a JSON body matched to a field name without regard to case; a later member
// wins, as it would overwrite an earlier one. Null when absent or the body is no object.
const nlohmann::json* jsonMember(const nlohmann::json& body, std::string_view name);

// The cloud-link view's status: the agent, the WireGuard tunnels, the newest fetch calls and
// the logins through a tunnel, read as of now. The caller holds the router lock.
nlohmann::ordered_json cloudStatus(Router& r, std::chrono::system_clock::time_point now);

// Makes the web handler the handler of the www, www-ssl and winbox services.
void registerWebHandlers();

}  // namespace nelvar
