// Work on a real router from the browser console: probe it, clone its configuration and
// hotspot pages, send a script and pages back, and explain why it cannot be reached.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "realrouter/neterr.h"

namespace nelvar {

struct Router;
struct Ctx;
class APIClient;
class SSHClient;
struct Diagnosis;

// The body of every real/* call.
struct RealOpts {
    std::string Host, User, Password;
    long long APIPort = 0, FTPPort = 0, SSHPort = 0;
    std::string Method;  // "", "api" or "ssh"
    bool TLS = false, Files = false;
    std::string Script, FileName;
    bool Run = false;
    std::string PagesDir;

    std::string apiAddr() const;
    std::string ftpAddr() const;
    std::string sshAddr() const;
    bool useAPI() const { return Method != "ssh"; }
    bool mayUseSSH() const { return Method != "api"; }
};

// A bridge operation that failed: the message for the user and, when the router could not
// be reached or refused the login, why.
struct RealError {
    std::string Msg;
    std::shared_ptr<Diagnosis> Diag;
};

using Progress = std::function<void(const std::string& line)>;

// "host:port", the host in square brackets when it holds a colon.
std::string joinHostPort(const std::string& host, long long port);

// Exactly one of api and ssh after a success.
struct Connection {
    std::unique_ptr<APIClient> api;
    std::unique_ptr<SSHClient> ssh;
    Connection();
    Connection(Connection&&) noexcept;
    ~Connection();
};
std::optional<RealError> connectRouter(const RealOpts& o, const Progress& progress,
                                       Connection& out);
// The message with a diagnosis; a network failure is not handed on, so that the diagnosis
// rests on its own checks. A changed host key or certificate gets none.
RealError failWith(const RealOpts& o, const std::string& msg, const NetError& err);

struct APIResult;
NetError apiError(const APIResult& r);

// A control character in a name that goes onto a command line could start another command.
bool hasControl(const std::string& s);

// Quotes trimmed, empty entries and repeats dropped, first-seen order.
std::vector<std::string> uniqStrings(const std::vector<std::string>& in);

// The probe's answer, keys in alphabetical order; or the failure. notes gets the progress
// lines either way.
std::optional<RealError> probeRouter(RealOpts o, nlohmann::json& result,
                                     std::vector<std::string>& notes);

// The script and the names of the pages stored into r's file store.
struct CloneResult {
    std::string script;
    std::optional<std::vector<std::string>> files;
};
// Pages are stored as ctx would store them.
std::optional<RealError> cloneRouter(Router& r, const Ctx& ctx, const Progress& progress,
                                     const RealOpts& o, CloneResult& out);

// Pages are read as ctx may read them: a page it may not read stops the send before any
// connection is made.
std::optional<RealError> sendToRouter(Router& r, const Progress& progress, const RealOpts& o,
                                      const Ctx& ctx);

}  // namespace nelvar
