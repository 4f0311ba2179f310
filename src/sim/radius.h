// The RADIUS client of one router: Access-Requests for hotspot logins, Accounting-Requests
// for hotspot sessions, both over UDP to the servers of /radius, with statistics per server
// and one accounting task behind a queue so that a dead server never holds up the step.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/queue.h"
#include "core/types.h"

namespace nelvar {

struct Router;

// One server as a /radius row gives it.
struct radServer {
    std::string id;  // the row's .id, the key of its statistics
    std::string host;
    std::string authPort = "1812";
    std::string acctPort = "1813";
    std::string secret;
    std::string src;  // the configured source address
    std::chrono::nanoseconds timeout = std::chrono::milliseconds(300);
};

// One attribute: its type and at most 253 value bytes.
struct radAttr {
    uint8_t t = 0;
    std::string v;
};

constexpr uint32_t kVendorMikrotik = 14988;
constexpr uint32_t kVendorWISPr = 14122;

struct radPacket {
    uint8_t code = 0;
    uint8_t id = 0;
    std::array<uint8_t, 16> auth{};
    std::vector<radAttr> attrs;

    // The value is cut to 253 bytes.
    void add(uint8_t t, std::string_view v);
    // Written only when not empty.
    void addText(uint8_t t, std::string_view text);
    void addInt(uint8_t t, uint32_t v);
    // Written only for an IPv4 address.
    void addIP(uint8_t t, const std::string& ip);
    void addVendorIP(uint32_t vendor, uint8_t type, const std::string& ip);
    // Written only when not empty; the text is cut to 247 bytes.
    void addVendorText(uint32_t vendor, uint8_t type, std::string_view text);
    // The wire form, its length field set.
    std::string bytes() const;
};

// What a request says about the NAS and the client.
struct radNAS {
    std::string identity;
    std::string server;  // hotspot server name
    std::string iface;
    uint32_t portType = 19;
    uint32_t nasPort = 0;
    std::string sessionID;
    std::string mac;  // the calling station as the profile formats it
    std::string ip;
    std::string locID;
    std::string locName;

    // The NAS block; nasAddr is the address the request leaves from.
    void put(radPacket& p, const std::string& nasAddr) const;
};

// The outcome of an authentication.
struct radReply {
    bool accepted = false;
    bool timedOut = false;  // no server answered
    std::string message;
    uint32_t sessionTimeout = 0;
    uint32_t idleTimeout = 0;
    uint32_t interim = 0;
    std::vector<std::string> cls;  // Class values, raw
    std::string rateLimit, group, addressList;
    uint64_t recvLimit = 0, xmitLimit = 0, totalLimit = 0;
    radNAS nas;
    // What the reply said that cannot be true (a rate limit that is no rate limit, a number
    // of the wrong size): left out of the fields above, named here for the log.
    std::vector<std::string> refused;
};

// One Accounting-Request to send, with copies of all it needs.
struct radAcctJob {
    std::vector<radServer> servers;
    radNAS nas;
    std::string user;
    uint32_t status = 1;  // 1 start, 2 stop, 3 interim update
    std::vector<std::string> cls;
    uint32_t sessTime = 0;
    uint64_t in = 0, out = 0;
    uint32_t pin = 0, pout = 0;
    uint32_t cause = 0;  // stop only
};

struct radStats {
    int64_t pending = 0, requests = 0, accepts = 0, rejects = 0, resends = 0, timeouts = 0,
            badReplies = 0;
    std::chrono::nanoseconds lastRTT{0};
};

// Wire helpers. Authenticators and secrets are byte strings.
std::string radHidePassword(std::string_view password, std::string_view secret,
                            std::string_view reqAuth);
// Whether the bytes are a genuine reply to the request whose authenticator is given. A
// reply to a request that carried a Message-Authenticator must carry one too (needMA):
// without it, a reply could be forged from a known request and answer.
bool radVerifyReply(std::string_view reply, std::string_view secret, std::string_view reqAuth,
                    bool needMA);
// The error text, or "" with out filled.
std::string radDecode(std::string_view bytes, radPacket& out);
radReply radParseReply(const radPacket& p);

// A request ready to send and the authenticator its reply is checked against.
struct radRequest {
    std::string bytes;
    std::string auth;
    bool messageAuth = false;  // it carries a Message-Authenticator
};
// An Access-Request with a random authenticator: CHAP when chap holds 33 bytes (identifier,
// challenge, response), else the hidden password. Empty when no random bytes could be drawn.
radRequest radAccessRequest(uint8_t id, const std::string& user, const std::string& password,
                            const std::string& chap, const radNAS& nas, const std::string& nasAddr,
                            const std::string& secret);
radRequest radAccountingRequest(uint8_t id, const radAcctJob& job, const std::string& nasAddr,
                                const std::string& secret);

class radiusClient {
  public:
    radiusClient() = default;
    // Ends the accounting task.
    ~radiusClient();
    radiusClient(const radiusClient&) = delete;
    radiusClient& operator=(const radiusClient&) = delete;

    // Asks the servers in order until one answers; never fails: with no answer the reply
    // is timedOut. Runs without the router lock; a closed cancel ends the waiting early.
    std::pair<radReply, std::vector<std::string>> authenticate(
        const std::vector<radServer>& servers, const std::string& user, const std::string& password,
        const radNAS& nas, const std::string& chap, const DoneP& cancel = nullptr);

    // Queues a job without waiting; false when the queue is full and the job dropped.
    bool queue(radAcctJob job);
    // Marks the queue as overflowing; true only when it was not marked before.
    bool markFull();
    // Starts the accounting task once; it ends with the client or when quit closes. The
    // caller holds the router lock.
    void startAccounting(Router& r, const DoneP& quit);

    // The statistics of a server as /radius/monitor shows them.
    Item monitorItem(const std::string& id);
    void with(const std::string& id, const std::function<void(radStats&)>& fn);
    uint8_t nextID();

  private:
    struct exchangeResult {
        std::optional<radPacket> packet;
        std::string err;
        std::vector<std::string> warnings;
    };
    using builder = std::function<radRequest(const std::string& nasAddr, uint8_t id)>;
    exchangeResult exchange(const radServer& s, const std::string& port, const builder& build,
                            int sends, std::chrono::nanoseconds budget, const DoneP& cancel);
    int dial(const radServer& s, const std::string& port, std::string& err, std::string& warning);
    void acctLoop(Router& r, DoneP quit);
    bool stopping(const DoneP& cancel) const;

    std::mutex mu;  // guards stats, id, warned, unsignedFrom and full
    std::map<std::string, radStats> stats;
    uint8_t id = 0;
    std::set<std::string> warned;
    std::set<std::string> unsignedFrom;  // servers named for replies without Message-Authenticator
    bool full = false;

    BoundedQueue<radAcctJob> acct{1024};
    std::once_flag once;
    // Closed when the accounting task has ended; null while none started. The task is the
    // router's, so the client waits on this rather than joining it.
    DoneP ended;
    DoneP stop = std::make_shared<Done>();
};

// Registers /radius/monitor; at process start.
void registerRadiusMonitor();

}  // namespace nelvar
