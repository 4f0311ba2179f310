#include "core/services.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <future>

#include "core/console.h"
#include "core/options.h"
#include "core/peer_owner.h"
#include "core/platform.h"
#include "core/router.h"
#include "core/values.h"

namespace nelvar {

std::map<std::string, ServiceHandler> serviceHandlers;

const std::vector<std::string> serviceStartOrder = {"winbox",  "www", "www-ssl", "api",
                                                    "api-ssl", "ssh", "telnet",  "ftp"};

namespace {

// Closing an HTTP service also ends its open connections; the others keep theirs.
bool isHTTP(const std::string& name) {
    return name == "www" || name == "www-ssl" || name == "winbox";
}

bool speaksTLS(const std::string& name) { return name == "www-ssl" || name == "api-ssl"; }

// The API and the web services answer a client that finds every session slot taken with the
// reason, which its tool shows; the consoles and FTP drop it.
bool tellsWhyFull(const std::string& name) {
    return isHTTP(name) || name == "api" || name == "api-ssl";
}

template <class T>
std::shared_future<T> ready(T value) {
    std::promise<T> p;
    p.set_value(std::move(value));
    return p.get_future().share();
}

}  // namespace

void registerServiceHandlers() {
    for (const std::string& name : serviceStartOrder)
        serviceHandlers.try_emplace(name, [](Router&, const ConnP&, const ConnInfo&) {});
}

std::chrono::milliseconds loginLimit(const std::string& service) {
    using namespace std::chrono_literals;
    return service == "telnet" ? 60s : 30s;
}

int altPort(int port) {
    switch (port) {
        case 80:
            return 8080;
        case 443:
            return 8443;
        case 22:
            return 2222;
        case 23:
            return 2323;
        case 21:
            return 2121;
        default:
            return 0;
    }
}

std::vector<int> portCandidates(int want) {
    std::vector<int> ports = {want};
    if (int alt = altPort(want)) ports.push_back(alt);
    for (int i = 0; i < 20; i++) ports.push_back(ports.back() + 1);
    return ports;
}

Services::Services(Router& router, std::shared_ptr<Web> w, std::string bindAddr, TlsConfigP tls,
                   std::vector<HostKey> hostKeys)
    : Services(router, std::move(w), std::move(bindAddr), ready(std::move(tls)),
               ready(std::move(hostKeys))) {}

Services::Services(Router& router, std::shared_ptr<Web> w, std::string bindAddr, TlsConfigF tls,
                   HostKeysF hostKeys)
    : r(router),
      web(std::move(w)),
      bind(std::move(bindAddr)),
      tlsCfg(std::move(tls)),
      keys(std::move(hostKeys)) {
    for (const std::string& name : serviceStartOrder) {
        conns_[name] = std::make_shared<ConnSet>();
        gates_[name] = std::make_shared<LoginGate>(router.spawner());
    }
    // Without the pipe the accepting task looks at the listeners again every little while.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Services::~Services() {
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

int Services::defaultPortOf(const std::string& name) const {
    return defaultPort(name, r.Opt.Instance);
}

std::shared_ptr<Listener> Services::listen(int want, std::string& err) {
    for (int port : portCandidates(want)) {
        if (auto ln = Listener::open(bind, port, err)) return ln;
    }
    return nullptr;
}

void Services::close(svcState& st) {
    if (st.ln) {
        st.ln->close();
        wakeAccept();
    }
    if (!isHTTP(st.name)) return;
    auto cs = conns_.find(st.name);
    if (cs == conns_.end()) return;
    std::lock_guard<std::mutex> l(cs->second->mu);
    for (const ConnP& c : cs->second->conns) c->shutdown();
}

void Services::start(const std::string& name, int want) {
    std::lock_guard<std::mutex> one(startMu_);
    if (closed_.load()) return;
    if (want <= 0) want = defaultPortOf(name);
    {
        std::lock_guard<std::mutex> l(mu);
        auto old = s.find(name);
        if (old != s.end()) close(old->second);
        s[name] = svcState{name, nullptr, 0, want, ""};
    }
    // The bind address may need a look-up: no reader of the states waits for it.
    std::string err;
    std::shared_ptr<Listener> ln = listen(want, err);
    {
        std::lock_guard<std::mutex> l(mu);
        svcState& st = s[name];
        st.ln = ln;
        st.port = ln ? ln->port() : 0;
        st.status = ln ? "running" : "failed: " + err;
    }
    if (!ln) {
        conWrite(fmt::format("  ! {:<8} could not listen on {}: {}\n", name, want, err));
        return;
    }
    std::lock_guard<std::mutex> l(mu);
    if (startAccepting()) return;
    ln->close();
    svcState& st = s[name];
    st.ln = nullptr;
    st.port = 0;
    st.status = "failed: no task for its listener";
}

void Services::stop(const std::string& name) {
    std::lock_guard<std::mutex> one(startMu_);
    std::lock_guard<std::mutex> l(mu);
    auto it = s.find(name);
    if (it == s.end()) return;
    close(it->second);
    it->second.ln = nullptr;
    it->second.port = 0;
    it->second.status = "disabled";
}

void Services::recordDisabled(const std::string& name) {
    std::lock_guard<std::mutex> one(startMu_);
    std::lock_guard<std::mutex> l(mu);
    auto it = s.find(name);
    if (it != s.end()) close(it->second);
    s[name] = svcState{name, nullptr, 0, 0, "disabled"};
}

void Services::closeAll() {
    {
        std::lock_guard<std::mutex> one(startMu_);
        closed_.store(true);
        std::lock_guard<std::mutex> l(mu);
        for (auto& [name, st] : s) {
            if (st.ln) st.ln->close();
            st.ln = nullptr;
            st.port = 0;
            st.status = "disabled";
        }
    }
    wakeAccept();
    shutConnections();
    for (auto& [name, gate] : gates_) gate->close();
}

void Services::shutConnections() {
    for (auto& [name, set] : conns_) {
        std::lock_guard<std::mutex> l(set->mu);
        for (const ConnP& c : set->conns) c->shutdown();
    }
}

void Services::apply(const std::string& name) {
    int want;
    bool disabled;
    {
        std::lock_guard<std::mutex> l(r.mu);
        ItemP it = r.byName("/ip/service", name);
        if (!it) return;
        want = wholeOr(it->get("port"), 0);
        disabled = it->B("disabled");
    }
    if (disabled) {
        if (name == "winbox")
            conWrite(
                "  - winbox service disabled - the Nelvar GUI stays reachable on the www port\n");
        stop(name);
    } else {
        bool listening;
        {
            std::lock_guard<std::mutex> l(mu);
            auto st = s.find(name);
            listening = st != s.end() && st->second.ln &&
                        (want == st->second.want || want == st->second.port);
        }
        if (!listening) start(name, want);
    }
    std::lock_guard<std::mutex> l(r.mu);
    r.syncServices();
}

std::map<std::string, svcState> Services::states() {
    std::lock_guard<std::mutex> l(mu);
    return s;
}

size_t Services::sessions(const std::string& name) {
    auto g = gates_.find(name);
    return g == gates_.end() ? 0 : g->second->sessions();
}

size_t Services::loggingIn(const std::string& name) {
    auto g = gates_.find(name);
    return g == gates_.end() ? 0 : g->second->waiting();
}

namespace {

thread_local bool tunnelTask = false;
// The socket of the connection the task serves; -1 when it serves none or a tunnel's.
thread_local int servedSocket = -1;

}  // namespace

bool servingTunnel() { return tunnelTask; }

bool servingOwnClient() {
    return servedSocket >= 0 && peerOwner(servedSocket) != PeerOwner::otherProcess;
}

void Services::adopt(const std::string& name, int fd, const std::string& peer,
                     const std::string& local, bool tunnelled) {
    auto conn = std::make_shared<SockStream>(fd);
    auto cs = conns_.find(name);
    auto hd = serviceHandlers.find(name);
    if (cs == conns_.end() || hd == serviceHandlers.end() || closed_.load()) return;
    int cap;
    {
        std::lock_guard<std::mutex> l(r.mu);
        ItemP it = r.byName("/ip/service", name);
        // A tunnel or a forward may bring a connection to a service that its item switched off.
        if (it && it->B("disabled")) return;
        cap = it ? wholeOr(it->get("max-sessions"), 20) : 20;
    }
    std::shared_ptr<ConnSet> set = cs->second;
    // The handler is the one of the moment the connection came: taken before the gate can
    // close an older connection, so that whoever sees that close sees this choice made.
    ServiceHandler handler = hd->second;
    // The gate may close the connection at any time, also after it ended; it does not keep
    // the stream.
    std::weak_ptr<SockStream> weak = conn;
    auto shut = [weak] {
        if (auto c = weak.lock()) c->shutdown();
    };
    std::shared_ptr<LoginGate> gate = gates_.at(name);
    LoginTicketP ticket =
        gate->admit(shut, loginLimit(name), static_cast<size_t>(std::max(cap, 0)), hostOf(peer),
                    LoginGate::Watch::Later,
                    tellsWhyFull(name) ? LoginGate::WhenFull::Tell : LoginGate::WhenFull::Close);
    // Over the cap a console or FTP connection is dropped without a word, as the router does.
    if (!ticket) return;
    {
        std::lock_guard<std::mutex> l(set->mu);
        set->conns.insert(conn);
    }
    // The console, API and file sessions end at a reboot; web pages do not.
    int kick = isHTTP(name) ? -1 : r.onKick([conn] { conn->shutdown(); });
    ConnInfo info{name, hostOf(peer), hostOf(local), tunnelled, nullptr, ticket};
    TlsConfigF tls = speaksTLS(name) ? tlsCfg : TlsConfigF();
    Router& router = r;
    auto release = [&router, set, conn, kick] {
        if (kick >= 0) router.offKick(kick);
        std::lock_guard<std::mutex> l(set->mu);
        set->conns.erase(conn);
    };
    bool started =
        r.spawn([&router, handler = std::move(handler), conn, info, tls, release]() mutable {
            nameTask(("conn " + info.service).c_str());
            tunnelTask = info.tunnelled;
            servedSocket = info.tunnelled ? -1 : conn->fd();
            if (tls.valid()) info.tls = tls.get();
            try {
                handler(router, conn, info);
            } catch (const std::exception& e) {
                conWrite(fmt::format("  ! {} connection error: {}\n", info.service, e.what()));
            }
            servedSocket = -1;
            // The session slot is free the moment the connection ends.
            info.login.reset();
            release();
        });
    if (!started) release();
    // After the connection's task, which a thread start (up to half a millisecond on a virtual
    // machine) would otherwise hold up; the limits the watcher keeps are seconds.
    gate->watchWaiting();
}

int Router::portalPort() {
    if (!svc) return 80;
    std::lock_guard<std::mutex> l(svc->mu);
    auto it = svc->s.find("www");
    return it == svc->s.end() || it->second.port <= 0 ? 80 : it->second.port;
}

void Router::syncServices() {
    if (!svc) return;
    std::lock_guard<std::mutex> l(svc->mu);
    auto tab = T.find("/ip/service");
    if (tab == T.end()) return;
    for (const ItemP& it : tab->second.Items) {
        auto st = svc->s.find(it->get("name"));
        if (st == svc->s.end()) continue;
        if (st->second.port > 0) {
            it->put("port", std::to_string(st->second.port));
            it->put("invalid", "false");
        } else if (st->second.status != "disabled" && !it->B("disabled")) {
            it->put("invalid", "true");
        }
    }
}

}  // namespace nelvar
