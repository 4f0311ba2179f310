#include "core/services.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <future>
#include <thread>

#include "core/console.h"
#include "core/options.h"
#include "core/router.h"

namespace nelvar {

std::map<std::string, ServiceHandler> serviceHandlers;

const std::vector<std::string> serviceStartOrder = {"winbox",  "www", "www-ssl", "api",
                                                    "api-ssl", "ssh", "telnet",  "ftp"};

namespace {

// Closing an HTTP service also ends its open connections; the others keep theirs.
bool isHTTP(const std::string& name) {
    return name == "www" || name == "www-ssl" || name == "winbox";
}

// A whole number, or fallback when the text is not one.
int wholeOr(const std::string& text, int fallback) {
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return fallback;
    return v;
}

}  // namespace

void registerServiceHandlers() {
    for (const std::string& name : serviceStartOrder)
        serviceHandlers.try_emplace(name, [](Router&, int fd, const ConnInfo&) { ::close(fd); });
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
    : Services(router, std::move(w), std::move(bindAddr), std::move(tls), [&] {
          std::promise<std::vector<HostKey>> ready;
          ready.set_value(std::move(hostKeys));
          return ready.get_future().share();
      }()) {}

Services::Services(Router& router, std::shared_ptr<Web> w, std::string bindAddr, TlsConfigP tls,
                   HostKeysF hostKeys)
    : r(router),
      web(std::move(w)),
      bind(std::move(bindAddr)),
      tlsCfg(std::move(tls)),
      keys(std::move(hostKeys)) {
    for (const std::string& name : serviceStartOrder) {
        conns_[name] = std::make_shared<ConnSet>();
        gates_[name] = std::make_shared<LoginGate>();
    }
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
    if (st.ln) st.ln->close();
    if (!isHTTP(st.name)) return;
    auto cs = conns_.find(st.name);
    if (cs == conns_.end()) return;
    std::lock_guard<std::mutex> l(cs->second->mu);
    for (int fd : cs->second->fds) shutdownFD(fd);
}

void Services::start(const std::string& name, int want) {
    std::lock_guard<std::mutex> l(mu);
    if (want <= 0) want = defaultPortOf(name);
    auto old = s.find(name);
    if (old != s.end()) close(old->second);
    svcState& st = s[name] = svcState{name, nullptr, 0, want, ""};
    std::string err;
    st.ln = listen(want, err);
    if (!st.ln) {
        st.status = "failed: " + err;
        conWrite(fmt::format("  ! {:<8} could not listen on {}: {}\n", name, want, err));
        return;
    }
    st.port = st.ln->port();
    st.status = "running";
    std::thread([self = shared_from_this(), name, ln = st.ln] {
        self->acceptLoop(name, ln);
    }).detach();
}

void Services::stop(const std::string& name) {
    std::lock_guard<std::mutex> l(mu);
    auto it = s.find(name);
    if (it == s.end()) return;
    close(it->second);
    it->second.ln = nullptr;
    it->second.port = 0;
    it->second.status = "disabled";
}

void Services::recordDisabled(const std::string& name) {
    std::lock_guard<std::mutex> l(mu);
    auto it = s.find(name);
    if (it != s.end()) close(it->second);
    s[name] = svcState{name, nullptr, 0, 0, "disabled"};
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

int Services::maxSessions(const std::string& name) {
    std::lock_guard<std::mutex> l(r.mu);
    ItemP it = r.byName("/ip/service", name);
    return it ? wholeOr(it->get("max-sessions"), 20) : 20;
}

void Services::acceptLoop(std::string name, std::shared_ptr<Listener> ln) {
    for (;;) {
        std::string peer;
        int fd = ln->accept(&peer);
        if (fd < 0) return;
        serve(name, fd, peer);
    }
}

void Services::serve(const std::string& name, int fd, const std::string& peer) {
    auto cs = conns_.find(name);
    auto hd = serviceHandlers.find(name);
    if (cs == conns_.end() || hd == serviceHandlers.end()) {
        ::close(fd);
        return;
    }
    std::shared_ptr<ConnSet> set = cs->second;
    // The handler is the one of the moment the connection came: taken before the gate can
    // close an older connection, so that whoever sees that close sees this choice made.
    ServiceHandler handler = hd->second;
    const int cap = maxSessions(name);
    // A copy of the descriptor stays with the manager, so that closing an HTTP service or the
    // login gate can end the connection while its handler owns (and may close) the original.
    int mine = ::dup(fd);
    if (mine < 0) {
        ::close(fd);
        return;
    }
    {
        std::lock_guard<std::mutex> l(set->mu);
        set->fds.insert(mine);
    }
    auto release = [set, mine] {
        std::lock_guard<std::mutex> l(set->mu);
        set->fds.erase(mine);
        ::close(mine);
    };
    // The gate may close the connection at any time, also after it ended: the copy is shut
    // only while it is still the manager's, never a number handed out again since.
    auto shut = [set, mine] {
        std::lock_guard<std::mutex> l(set->mu);
        if (set->fds.count(mine)) shutdownFD(mine);
    };
    LoginTicketP ticket =
        gates_.at(name)->admit(shut, loginLimit(name), static_cast<size_t>(std::max(cap, 0)));
    if (!ticket) {
        // Over the cap the connection is dropped without a word, as the router does.
        ::close(fd);
        release();
        return;
    }
    ConnInfo info{name, peer, tlsCfg, ticket};
    Router& router = r;
    try {
        std::thread([&router, handler = std::move(handler), fd, info, release] {
            try {
                handler(router, fd, info);
            } catch (const std::exception& e) {
                conWrite(fmt::format("  ! {} connection error: {}\n", info.service, e.what()));
            }
            release();
        }).detach();
    } catch (const std::system_error&) {
        ::close(fd);
        release();
    }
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
