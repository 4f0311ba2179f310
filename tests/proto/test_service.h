// An in-process service on loopback for tests: an accept loop that hands every connection to
// a handler in a task of its own, and kicks the sessions still open at the end, as a reboot
// would.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nelvar {

struct Router;
class Listener;

class TestService {
  public:
    using Handler = std::function<void(int fd, const std::string& peer)>;
    TestService(Router& r, Handler h);
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;
    // "127.0.0.1:port"
    const std::string& addr() const { return addr_; }
    int port() const { return port_; }

  private:
    Router& r_;
    std::shared_ptr<Listener> ln_;
    int port_ = 0;
    std::string addr_;
    std::thread accept_;
    std::mutex m_;
    std::vector<std::thread> conns_;
};

}  // namespace nelvar
