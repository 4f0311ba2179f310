// A client connection to the RouterOS API of another router, real or simulated: one
// command at a time, no tags, a reconnect and one retry after a failed exchange.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/types.h"

namespace nelvar {

class SockStream;
class WireReader;

// What one exchange keeps of a server's rows: a server that sends more ends the exchange
// with an error instead of filling memory. Bytes count the words and a fixed charge per word.
constexpr size_t apiClientMaxRows = 100000;
constexpr size_t apiClientMaxBytes = 32u << 20;

// The outcome of one exchange.
struct APIResult {
    std::vector<Item> rows;  // the "!re" rows in arrival order
    std::string ret;         // "=ret=" of the final "!done"
    Err trap;                // the router refused the command (its message)
    std::string error;       // the exchange itself failed: network, time-out, "!fatal"
    bool ok() const { return !trap && error.empty(); }
    // The refusal or the failure, "" on success.
    std::string message() const { return trap ? trap->Msg : error; }
};

class APIClient {
  public:
    APIClient(std::string addr, std::string user, std::string pass, bool tls);
    ~APIClient();
    APIClient(const APIClient&) = delete;
    APIClient& operator=(const APIClient&) = delete;

    // A new connection and login; the failure (a refused login as a trap), or ok.
    APIResult connect();
    // One command: the path, then "=name=value" per attribute, then the extra words (query
    // and ".proplist=" words) as they are. Reconnects and retries once when the exchange
    // fails other than by a trap.
    APIResult Exec(const std::string& path, const Args* attrs = nullptr,
                   const std::vector<std::string>& extra = {});
    // One command sent exactly once, whatever happens to the exchange, waiting up to limit
    // for its end: for a command that must not run twice.
    APIResult ExecOnce(const std::string& path, const Args* attrs,
                       std::chrono::steady_clock::duration limit);
    // Closes the connection; the next Exec reconnects.
    void Close();

    const std::string& address() const { return addr_; }

  private:
    APIResult connectLocked();
    APIResult talk(const std::vector<std::string>& words,
                   std::chrono::steady_clock::duration limit);
    void closeLocked();

    std::mutex mu_;
    std::unique_ptr<SockStream> c_;
    std::unique_ptr<WireReader> rd_;
    std::string addr_;
    std::string user_, pass_;
    bool tls_;
    std::chrono::steady_clock::time_point dl_;  // of the exchange under way
};

// A connected, logged-in client; null with the reason in failure when that fails.
std::unique_ptr<APIClient> dialAPI(const std::string& addr, const std::string& user,
                                   const std::string& pass, bool tls, APIResult* failure = nullptr);

}  // namespace nelvar
