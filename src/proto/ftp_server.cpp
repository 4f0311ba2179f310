/*
 * Serves the router's /file rows over FTP, with one session object for a control connection.
 * handleFTP works out the two hosts, builds the session, lets run() read and dispatch command
 * lines until the client leaves, and then calls finish(), which must follow so that the user is
 * logged out. PASV, EPSV and PORT merely note how the data connection will be made; the next
 * listing, download or upload uses that note up through dataConn. Rows are read and changed under
 * the router lock, but file data travels with the lock released, so a slow client does not hold up
 * the router.
 */
#include "proto/ftp_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/access.h"
#include "core/console.h"
#include "core/engine.h"
#include "core/files.h"
#include "core/hands.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/services.h"
#include "core/stream.h"
#include "core/upload_hold.h"
#include "proto/api_server.h"
#include "proto/filestore.h"

namespace nelvar {

namespace {

using namespace std::chrono_literals;

// Counted anew for each read of the control connection, so it bounds silence and not the length of
// a session.
constexpr auto idleLimit = 600s;
// A reply the client does not take within this time shuts the control connection.
constexpr auto replyLimit = 60s;
// A client that stops reading a listing or a download loses only that transfer: each piece
// of it must be taken within the limit, so that a slow client that keeps reading gets it all.
constexpr auto dataWriteLimit = 60s;
// Together with dataWriteLimit this sets the slowest client that still gets a whole file: 262144
// bytes in 60 seconds is about 4.4 KB a second.
constexpr size_t dataPiece = 256 * 1024;
// Unlike the limit for downloads, this one covers the whole upload: store() sets the deadline
// once, before its read loop.
constexpr auto uploadLimit = 300s;
constexpr auto acceptLimit = 15s;
constexpr auto dialLimit = 10s;
// A command line longer than this is no FTP client's; the session ends instead of
// collecting it.
constexpr size_t maxLine = 4096;

// Rows of this menu carry their whole path as the name, without a leading slash: "a/b.txt" lies in
// folder "a", and the root is the empty path, which has no row.
const char* const kFile = "/file";
// Sent with code 452 from three places: before the data connection opens, after an upload that
// outgrew its share, and when an append finds no room for the joined file.
const char* const uploadsBusy = "Too many uploads in progress; try again later";
// The first share of the memory for uploads that an upload takes, and how much of a file it
// reads at a time.
constexpr size_t firstShare = 1u << 20;
// The read buffer is allocated once per upload at this size, and the checks of size and memory
// share run once per read.
constexpr size_t uploadPiece = 256 * 1024;
const char* const tunnelRefusal = "Data connections are not carried through the tunnel";
const char* const featText =
    "211-Features:\r\n PASV\r\n EPSV\r\n SIZE\r\n MDTM\r\n UTF8\r\n211 End\r\n";

// Indexed by tm_mon, which counts from 0. A fixed table keeps listings in English whatever the
// locale is.
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A host as its users know it: an IPv4 client of a dual-stack socket without the IPv6 prefix.
std::string plainHost(std::string h) {
    if (h.rfind("::ffff:", 0) == 0 && h.find('.') != std::string::npos) h = h.substr(7);
    return h;
}

// Empty for an IPv6 address or a host name, which is how PORT finds out that a client has no IPv4
// address to name.
std::optional<std::array<uint8_t, 4>> ipv4Of(const std::string& host) {
    std::array<uint8_t, 4> b{};
    if (inet_pton(AF_INET, plainHost(host).c_str(), b.data()) == 1) return b;
    return std::nullopt;
}

// The numeric form, with no name lookup, or "" on failure. It goes through plainHost so that
// Passive::accept can compare it as text with the session's host.
std::string sockHost(const sockaddr_storage& sa, socklen_t len) {
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        return "";
    return plainHost(host);
}

std::string localHostOf(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
    // A socket of another family has no host a client could reach.
    if (sa.ss_family != AF_INET && sa.ss_family != AF_INET6) return "";
    return sockHost(sa, len);
}

// "2025-03-11 11:59:04" as a calendar time; false when the text is not one.
bool parseStamp(const std::string& text, std::tm& t) {
    t = {};
    int y, mo, d, h, mi, s;
    // Catches trailing text: "2025-03-11 11:59:04x" fills seven fields instead of six and is
    // refused.
    char tail;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) !=
        6)
        return false;
    // A second of 60 is let through for leap seconds.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || y < 1) return false;
    t.tm_year = y - 1900;
    // std::tm counts years from 1900 and months from 0, so 2025-03 is stored as 125 and 2;
    // digits14 and the month table rely on that.
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return true;
}

// The time form of MDTM and MLSD: 2025-03-11 11:59:04 gives "20250311115904".
std::string digits14(const std::tm& t) {
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                       t.tm_hour, t.tm_min, t.tm_sec);
}

std::tm localNow() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

bool isFolderRow(const Item& row) { return row.get("type") == "directory"; }

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a/b/c" gives "a/b", and "c" gives "", the root. The parent of the root is the root again, which
// CDUP relies on.
std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The menu must exist in the schema before a session uses this, because the pointer is
// dereferenced without a test.
const Menu& fileMenu() { return *menuAt(kFile); }

// A listening socket for one passive transfer, on the address the client reached.
class Passive {
  public:
    // Returns null when host is not a numeric address or when a socket call fails. The structure
    // starts zeroed, so the port is 0 and the kernel picks a free one, which getsockname reads
    // back below.
    static std::unique_ptr<Passive> open(const std::string& host) {
        sockaddr_storage sa{};
        socklen_t len = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
        if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            len = sizeof *v4;
        } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            len = sizeof *v6;
        } else {
            return nullptr;
        }
        // Non-blocking, so that accept4 cannot hang when a connection that poll reported is gone
        // again by the time it is taken.
        int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return nullptr;
        // From here on the object owns the descriptor, so the early returns below close it.
        std::unique_ptr<Passive> p(new Passive(fd, host));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 4) != 0)
            return nullptr;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return nullptr;
        p->port_ = ntohs(sa.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
        return p;
    }
    ~Passive() { ::close(fd_); }
    Passive(const Passive&) = delete;
    Passive& operator=(const Passive&) = delete;

    int port() const { return port_; }

    // Waits for the data connection from the control connection's own host: another host
    // must not read or replace a transfer, so its connections are closed and the wait goes
    // on. The descriptor, or -1 with err set.
    int accept(const std::string& peerHost, const SockStream& ctl, std::string& err) {
        Deadline dl = after(acceptLimit);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                dl - std::chrono::steady_clock::now());
            // A kicked session leaves with the same error text as a timeout; the caller sees no
            // difference.
            if (left.count() <= 0 || ctl.isShut()) {
                err = "accept tcp " + hostPort(host_, port_) + ": i/o timeout";
                return -1;
            }
            // In slices, so that a kicked session does not wait out the whole limit.
            pollfd p{fd_, POLLIN, 0};
            int k = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 250)));
            // Covers an empty slice as well as an interrupted poll; the loop then checks the
            // deadline and the control connection again.
            if (k <= 0) continue;
            sockaddr_storage sa{};
            socklen_t len = sizeof sa;
            int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (sockHost(sa, len) == peerHost) return c;
            ::close(c);
        }
    }

  private:
    Passive(int fd, std::string host) : fd_(fd), host_(std::move(host)) {}
    int fd_;
    std::string host_;
    int port_ = 0;
};

// The state of one control connection. USER stores a name, PASS proves it and opens the login, and
// the other handlers work with the current folder and the pending transfer or rename. It relies on
// the caller to run finish() after run(), since there is no destructor that logs out.
class FtpSess {
  public:
    FtpSess(Router& r, std::shared_ptr<SockStream> c, std::string peer, std::string local,
            LoginTicketP ticket, bool tunnelled)
        : r_(r),
          c_(std::move(c)),
          host_(std::move(peer)),
          local_(std::move(local)),
          ticket_(std::move(ticket)),
          tunnelled_(tunnelled) {}

    void run();
    void finish();

  private:
    using Handler = void (FtpSess::*)(const std::string&);
    // Maps an upper-case verb to its handler; run() raises the case of what the client typed
    // before it looks here.
    static const std::map<std::string, Handler>& verbs();

    // False means that the control connection has been shut. A handler about to move data must
    // test it, while one that is done can ignore it.
    bool reply(int code, const std::string& text) {
        return rawReply(fmt::format("{} {}\r\n", code, text));
    }
    bool rawReply(std::string_view text) {
        if (!c_->writeAll(text, after(replyLimit)).empty()) {
            c_->shutdown();
            return false;
        }
        return true;
    }
    bool readLine(std::string& line);
    std::string abs(const std::string& arg) const;
    // Built afresh at each use from the current user and row, so a rights check sees the login as
    // it stands now.
    Ctx ctx() const;
    // The rights check of a change or a sensitive read: its trap's text, or "" when allowed.
    // The caller holds the router lock.
    std::string denied(Rights need) {
        Err e = checkRights(r_, ctx(), need);
        return e ? e->Msg : "";
    }
    // The data connection of one transfer; it ends with the control connection, so that a
    // transfer under way stops with its session (a kick, the user's end, the stop).
    std::shared_ptr<SockStream> dataConn(std::string& err);
    // Opens the data connection, sends 150 with the text, writes the bytes and answers 226.
    void sendData(const std::string& opening, const std::string& bytes);

    void user(const std::string& arg);
    void pass(const std::string& arg);
    void quit(const std::string&) {
        reply(221, "Goodbye");
        done_ = true;
    }
    void syst(const std::string&) { reply(215, "UNIX Type: L8"); }
    void feat(const std::string&) { rawReply(featText); }
    void auth(const std::string&) { reply(502, "TLS is not supported"); }
    // Answers several verbs without looking at the argument. TYPE therefore changes nothing: file
    // bytes are sent and stored as they are, in ASCII mode too.
    void ok(const std::string&) { reply(200, "OK"); }
    void noop(const std::string&) { reply(200, "NOOP ok"); }
    void pwd(const std::string&) { reply(257, "\"/" + cwd_ + "\" is current directory"); }
    void cwd(const std::string& arg);
    // Needs no lookup and no error path, because at the root parentOf("") leaves the folder
    // unchanged.
    void cdup(const std::string&) {
        cwd_ = parentOf(cwd_);
        reply(250, "CDUP command successful");
    }
    void mkd(const std::string& arg);
    void dele(const std::string& arg);
    void size(const std::string& arg);
    void mdtm(const std::string& arg);
    // The name is stored unchecked; whether such a file exists, and whether it may be moved, is
    // settled in rnto() under the lock.
    void rnfr(const std::string& arg) {
        renameFrom_ = abs(arg);
        reply(350, "Ready for RNTO");
    }
    void rnto(const std::string& arg);
    void port(const std::string& arg);
    void pasv(const std::string&) { passive(false); }
    void epsv(const std::string&) { passive(true); }
    void passive(bool extended);
    void list(const std::string& arg) { listing("LIST", arg); }
    void nlst(const std::string& arg) { listing("NLST", arg); }
    void mlsd(const std::string& arg) { listing("MLSD", arg); }
    void listing(const std::string& verb, const std::string& arg);
    void retr(const std::string& arg);
    void stor(const std::string& arg) { store(arg, false); }
    void appe(const std::string& arg) { store(arg, true); }
    void store(const std::string& arg, bool append);

    Router& r_;
    std::shared_ptr<SockStream> c_;
    std::string host_;   // the client's host
    std::string local_;  // the host the client reached
    std::string in_;     // read from the control connection, not yet taken as a line
    // The name as the client typed it; it proves nothing until loggedIn_ is set.
    std::string user_;
    ItemP row_;  // the /user row the login proved
    bool loggedIn_ = false;
    // The current folder as a row name: no leading slash, and "" for the root. pwd() adds the
    // slash for the client.
    std::string cwd_;
    // The listener of the next transfer. dataConn takes it, so one PASV or EPSV serves one
    // transfer.
    std::unique_ptr<Passive> pasv_;
    // The "address:port" of an accepted PORT, also used up by one transfer; empty when there is
    // none.
    std::string active_;
    std::string renameFrom_;
    // The id of the open login, or "" when there is none. Each place that logs out clears or
    // replaces it, so that one login is not ended twice.
    std::string loginId_;
    LoginTicketP ticket_;  // the connection's place in the service's login gate
    // The tunnel carries the control connection alone: its address is not one of the PC's,
    // so a data listener there could never be reached.
    bool tunnelled_ = false;
    // Ends the loop in run() after the current command.
    bool done_ = false;
};

// Removing a folder and removing a file share one handler, and the X forms are older spellings of
// the same verbs.
const std::map<std::string, FtpSess::Handler>& FtpSess::verbs() {
    static const std::map<std::string, Handler> table = {
        {"USER", &FtpSess::user}, {"PASS", &FtpSess::pass}, {"QUIT", &FtpSess::quit},
        {"SYST", &FtpSess::syst}, {"FEAT", &FtpSess::feat}, {"AUTH", &FtpSess::auth},
        {"OPTS", &FtpSess::ok},   {"TYPE", &FtpSess::ok},   {"STRU", &FtpSess::ok},
        {"MODE", &FtpSess::ok},   {"ALLO", &FtpSess::ok},   {"NOOP", &FtpSess::noop},
        {"PWD", &FtpSess::pwd},   {"XPWD", &FtpSess::pwd},  {"CWD", &FtpSess::cwd},
        {"XCWD", &FtpSess::cwd},  {"CDUP", &FtpSess::cdup}, {"XCUP", &FtpSess::cdup},
        {"MKD", &FtpSess::mkd},   {"XMKD", &FtpSess::mkd},  {"RMD", &FtpSess::dele},
        {"XRMD", &FtpSess::dele}, {"DELE", &FtpSess::dele}, {"SIZE", &FtpSess::size},
        {"MDTM", &FtpSess::mdtm}, {"RNFR", &FtpSess::rnfr}, {"RNTO", &FtpSess::rnto},
        {"PORT", &FtpSess::port}, {"PASV", &FtpSess::pasv}, {"EPSV", &FtpSess::epsv},
        {"LIST", &FtpSess::list}, {"NLST", &FtpSess::nlst}, {"MLSD", &FtpSess::mlsd},
        {"RETR", &FtpSess::retr}, {"STOR", &FtpSess::stor}, {"APPE", &FtpSess::appe},
    };
    return table;
}

// Takes one line from the buffer and reads more only when none is complete. What follows the
// newline stays in in_, so a client that sends several commands at once has them answered in
// order.
bool FtpSess::readLine(std::string& line) {
    for (;;) {
        size_t nl = in_.find('\n');
        if (nl != std::string::npos) {
            line = in_.substr(0, nl);
            in_.erase(0, nl + 1);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
            return true;
        }
        // Tested before each further read, so with a buffer of 4096 bytes in_ cannot grow past
        // 8192.
        if (in_.size() > maxLine) return false;
        char buf[4096];
        std::string err;
        long n = c_->read(buf, sizeof buf, after(idleLimit), err);
        // A closed connection, an error and the idle limit all end the session in the same way.
        if (n <= 0) return false;
        in_.append(buf, static_cast<size_t>(n));
    }
}

// Turns a client's path into a row name. An empty argument means the current folder, a leading
// slash starts from the root, and the rest is joined to cwd_ before the path is cleaned.
std::string FtpSess::abs(const std::string& arg) const {
    if (arg.empty()) return cwd_;
    if (arg[0] == '/') return cleanPath(arg);
    return cleanPath(cwd_ + "/" + arg);
}

Ctx FtpSess::ctx() const { return Ctx::as(Identity{.User = user_, .Row = row_}, "ftp", host_); }

void FtpSess::run() {
    std::string identity;
    {
        // The name is copied out in a block of its own, so that the greeting is written without
        // the lock.
        std::lock_guard<std::mutex> l(r_.mu);
        identity = r_.single("/system/identity")->get("name");
    }
    // The version up to its first blank, or all of it when it has none.
    std::string ver = r_.Ver.substr(0, r_.Ver.find(' '));
    if (!reply(220, identity + " FTP server (MikroTik " + ver + ") ready")) return;
    std::string line;
    while (!done_ && readLine(line)) {
        // A command without an argument has no blank: the verb is then the whole line and the
        // argument is empty.
        size_t blank = line.find(' ');
        std::string verb = line.substr(0, blank);
        std::string arg = blank == std::string::npos ? "" : line.substr(blank + 1);
        for (char& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // The verbs a client may use before it has logged in; anything else gets 530 and the
        // session goes on.
        static const char* const open[] = {"USER", "PASS", "QUIT", "SYST", "FEAT", "AUTH", "OPTS"};
        bool allowed =
            loggedIn_ || std::find(std::begin(open), std::end(open), verb) != std::end(open);
        if (!allowed) {
            reply(530, "Please login with USER and PASS.");
            continue;
        }
        // Most verbs read without a rights check: a session whose user went reads nothing.
        if (loggedIn_ && verb != "QUIT") {
            std::lock_guard<std::mutex> l(r_.mu);
            if (Err e = checkRights(r_, ctx(), 0)) {
                reply(421, "Session closed: user is gone");
                return;
            }
        }
        auto h = verbs().find(verb);
        if (h == verbs().end())
            reply(502, "Command not implemented");
        else
            (this->*(h->second))(arg);
    }
}

// Closes a listener no transfer has used and ends the login. A second call would find both empty
// and do nothing.
void FtpSess::finish() {
    pasv_.reset();
    if (!loginId_.empty()) r_.userLogout(loginId_);
    loginId_.clear();
}

// A new USER ends the login in force at once, before a password is given. The reply is the same
// whether or not the name exists, since nothing is looked up here.
void FtpSess::user(const std::string& arg) {
    if (loggedIn_ && !loginId_.empty()) r_.userLogout(loginId_);
    loginId_.clear();
    loggedIn_ = false;
    user_ = arg;
    reply(331, "Password required for " + arg);
}

void FtpSess::pass(const std::string& arg) {
    // The shared login check takes its pause after a failure itself.
    ItemP row;
    // A true result is the failure; on success row holds the user's row.
    if (r_.login(user_, arg, "ftp", host_, &row)) {
        reply(530, "Login incorrect");
        return;
    }
    // Without the gate's consent the session ends with no reply: done_ stops the loop in run().
    if (!nelvar::loggedIn(ticket_)) {
        done_ = true;
        return;
    }
    // PASS can be repeated without USER, so the earlier login is closed before a new one opens.
    // The callback given to userLogin holds the stream itself and not this session, so it stays
    // valid if it is called late.
    if (!loginId_.empty()) r_.userLogout(loginId_);
    loggedIn_ = false;
    // The user's end closes the connection as a power cycle does.
    loginId_ =
        r_.userLogin(user_, "ftp", host_, row, [c = c_](const std::string&) { c->shutdown(); });
    // No id means that the login was not opened, so loggedIn_ stays false and the client must try
    // again.
    if (loginId_.empty()) {
        reply(530, "Login incorrect");
        return;
    }
    loggedIn_ = true;
    row_ = std::move(row);
    reply(230, "User " + user_ + " logged in");
}

void FtpSess::cwd(const std::string& arg) {
    std::string p = abs(arg);
    // The root has no row to look up, so it counts as found.
    bool found = p.empty();
    if (!found) {
        std::lock_guard<std::mutex> l(r_.mu);
        ItemP row = r_.byName(kFile, p);
        found = row && isFolderRow(*row);
    }
    if (!found) {
        reply(550, "No such directory");
        return;
    }
    // Changed only after the folder was found; a failed CWD leaves the client where it was.
    cwd_ = p;
    reply(250, "CWD command successful");
}

void FtpSess::mkd(const std::string& arg) {
    std::string p = abs(arg);
    // Gathers the first reason to refuse, and stays empty on success. The later steps run only
    // while it is empty, and the reply waits until the lock is released.
    std::string refused;
    {
        std::lock_guard<std::mutex> l(r_.mu);
        refused = denied(rightWrite);
        if (refused.empty() && !folderConflict(r_, p).empty()) refused = "Cannot create directory";
        if (refused.empty())
            if (Err e = r_.ensureDir(ctx(), p)) refused = e->Msg;
    }
    if (!refused.empty())
        reply(550, refused);
    else
        reply(257, "\"/" + p + "\" created");
}

void FtpSess::dele(const std::string& arg) {
    std::string p = abs(arg);
    std::string refused;
    {
        std::lock_guard<std::mutex> l(r_.mu);
        // The root resolves to an empty path and is answered as missing, so it cannot be deleted.
        ItemP row = p.empty() ? nullptr : r_.byName(kFile, p);
        if (!row)
            refused = "No such file or directory";
        else if (Err e = checkFileRemove(r_, ctx(), *row))
            refused = e->Msg;
        else if (Err e = r_.removeItem(fileMenu(), row, true))
            refused = e->Msg;
    }
    if (!refused.empty())
        reply(550, refused);
    else
        reply(250, "Deleted");
}

void FtpSess::size(const std::string& arg) {
    std::string p = abs(arg);
    std::optional<size_t> n;
    {
        std::lock_guard<std::mutex> l(r_.mu);
        ItemP row = p.empty() ? nullptr : r_.byName(kFile, p);
        // A folder has no size to report and gets the same 550 as a missing file.
        if (row && !isFolderRow(*row)) n = fileSize(*row);
    }
    if (n)
        reply(213, std::to_string(*n));
    else
        reply(550, "No such file");
}

void FtpSess::mdtm(const std::string& arg) {
    std::string p = abs(arg);
    std::optional<std::string> stamp;
    {
        std::lock_guard<std::mutex> l(r_.mu);
        if (ItemP row = p.empty() ? nullptr : r_.byName(kFile, p))
            stamp = row->get("last-modified");
    }
    if (!stamp) {
        reply(550, "No such file");
        return;
    }
    std::tm t{};
    // A row whose time cannot be read still gets a valid answer, the first day of year 1:
    // "00010101000000".
    if (!parseStamp(*stamp, t)) {
        t = {};
        t.tm_year = 1 - 1900;
        t.tm_mday = 1;
    }
    reply(213, digits14(t));
}

// Completes the rename that RNFR began. Moving "a/b" to "a/b/c" is caught as a move into itself,
// while "a/bc" is allowed, because the prefix test includes the slash. Refusals by rights or
// bounds are reported with their own text; a missing source, a name conflict or a target that
// exists ends as "Rename failed".
void FtpSess::rnto(const std::string& arg) {
    std::string to = abs(arg);
    const std::string& from = renameFrom_;
    bool ok = false;
    std::string refused;
    {
        std::lock_guard<std::mutex> l(r_.mu);
        ItemP row = from.empty() ? nullptr : r_.byName(kFile, from);
        // A folder moved into itself would leave its rows without a parent.
        bool intoItself = to == from || to.rfind(from + "/", 0) == 0;
        if (row && !to.empty() && !intoItself && storeConflict(r_, to).empty()) {
            if (Err e = checkFileMove(r_, ctx(), *row, to))
                refused = e->Msg;
            else if (Err b = moveBounds(r_, *row, to))
                refused = b->Msg;
            // A target that exists is not overwritten.
            if (refused.empty() && !r_.byName(kFile, to)) {
                // The folders above the target are made first, so that the moved row has a parent.
                r_.ensureDir(ctx(), parentOf(to));
                // The files moved are where this user put them: an import from there takes
                // them from this user's hands too.
                const Ctx mover = ctx();
                const Args move = {{"name", to}};
                ActingScope acting(r_, mover, move);
                // setItem returns an error or nothing, so the rename worked when there is none.
                ok = !r_.setItem(fileMenu(), row, move, true);
            }
        }
    }
    if (!refused.empty())
        reply(550, refused);
    else if (ok)
        reply(250, "Renamed");
    else
        reply(550, "Rename failed");
}

void FtpSess::port(const std::string& arg) {
    if (tunnelled_) {
        reply(425, tunnelRefusal);
        return;
    }
    std::vector<std::string> parts;
    // Splits at the commas and keeps empty parts, so "1,,2" gives three parts and the empty one is
    // refused below.
    for (size_t at = 0;;) {
        size_t comma = arg.find(',', at);
        parts.push_back(
            arg.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    // Six decimal numbers of a byte each: one out of range, or not a number, names no
    // address and no port (300 would wrap to another port, -1 read as 0).
    std::array<int, 6> b{};
    bool whole = parts.size() == b.size();
    for (size_t i = 0; whole && i < b.size(); i++) {
        const std::string& part = parts[i];
        // At most three digits, so std::stoi can neither overflow nor throw.
        whole = !part.empty() && part.size() <= 3 &&
                part.find_first_not_of("0123456789") == std::string::npos;
        if (whole) b[i] = std::stoi(part);
        whole = whole && b[i] <= 255;
    }
    // The high byte comes first: 195,80 means 195 * 256 + 80 = 50000.
    const int port = b[4] * 256 + b[5];
    std::array<uint8_t, 4> named{static_cast<uint8_t>(b[0]), static_cast<uint8_t>(b[1]),
                                 static_cast<uint8_t>(b[2]), static_cast<uint8_t>(b[3])};
    // A client that came over IPv6 has no IPv4 address here, so its PORT is refused.
    auto client = ipv4Of(host_);
    // Only the client itself may receive the data: a PORT that names another host would
    // make the router connect to it on the client's behalf.
    if (!whole || port == 0 || !client || named != *client) {
        reply(501, "Bad PORT");
        return;
    }
    // Stored for later; the router dials it when a transfer starts.
    active_ = fmt::format("{}.{}.{}.{}:{}", b[0], b[1], b[2], b[3], port);
    reply(200, "PORT command successful");
}

void FtpSess::passive(bool extended) {
    if (tunnelled_) {
        reply(425, tunnelRefusal);
        return;
    }
    // Drops the listener of an earlier PASV first, so a session holds one open port at most.
    pasv_.reset();
    pasv_ = Passive::open(local_);
    if (!pasv_) {
        reply(425, "Can't open data connection");
        return;
    }
    int p = pasv_->port();
    if (extended) {
        // The extended form carries the port alone; the client uses the host it is already
        // connected to.
        reply(229, fmt::format("Entering Extended Passive Mode (|||{}|)", p));
        return;
    }
    // The older reply spells out an IPv4 address and the port as two bytes: 50000 is sent as
    // 195,80.
    std::array<uint8_t, 4> b = ipv4Of(local_).value_or(std::array<uint8_t, 4>{127, 0, 0, 1});
    reply(227, fmt::format("Entering Passive Mode ({},{},{},{},{},{})", b[0], b[1], b[2], b[3],
                           p / 256, p % 256));
}

// Makes the data connection from what PASV, EPSV or PORT left, with a waiting listener going
// before a PORT address. Returns null with err set on failure.
std::shared_ptr<SockStream> FtpSess::dataConn(std::string& err) {
    int fd = -1;
    if (pasv_) {
        // Moved into a local, so the listening port closes on leaving this block whether or not a
        // client came.
        std::unique_ptr<Passive> ln = std::move(pasv_);
        fd = ln->accept(host_, *c_, err);
    } else if (!active_.empty()) {
        // Cleared before dialling: after a failed attempt the client has to send PORT again.
        std::string to = std::exchange(active_, "");
        fd = dialTCP(to, after(dialLimit), err);
    } else {
        err = "use PASV or PORT first";
    }
    if (fd < 0) return nullptr;
    auto d = std::make_shared<SockStream>(fd);
    // From here on the stream is tied to the control connection, as the declaration promises.
    c_->link(d);
    return d;
}

void FtpSess::sendData(const std::string& opening, const std::string& bytes) {
    std::string err;
    auto d = dataConn(err);
    if (!d) {
        reply(425, err);
        return;
    }
    // If the 150 cannot be delivered, the control connection is already shut and no data is sent.
    if (!reply(150, opening)) return;
    // A failed write ends only the transfer, and the client hears that it did not complete.
    std::string broke;
    // 600 KiB go out as pieces of 256, 256 and 88 KiB, each with a deadline of its own. An empty
    // file skips the loop and still ends with 226.
    for (size_t off = 0; off < bytes.size() && broke.empty(); off += dataPiece)
        broke = d->writeAll(std::string_view(bytes).substr(off, dataPiece), after(dataWriteLimit));
    // Closing the stream is what marks the end of the data for the client, so it comes before the
    // final reply.
    d->close();
    if (!broke.empty())
        reply(426, "Connection closed; transfer aborted");
    else
        reply(226, "Transfer complete");
}

void FtpSess::listing(const std::string& verb, const std::string& arg) {
    // An argument that starts with a dash, such as "-la", is taken as options, and the current
    // folder is listed.
    std::string folder = arg.empty() || arg[0] == '-' ? cwd_ : abs(arg);
    std::string out;
    {
        std::lock_guard<std::mutex> l(r_.mu);
        auto t = r_.T.find(kFile);
        if (t != r_.T.end()) {
            for (const ItemP& row : t->second.Items) {
                const std::string& name = row->get("name");
                // Keeps the direct children of the folder. A folder that does not exist matches no
                // row and gives an empty listing, not an error.
                if (name.empty() || parentOf(name) != folder) continue;
                bool dir = isFolderRow(*row);
                std::tm tm{};
                // A row without a readable time is listed with the current one, since the line
                // needs a date.
                if (!parseStamp(row->get("last-modified"), tm)) tm = localNow();
                std::string size = dir ? row->get("size") : std::to_string(fileSize(*row));
                out += ftpListLine(verb, baseName(name), dir, size, tm);
                out += "\r\n";
            }
        }
    }
    // The listing was built in full under the lock and is sent after it is released.
    sendData("Opening data connection", out);
}

void FtpSess::retr(const std::string& arg) {
    std::string p = abs(arg);
    std::optional<FileBytesRef> content;
    std::string refused;
    {
        std::lock_guard<std::mutex> l(r_.mu);
        ItemP row = p.empty() ? nullptr : r_.byName(kFile, p);
        if (row && !isFolderRow(*row)) {
            // A backup holds the passwords of every user.
            if (Err e = checkFileRead(r_, ctx(), *row)) refused = e->Msg;
            // Taken under the lock, once the rights are checked; the bytes themselves are fetched
            // below, after the lock is released.
            if (refused.empty()) content.emplace(*row);
        }
    }
    std::optional<std::string> bytes;
    if (content) bytes = content->bytes();
    if (!refused.empty()) {
        reply(550, refused);
        return;
    }
    // Reached for a missing file, a folder, the root, or content whose bytes could not be had.
    if (!bytes) {
        reply(550, "No such file");
        return;
    }
    sendData(fmt::format("Opening BINARY mode data connection for {} ({} bytes)", baseName(p),
                         bytes->size()),
             *bytes);
}

// Receives a file for STOR or APPE. Rights and name are checked before the data flows, the data is
// read without the lock, and the row is written under the lock after a second check, because files
// and rights may change during a long upload.
void FtpSess::store(const std::string& arg, bool append) {
    std::string p = abs(arg);
    if (p.empty()) {
        reply(553, "Bad file name");
        return;
    }
    std::string refused;
    bool clash = false;
    {
        std::lock_guard<std::mutex> l(r_.mu);
        // Refused before the data flows, not after the client sent it all.
        if (Err e = checkFileWrite(r_, ctx(), p))
            refused = e->Msg;
        else if (Err b = pathBounds(p))
            refused = b->Msg;
        clash = !storeConflict(r_, p).empty();
    }
    if (!refused.empty()) {
        reply(550, refused);
        return;
    }
    if (clash) {
        reply(553, "Bad file name");
        return;
    }
    // The size of an upload is known only at its end: its share of the memory for uploads
    // grows with it, doubling, and an upload that finds no room for its next share is read
    // to its end without keeping it, then refused as one to try again later.
    UploadHold hold;
    size_t share = firstShare;
    // The memory is claimed before the data connection opens, so a busy router refuses without
    // making the client send anything.
    if (!hold.raise(filePeak(share))) {
        reply(452, uploadsBusy);
        return;
    }
    std::string err;
    auto d = dataConn(err);
    if (!d) {
        reply(425, err);
        return;
    }
    if (!reply(150, "Opening data connection")) return;
    std::string data;
    data.reserve(share);
    size_t got = 0;
    bool failed = false, busy = false;
    Deadline dl = after(uploadLimit);
    std::vector<char> buf(uploadPiece);
    for (;;) {
        // Zero is the regular end of the file; a negative result is an error or the end of the
        // time limit.
        long n = d->read(buf.data(), buf.size(), dl, err);
        if (n == 0) break;
        got += static_cast<size_t>(std::max(n, 0L));
        // Tested before the data is stored, so no more than ftpMaxUpload bytes are ever kept.
        if (n < 0 || got > ftpMaxUpload) {
            failed = true;
            break;
        }
        if (!busy && got > share) {
            // The share goes from 1 MiB to 2, 4 and so on. Taking at least got makes it cover what
            // has arrived, and the cap still does, since got was checked against ftpMaxUpload
            // above.
            share = std::min(std::max(2 * share, got), ftpMaxUpload);
            busy = !hold.raise(filePeak(share));
            if (busy) {
                // Frees the buffer and gives the share back, so other uploads can use the memory
                // while the rest of this one is read and dropped.
                data = std::string();
                hold.release();
            } else {
                data.reserve(share);
            }
        }
        if (!busy) data.append(buf.data(), static_cast<size_t>(n));
    }
    d->close();
    const std::string tooLarge = "Transfer failed or file too large (32 MB limit)";
    if (failed) {
        reply(552, tooLarge);
        return;
    }
    if (busy) {
        reply(452, uploadsBusy);
        return;
    }
    int code = 226;
    std::string refusal;
    // A new file is encoded before the lock is taken; an append needs what the file holds.
    FileContent fc;
    if (!append) {
        // The plain data is dropped once the file is prepared, so both do not stay in memory while
        // waiting for the lock.
        fc = prepareFile(p, data);
        data = std::string();
    }
    {
        std::lock_guard<std::mutex> l(r_.mu);
        ItemP old = r_.byName(kFile, p);
        // The bytes already in the file count towards the size limit; for a new file or a plain
        // STOR this is 0.
        const size_t had = old && append ? fileSize(*old) : 0;
        if (!storeConflict(r_, p).empty()) {
            code = 553;
        } else if (append && had + data.size() > ftpMaxUpload) {
            code = 552;
        } else if (append && !hold.raise(data.size() + filePeak(had + data.size()))) {
            // The share now has to cover the received data as well as the work on the joined file,
            // because both are in memory at once.
            code = 452;
            refusal = uploadsBusy;
        } else {
            if (append) fc = prepareFile(p, old ? fileBytes(*old) + data : data);
            // What an append leaves of the file is still its writer's text.
            Ctx writer = ctx();
            if (append && old) writer.Read = joinHands(writer.Read, fileHands(r_, *old));
            // A refusal for lack of space is left to the next branch, so that the client hears 452
            // and not 550.
            if (auto put = r_.putFile(writer, fc); put.err && put.err->Msg != kNoRoom) {
                // Rights may have changed while the data came.
                refusal = put.err->Msg;
                code = 550;
            } else if (!put.item) {
                // An error that gets here is the lack of space; no item and no error is answered
                // as a bad name.
                code = put.err ? 452 : 553;
                refusal = "Insufficient storage space";
            } else {
                r_.log("system,info", "file %s uploaded via ftp by %s", p, user_);
            }
        }
    }
    // The outcome was noted in code and refusal so that the reply is written after the lock is
    // released.
    if (code == 550)
        reply(550, refusal);
    else if (code == 553)
        reply(553, "Bad file name");
    else if (code == 452)
        reply(452, refusal);
    else if (code == 552)
        reply(552, tooLarge);
    else
        reply(226, "Transfer complete");
}

}  // namespace

// One line of a listing, without its line end. NLST gives the bare name, MLSD gives facts such as
// "type=file;size=42;modify=20250311115904; a.txt", and other verbs get the layout of a Unix
// directory listing, which clients parse by columns.
std::string ftpListLine(const std::string& verb, const std::string& name, bool dir,
                        const std::string& size, const std::tm& t) {
    if (verb == "MLSD")
        return fmt::format("type={};size={};modify={}; {}", dir ? "dir" : "file", size, digits14(t),
                           name);
    if (verb == "NLST") return name;
    return fmt::format("{} 1 owner group {:>12} {} {:>2} {:02}:{:02} {}",
                       dir ? "drwxrwxrwx" : "-rw-rw-rw-", size, months[t.tm_mon % 12], t.tm_mday,
                       t.tm_hour, t.tm_min, name);
}

// Runs one session on a stream that the caller keeps and closes. An empty peer or local address is
// read from the socket instead, and both are brought to the plain form that the host comparisons
// need.
void handleFTP(Router& r, const std::shared_ptr<SockStream>& c, const std::string& peer,
               const std::string& local, LoginTicketP ticket, bool tunnelled) {
    std::string localHost = local.empty() ? localHostOf(c->fd()) : plainHost(hostOf(local));
    std::string host = plainHost(hostOf(peer.empty() ? remoteAddr(c->fd()) : peer));
    {
        std::lock_guard<std::mutex> l(r.mu);
        // A router that is not running gives no greeting.
        if (r.state != "running") return;
    }
    FtpSess s(r, c, host, localHost, std::move(ticket), tunnelled);
    // An exception ends this session alone, and catching it here lets finish() still log the user
    // out.
    try {
        s.run();
    } catch (const std::exception& e) {
        conWrite(std::string("  ! ftp session error: ") + e.what() + "\n");
    } catch (...) {
        conWrite("  ! ftp session error: unknown failure\n");
    }
    s.finish();
}

// Takes over the descriptor and wraps it in a stream. The kick handler shuts that stream, which
// ends the session's reads, and it is removed before the stream is closed.
void handleFTP(Router& r, int fd, const std::string& peer, const std::string& local,
               LoginTicketP ticket) {
    auto c = std::make_shared<SockStream>(fd);
    int kick = r.onKick([c] { c->shutdown(); });
    handleFTP(r, c, peer, local, std::move(ticket));
    r.offKick(kick);
    c->close();
}

// Makes the service named "ftp" run handleFTP for its connections; it has to be called before that
// service is looked up.
void registerFTPHandler() {
    serviceHandlers["ftp"] = [](Router& r, const ConnP& c, const ConnInfo& ci) {
        handleFTP(r, c, ci.peer, ci.local, ci.login, ci.tunnelled);
    };
}

}  // namespace nelvar
