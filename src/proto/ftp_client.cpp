/*
 * An FTP client that logs in, lists folders and moves files over passive data connections. ftpDial
 * opens the control connection and logs in; after that each listing or download goes through
 * transfer, which gets a data connection from data, sends the command and reads the closing reply.
 * Commands and replies share one connection and one input buffer, so each reply must be taken
 * before the next command goes out. Errors are returned as text, empty for success.
 */
#include "proto/ftp_client.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <sstream>
#include <vector>

#include "core/net.h"
#include "core/units.h"
#include "proto/api_server.h"

namespace nelvar {

namespace {

using namespace std::chrono_literals;

constexpr auto dialLimit = 8s;
constexpr auto sessionLimit = 300s;
constexpr auto transferLimit = 300s;
// The start folder is depth 0, so folders at depths 0 to 6 are listed and deeper ones are passed
// over without an error.
constexpr int maxDepth = 6;
// Reply lines longer than this are no FTP server's.
constexpr size_t maxLine = 8192;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first run of six decimal numbers separated by "," in a PASV reply; the port they name.
int pasvPort(const std::string& text) {
    for (size_t start = 0; start < text.size(); start++) {
        // Starts only at the first digit of a number, so a run cannot begin in the middle of one.
        if (!isDigit(text[start]) || (start > 0 && isDigit(text[start - 1]))) continue;
        long nums[6];
        size_t at = start;
        int k = 0;
        for (; k < 6; k++) {
            if (at >= text.size() || !isDigit(text[at])) break;
            long v = 0;
            // The bound ends a number after a few digits, before v could overflow.
            while (at < text.size() && isDigit(text[at]) && v < 100000)
                v = v * 10 + (text[at++] - '0');
            nums[k] = v;
            if (k < 5) {
                if (at >= text.size() || text[at] != ',') break;
                at++;
            }
        }
        if (k == 6) return static_cast<int>(nums[4] * 256 + nums[5]);
    }
    return -1;
}

}  // namespace

// The deadline is one fixed moment for the control connection's reads and writes, not a fresh
// allowance for each command.
FTPClient::FTPClient(int fd, std::string host)
    : c_(std::make_unique<SockStream>(fd)), host_(std::move(host)), dl_(after(sessionLimit)) {}

FTPClient::~FTPClient() {
    if (c_) c_->close();
}

std::string FTPClient::readLine(std::string& line) {
    for (;;) {
        // A line already in in_ is served before the socket is read, since one read may bring
        // several lines; what follows the newline stays for the next call.
        size_t nl = in_.find('\n');
        if (nl != std::string::npos) {
            line = in_.substr(0, nl);
            in_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return "";
        }
        // Reached only while no newline has come, so a peer that never ends its line cannot make
        // in_ grow without bound.
        if (in_.size() > maxLine) return "reply line too long";
        if (!c_) return "connection closed";
        char buf[4096];
        std::string err;
        long n = c_->read(buf, sizeof buf, dl_, err);
        if (n == 0) return "EOF";
        if (n < 0) return err;
        in_.append(buf, static_cast<size_t>(n));
    }
}

// A reply is one line, or a block opened by "220-" and closed by the first line that starts with
// "220 ". Lines between are kept whole, even when they begin with digits, and the code is cut off
// the first and last.
std::string FTPClient::reply(int& code, std::string& text) {
    std::string line;
    if (std::string e = readLine(line); !e.empty()) return e;
    if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        return "short response: " + line;
    // The three digits were checked above, so stoi cannot throw.
    code = std::stoi(line.substr(0, 3));
    text = line.size() > 4 ? line.substr(4) : "";
    if (line.size() > 3 && line[3] == '-') {
        std::string end = line.substr(0, 3) + " ";
        for (size_t lines = 1;; lines++) {
            if (std::string e = readLine(line); !e.empty()) return e;
            if (line.rfind(end, 0) == 0) {
                text += "\n" + line.substr(4);
                break;
            }
            if (lines >= ftpMaxReplyLines || text.size() + line.size() >= ftpMaxReplyBytes) {
                // The rest of the reply is never read: the connection cannot serve again.
                std::string().swap(text);
                std::string().swap(in_);
                c_->close();
                c_.reset();
                return fmt::format("reply too long: more than {} lines or {} KiB", ftpMaxReplyLines,
                                   ftpMaxReplyBytes >> 10);
            }
            text += "\n" + line;
        }
    }
    return "";
}

std::string FTPClient::cmd(const std::string& line, int& code, std::string& text) {
    code = 0;
    text.clear();
    if (!c_) return "connection closed";
    if (std::string e = c_->writeAll(line + "\r\n", dl_); !e.empty()) return e;
    return reply(code, text);
}

// Asks for a passive port with EPSV and falls back to PASV when that is refused or yields no port.
// Either way the connection goes to host_, the host of the control connection.
std::string FTPClient::data(std::unique_ptr<SockStream>& out) {
    int code;
    std::string text;
    int port = 0;
    if (cmd("EPSV", code, text).empty() && code == 229) {
        // An EPSV reply holds the port as "(|||5000|)"; from_chars stops at the closing bar and
        // leaves port at 0 when no digits follow.
        size_t bars = text.find("|||");
        if (bars != std::string::npos) {
            const char* p = text.data() + bars + 3;
            std::from_chars(p, text.data() + text.size(), port);
        }
    }
    if (port <= 0) {
        std::string e = cmd("PASV", code, text);
        if (!e.empty() || code != 227) return "passive mode refused: " + text;
        // The address in the reply is not used: a server behind NAT often names its inside one.
        port = pasvPort(text);
        if (port < 0) return "bad PASV reply";
    }
    std::string err;
    int fd = dialTCP(hostPort(host_, port), after(dialLimit), err);
    if (fd < 0) return err;
    out = std::make_unique<SockStream>(fd);
    return "";
}

// With upload set its bytes are sent, otherwise the download is gathered in out. The data
// connection is opened before the command is sent, as passive mode requires, and 125 or 150 must
// come before any data moves.
std::string FTPClient::transfer(const std::string& line, const std::string* upload,
                                std::string& out, size_t limit) {
    out.clear();
    std::unique_ptr<SockStream> d;
    if (std::string e = data(d); !e.empty()) return e;
    int code;
    std::string text;
    if (std::string e = cmd(line, code, text); !e.empty()) {
        d->close();
        return e;
    }
    if (code != 150 && code != 125) {
        d->close();
        return text;
    }
    Deadline dl = after(transferLimit);
    std::string ioErr;
    bool tooLarge = false;
    if (upload) {
        ioErr = d->writeAll(*upload, dl);
    } else {
        // Large reads: on loopback the copy costs less than the calls.
        std::vector<char> buf(1 << 20);
        for (;;) {
            long n = d->read(buf.data(), buf.size(), dl, ioErr);
            if (n <= 0) break;
            // Checked before appending, so out never holds more than limit.
            if (out.size() + static_cast<size_t>(n) > limit) {
                tooLarge = true;
                break;
            }
            out.append(buf.data(), static_cast<size_t>(n));
        }
    }
    // Closing comes before the reply is read: in an upload it is what marks the end of the file,
    // and the server reports the result only after that. The reply is read even when the transfer
    // failed, or the next command would get it as its own answer.
    d->close();
    std::string readErr = reply(code, text);
    // Nothing of a download cut short is handed on.
    if (tooLarge) {
        std::string().swap(out);
        return "transfer failed: larger than " + humanBytes(static_cast<double>(limit));
    }
    if (!ioErr.empty()) {
        out.clear();
        return ioErr;
    }
    if (!readErr.empty() || code >= 400) {
        out.clear();
        return fmt::format("transfer failed: {} {}", text, readErr.empty() ? "<nil>" : readErr);
    }
    return "";
}

// Reads listings of the "ls -l" kind: eight columns and then the name, which may hold spaces and
// so is joined from the rest. Shorter lines such as "total 12" are skipped.
std::string FTPClient::List(const std::string& path, std::vector<ftpEntry>& out) {
    out.clear();
    std::string raw;
    if (std::string e = transfer("LIST " + path, nullptr, raw, ftpMaxListing); !e.empty()) return e;
    std::string clean;
    for (char c : raw)
        if (c != '\r') clean += c;
    std::istringstream lines(clean);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> f;
        for (std::string w; words >> w;) f.push_back(w);
        if (f.size() < 9) continue;
        std::string name = f[8];
        for (size_t i = 9; i < f.size(); i++) name += " " + f[i];
        // Following these in walk would list the same folder again or climb out of the tree.
        if (name == "." || name == "..") continue;
        ftpEntry e;
        e.Name = name;
        e.Dir = f[0][0] == 'd';
        int64_t size = 0;
        auto [p, ec] = std::from_chars(f[4].data(), f[4].data() + f[4].size(), size);
        // The whole field must be a number; otherwise the size is given as 0.
        e.Size = ec == std::errc() && p == f[4].data() + f[4].size() ? size : 0;
        out.push_back(e);
    }
    return "";
}

// Goes depth first. total and stop are shared by all levels, so the budget covers the whole tree
// and a stop deep down ends each level above it.
std::string FTPClient::walk(const std::string& folder, int depth, size_t budget, size_t& total,
                            bool& stop,
                            const std::function<void(const std::string&, const std::string&)>& cb) {
    if (depth > maxDepth) return "";
    std::vector<ftpEntry> entries;
    if (std::string e = List(folder, entries); !e.empty()) return e;
    // Keeps the root from giving "//name".
    std::string prefix = !folder.empty() && folder.back() == '/' ? folder : folder + "/";
    for (const ftpEntry& e : entries) {
        std::string path = prefix + e.Name;
        if (e.Dir) {
            // A sub-folder that cannot be listed is passed over; only the budget ends the walk.
            std::string err = walk(path, depth + 1, budget, total, stop, cb);
            if (stop) return err;
            continue;
        }
        std::string bytes;
        // A file that cannot be fetched is skipped and adds nothing to total.
        if (!transfer("RETR " + path, nullptr, bytes).empty()) continue;
        total += bytes.size();
        // The file that crosses the budget has been downloaded but is not passed to cb; reaching
        // the budget exactly is still allowed.
        if (total > budget) {
            stop = true;
            return "stopped after " + humanBytes(static_cast<double>(budget));
        }
        cb(path, bytes);
    }
    return "";
}

std::string FTPClient::fetchTree(
    const std::string& start, size_t budget,
    const std::function<void(const std::string&, const std::string&)>& cb) {
    size_t total = 0;
    bool stop = false;
    return walk(start, 0, budget, total, stop, cb);
}

// A second call does nothing, since the first drops c_.
void FTPClient::Close() {
    if (!c_) return;
    int code;
    std::string text;
    cmd("QUIT", code, text);
    c_->close();
    c_.reset();
}

// Returns a client that is logged in, or null with the reason in err. The greeting must be read
// before USER is sent, or it would be taken for the answer to it.
std::unique_ptr<FTPClient> ftpDial(const std::string& addr, const std::string& user,
                                   const std::string& password, std::string& err) {
    int fd = dialTCP(addr, after(dialLimit), err);
    if (fd < 0) return nullptr;
    std::unique_ptr<FTPClient> c(new FTPClient(fd, hostOf(addr)));
    int code = 0;
    std::string text;
    if (err = c->reply(code, text); !err.empty()) return nullptr;
    if (code != 220) {
        err = fmt::format("{} {}", code, text);
        return nullptr;
    }
    if (err = c->cmd("USER " + user, code, text); !err.empty()) return nullptr;
    // The password is sent only when asked for with 331; a server that answers USER with 230 has
    // already let the user in.
    if (code == 331 && !(err = c->cmd("PASS " + password, code, text)).empty()) return nullptr;
    if (code == 230) {
        std::string ignored;
        // Binary mode keeps the server from converting line ends in files. A refusal does not undo
        // the login, but the reply still has to be read.
        c->cmd("TYPE I", code, ignored);
        return c;
    }
    c->Close();
    err = "ftp login failed: " + text;
    return nullptr;
}

}  // namespace nelvar
