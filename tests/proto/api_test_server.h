// An in-process API service on loopback for tests: an accept loop that hands every
// connection to handleAPI, plain or with a throwaway self-signed TLS context.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nelvar {

struct Router;
class Listener;

// A server context with a fresh self-signed ECDSA P-256 certificate, TLS 1.2 at least.
SSL_CTX* throwawayTLS();

class TestAPIServer {
  public:
    TestAPIServer(Router& r, SSL_CTX* tls = nullptr);
    ~TestAPIServer();
    // "127.0.0.1:port"
    const std::string& addr() const { return addr_; }
    int port() const { return port_; }

  private:
    Router& r_;
    SSL_CTX* tls_;
    std::shared_ptr<Listener> ln_;
    int port_ = 0;
    std::string addr_;
    std::thread accept_;
    std::mutex m_;
    std::vector<std::thread> conns_;
};

}  // namespace nelvar
