// An SSH client for real routers: password or keyboard-interactive login, console commands
// with a time limit, and SCP both ways, spoken over plain exec sessions.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "realrouter/neterr.h"

namespace nelvar {

// One entry of an SCP upload: a path below the router's root, folders separated by "/".
struct pageFile {
    std::string name;
    std::string data;
    bool dir = false;
};

// Largest file that scpGet accepts.
constexpr size_t scpMaxFile = 64u << 20;

class SSHClient {
  public:
    ~SSHClient();
    SSHClient(const SSHClient&) = delete;
    SSHClient& operator=(const SSHClient&) = delete;

    // The output (CR LF as LF, stray CR removed); err is "no answer after ..." when the limit
    // struck, with the output collected until then. A non-zero exit status is no error.
    std::string run(const std::string& command, std::chrono::seconds limit, NetError& err);
    // Sends the entries in order as "scp -t /" would receive them.
    NetError scpPut(const std::vector<pageFile>& files);
    // One file by its absolute path on the router.
    std::string scpGet(const std::string& path, NetError& err);

    // version, board, identity, uptime and model: the keys found.
    std::map<std::string, std::string> sysInfo();
    // The html-directory values of the hotspot profiles, repeats and empty ones included.
    std::vector<std::string> hotspotDirs();

    void Close();
    const std::string addr;

  private:
    friend std::unique_ptr<SSHClient> sshDial(const std::string&, const std::string&,
                                              const std::string&, NetError&);
    struct Session;
    SSHClient(std::string addr, std::unique_ptr<Session> s);
    std::unique_ptr<Session> s_;
};

// Connects and logs in; a refused login is the trap "invalid user name or password (SSH)".
std::unique_ptr<SSHClient> sshDial(const std::string& addr, const std::string& user,
                                   const std::string& password, NetError& err);

// A duration as "20s", "1m0s", "5m0s".
std::string limitText(std::chrono::seconds d);

}  // namespace nelvar
