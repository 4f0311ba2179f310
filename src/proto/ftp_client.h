// A small FTP client for other routers' file stores: passive mode only (EPSV, else PASV),
// binary transfers, whole files in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/stream.h"

namespace nelvar {

// One entry of a listing.
struct ftpEntry {
    std::string Name;
    bool Dir = false;
    int64_t Size = 0;
};

// Downloads larger than this fail whole.
constexpr size_t ftpMaxDownload = 64u << 20;
// A listing, and one reply of the control connection, may not be longer than these; a server
// that sends more ends the call with an error and the connection.
constexpr size_t ftpMaxListing = 4u << 20;
constexpr size_t ftpMaxReplyLines = 1000;
constexpr size_t ftpMaxReplyBytes = 64u << 10;

// One logged-in control connection, used by one task at a time. Every call returns "" on
// success, else the error text.
class FTPClient {
  public:
    ~FTPClient();
    FTPClient(const FTPClient&) = delete;
    FTPClient& operator=(const FTPClient&) = delete;

    // Sends one command line and reads its reply; any reply code is a success.
    std::string cmd(const std::string& line, int& code, std::string& text);
    // Uploads *upload, or downloads into out (at most limit bytes) when upload is null.
    std::string transfer(const std::string& line, const std::string* upload, std::string& out,
                         size_t limit = ftpMaxDownload);
    // The entries of a folder in the order of the listing.
    std::string List(const std::string& path, std::vector<ftpEntry>& out);
    // Hands every file below start, six folder levels deep at most, to cb; stops with
    // "stopped after ..." once the files fetched add up to more than budget bytes.
    std::string fetchTree(
        const std::string& start, size_t budget,
        const std::function<void(const std::string& path, const std::string& bytes)>& cb);
    // Says QUIT and closes; errors are of no interest by then.
    void Close();

  private:
    friend std::unique_ptr<FTPClient> ftpDial(const std::string&, const std::string&,
                                              const std::string&, std::string&);
    FTPClient(int fd, std::string host);
    std::string reply(int& code, std::string& text);
    std::string readLine(std::string& line);
    std::string data(std::unique_ptr<SockStream>& out);
    std::string walk(const std::string& folder, int depth, size_t budget, size_t& total, bool& stop,
                     const std::function<void(const std::string&, const std::string&)>& cb);

    std::unique_ptr<SockStream> c_;
    std::string host_;  // every data connection goes here
    Deadline dl_;       // the whole session's limit
    std::string in_;
};

// Connects to "host:port" and logs in: the client in binary mode, or null with err set.
std::unique_ptr<FTPClient> ftpDial(const std::string& addr, const std::string& user,
                                   const std::string& password, std::string& err);

}  // namespace nelvar
