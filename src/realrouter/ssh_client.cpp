/*
 * Logs in to a router over SSH with a password and then runs console commands and SCP transfers on
 * that session through libssh. sshDial opens the socket, does the handshake, checks the host key
 * and logs in, in that order, and hands back a client that owns the session. Each command or
 * transfer opens its own channel on the shared session and frees it when done. Failures come back
 * as NetError or as a text where "" means success. The system and hotspot queries are built on run
 * and pick their values out of console text.
 */
#include "realrouter/ssh_client.h"

#include <libssh/libssh.h>
#include <re2/re2.h>
#include <unistd.h>

#include "core/stream.h"
#include "core/values.h"
#include "proto/known_routers.h"

namespace nelvar {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Covers the TCP connection alone; the SSH handshake after it has its own limit in seconds.
constexpr auto dialLimit = 6s;
constexpr long handshakeLimitSecs = 20;
// An SCP peer that stops answering mid-transfer would otherwise hold the request forever.
constexpr auto scpReadLimit = 60s;
// Running out of this one is no error, because the files are already acknowledged by then.
constexpr auto scpEndLimit = 10s;

// Newest first; the old ones last so that RouterOS 6 still finds one it speaks.
constexpr const char* kKex =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,"
    "diffie-hellman-group1-sha1";
// The order is the client's preference: SSH picks the first cipher here that the server also
// offers. The same list serves both directions.
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,"
    "aes128-cbc,3des-cbc";

const char* kRefused = "invalid user name or password (SSH)";

// The text belongs to the session, so it is copied into a string here, and this must be called
// before the session is freed.
std::string sshErr(ssh_session s) {
    const char* e = ssh_get_error(s);
    return e && *e ? e : "ssh: connection failed";
}

bool splitAddr(const std::string& addr, std::string& host, int& port) {
    std::string p;
    if (!addr.empty() && addr[0] == '[') {
        size_t close = addr.find(']');
        if (close == std::string::npos || close + 1 >= addr.size()) return false;
        host = addr.substr(1, close - 1);
        // Skips the bracket and the colon. The check above keeps close + 2 within the length, so
        // "[::1]:" gives an empty port text, which stoi rejects by throwing.
        p = addr.substr(close + 2);
    } else {
        size_t colon = addr.rfind(':');
        if (colon == std::string::npos) return false;
        host = addr.substr(0, colon);
        p = addr.substr(colon + 1);
    }
    try {
        port = std::stoi(p);
    } catch (...) {
        return false;
    }
    return true;
}

std::string fixLineEnds(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '\r') continue;  // CR LF becomes LF, and a lone CR goes too
        out += in[i];
    }
    return out;
}

// A text in double quotes with escapes, as an error message shows it, cut to 40 bytes.
std::string quoteCut(std::string s) {
    s = trimSpace(s);
    if (s.size() > 40) s = s.substr(0, 40) + "…";
    std::string out = "\"";
    // Control characters are written as codes, so a tab shows as \x09 and a strange reply cannot
    // break up the message line.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Milliseconds until the deadline, 0 once it has passed. It is never negative, because libssh
// takes a negative timeout as waiting without end, and it is capped at 2^30 to fit an int.
int msLeft(Clock::time_point dl) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dl - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// One exec session; closed and freed on every way out.
struct Channel {
    ssh_channel ch = nullptr;
    ~Channel() {
        if (ch) {
            ssh_channel_close(ch);
            ssh_channel_free(ch);
        }
    }
};

}  // namespace

// Owns the libssh session. Since the destructor disconnects and frees it, the early returns in
// sshDial need no cleanup of their own.
struct SSHClient::Session {
    ssh_session s = nullptr;
    ~Session() {
        if (s) {
            ssh_disconnect(s);
            ssh_free(s);
        }
    }
    // A session running command; "" or the failure.
    std::string open(Channel& c, const std::string& command) {
        // Stored in c before the next steps can fail, so the caller's Channel frees it in that
        // case too. An SSH channel takes one exec request, hence a new one for each command.
        c.ch = ssh_channel_new(s);
        if (!c.ch) return sshErr(s);
        if (ssh_channel_open_session(c.ch) != SSH_OK) return sshErr(s);
        if (ssh_channel_request_exec(c.ch, command.c_str()) != SSH_OK) return sshErr(s);
        return "";
    }
};

// 300 seconds give "5m0s", 90 give "1m30s" and 20 give "20s".
std::string limitText(std::chrono::seconds d) {
    long long s = d.count();
    if (s >= 60) return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
    return std::to_string(s) + "s";
}

SSHClient::SSHClient(std::string a, std::unique_ptr<Session> s)
    : addr(std::move(a)), s_(std::move(s)) {}
SSHClient::~SSHClient() = default;
// Leaves s_ null, which run and scpPut and scpGet test first, so a call after Close reports a
// closed connection instead of using a freed session.
void SSHClient::Close() { s_.reset(); }

// Returns null with err filled on failure. A login that was not accepted gives a Trap, while
// address, network, handshake and host key problems give plain text, so callers can tell an answer
// from a broken connection.
std::unique_ptr<SSHClient> sshDial(const std::string& addr, const std::string& user,
                                   const std::string& password, NetError& err) {
    err = {};
    std::string host;
    int port = 0;
    if (!splitAddr(addr, host, port)) {
        err = NetError::text("address " + addr + ": missing port");
        return nullptr;
    }
    // Dialled here rather than by the library, so that every failure reads alike.
    std::string dialErr;
    int fd = dialTCP(addr, after(dialLimit), dialErr);
    if (fd < 0) {
        err = NetError::text(dialErr);
        return nullptr;
    }
    auto sess = std::make_unique<SSHClient::Session>();
    sess->s = ssh_new();
    // No session holds the socket yet, so it has to be closed by hand here.
    if (!sess->s) {
        ::close(fd);
        err = NetError::text("ssh: out of memory");
        return nullptr;
    }
    ssh_session s = sess->s;
    bool noConfig = false;
    long limit = handshakeLimitSecs;
    socket_t sock = fd;
    // Keeps libssh from reading the user's and the system's SSH configuration files, which could
    // change the settings made below.
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
    ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &limit);
    ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, kKex);
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers);
    // Makes libssh use the socket that is already connected; host and port above no longer cause a
    // dial.
    ssh_options_set(s, SSH_OPTIONS_FD, &sock);
    if (ssh_connect(s) != SSH_OK) {
        err = NetError::text("ssh: " + sshErr(s));
        return nullptr;
    }
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) {
        err = NetError::text("ssh: the router showed no host key");
        return nullptr;
    }
    char* b64 = nullptr;
    // The type name can be null, and a std::string must not be built from a null pointer.
    std::string type =
        ssh_key_type_to_char(ssh_key_type(key)) ? ssh_key_type_to_char(ssh_key_type(key)) : "";
    std::string blob;
    // The exported text is allocated by libssh and must go back through its own free function
    // after the copy.
    if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) {
        blob = b64;
        ssh_string_free_char(b64);
    }
    ssh_key_free(key);
    // This has to stay before the login: if the host key is not accepted, the password has not
    // been sent yet.
    if (std::string changed = trustSSHKey(addr, type, blob); !changed.empty()) {
        err = NetError::text(changed);
        return nullptr;
    }
    int rc = ssh_userauth_password(s, nullptr, password.c_str());
    // Some servers take passwords through keyboard-interactive alone, so that is tried unless the
    // first try succeeded or the connection itself failed.
    if (rc != SSH_AUTH_SUCCESS && rc != SSH_AUTH_ERROR) {
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
        // Answers each prompt of a round with the password. A server may ask in several rounds,
        // and the limit of 8 ends a login that keeps asking.
        for (int rounds = 0; rc == SSH_AUTH_INFO && rounds < 8; rounds++) {
            int n = ssh_userauth_kbdint_getnprompts(s);
            for (int i = 0; i < n; i++) ssh_userauth_kbdint_setanswer(s, i, password.c_str());
            rc = ssh_userauth_kbdint(s, nullptr, nullptr);
        }
    }
    if (rc == SSH_AUTH_SUCCESS)
        return std::unique_ptr<SSHClient>(new SSHClient(addr, std::move(sess)));
    // The exchange broke down, which says nothing about the password, so it is reported as text
    // and not as a Trap.
    if (rc == SSH_AUTH_ERROR) {
        err = NetError::text("ssh: " + sshErr(s));
        return nullptr;
    }
    // What is left, such as a denied login or one still asking after 8 rounds, counts as the
    // router's refusal.
    err = NetError::trap(kRefused);
    return nullptr;
}

// Collects the command's output until the router ends the stream, the limit passes or a read
// fails. In the last two cases err is set and the output so far is still returned, so callers must
// look at both. The exit status is not fetched.
std::string SSHClient::run(const std::string& command, std::chrono::seconds limit, NetError& err) {
    err = {};
    if (!s_) {
        err = NetError::text("ssh: connection closed");
        return "";
    }
    Channel c;
    if (std::string e = s_->open(c, command); !e.empty()) {
        err = NetError::text(e);
        return "";
    }
    std::string out;
    char buf[16384];
    // One deadline for the whole command, however much output keeps coming.
    const auto dl = Clock::now() + limit;
    for (;;) {
        int left = msLeft(dl);
        if (left == 0) {
            err = NetError{"no answer after " + limitText(limit), false, true};
            break;
        }
        // Waits in slices of at most 200 ms, so that the error stream, the end of the stream and
        // the deadline are looked at in between.
        int n = ssh_channel_read_timeout(c.ch, buf, sizeof buf, 0, std::min(left, 200));
        if (n == SSH_ERROR) {
            err = NetError::text(sshErr(s_->s));
            break;
        }
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        // The error stream goes into the same text, so messages the router sends there are not
        // lost.
        for (int m; (m = ssh_channel_read_nonblocking(c.ch, buf, sizeof buf, 1)) > 0;)
            out.append(buf, static_cast<size_t>(m));
        // Stops just when a read brought nothing, so data that arrived together with the end of
        // the stream is still taken.
        if (n == 0 && ssh_channel_is_eof(c.ch)) break;
    }
    // Line ends are changed for console text; scpGet returns file bytes as they came.
    return fixLineEnds(out);
}

namespace {

// Reads of one SCP session, each within the SCP read limit.
struct ScpReader {
    // Borrowed from the Channel of the calling method, which must outlive the reader. Bytes of buf
    // from pos on are still unread.
    ssh_channel ch;
    std::string buf;
    size_t pos = 0;

    // At least one byte more in buf; "" or the failure ("EOF" at the end of the stream).
    std::string fill() {
        char tmp[4096];
        // The limit starts anew with each fill, so a long transfer may go on as long as bytes keep
        // arriving.
        const auto dl = Clock::now() + scpReadLimit;
        for (;;) {
            int left = msLeft(dl);
            if (left == 0)
                return "no answer after " +
                       limitText(std::chrono::duration_cast<std::chrono::seconds>(scpReadLimit));
            int n = ssh_channel_read_timeout(ch, tmp, sizeof tmp, 0, std::min(left, 500));
            if (n == SSH_ERROR) return "read error";
            if (n > 0) {
                // Drops what was already read, so buf does not grow to the size of the whole file.
                buf.erase(0, pos);
                pos = 0;
                buf.append(tmp, static_cast<size_t>(n));
                return "";
            }
            // Looked at after an empty read, so bytes still waiting in the channel come first.
            if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) return "EOF";
        }
    }
    std::string byte(unsigned char& b) {
        if (pos == buf.size())
            if (auto e = fill(); !e.empty()) return e;
        b = static_cast<unsigned char>(buf[pos++]);
        return "";
    }
    // Up to and including LF.
    std::string line(std::string& out) {
        out.clear();
        for (;;) {
            unsigned char b;
            if (auto e = byte(b); !e.empty()) return e;
            out += static_cast<char>(b);
            if (b == '\n') return "";
            // Bounds the memory used when a peer sends no line end.
            if (out.size() > 4096) return "line too long";
        }
    }
    // Adds n bytes to out without clearing it. Each pass takes the smaller of what is wanted and
    // what is buffered: with 4096 bytes per fill, 10000 bytes come as 4096, 4096 and 1808. For n =
    // 0 it returns without reading.
    std::string exact(size_t n, std::string& out) {
        while (n > 0) {
            if (pos == buf.size())
                if (auto e = fill(); !e.empty()) return e;
            size_t k = std::min(n, buf.size() - pos);
            out.append(buf, pos, k);
            pos += k;
            n -= k;
        }
        return "";
    }
    // One acknowledgement of the sink.
    std::string ack() {
        unsigned char b;
        if (auto e = byte(b); !e.empty()) return "the router closed the SCP session: " + e;
        // In SCP a zero byte means accepted; another value is followed by a message up to the line
        // end. A warning is treated like an error here.
        if (b == 0) return "";
        std::string msg;
        for (;;) {
            unsigned char c = 0;
            if (!byte(c).empty() || c == '\n') break;
            msg += static_cast<char>(c);
        }
        return "router: " + trimSpace(msg);
    }
};

bool writeAll(ssh_channel ch, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // libssh may take fewer bytes than offered, so the rest is sent in further passes. A
        // result of 0 counts as failure, or the loop might not end.
        int n = ssh_channel_write(ch, data.data() + off, static_cast<uint32_t>(data.size() - off));
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// "/hotspot/css/a.css" gives hotspot, css and a.css. Outer slashes are dropped, and a name that is
// empty or just slashes gives no parts.
std::vector<std::string> splitPath(const std::string& name) {
    std::vector<std::string> parts;
    size_t a = name.find_first_not_of('/');
    size_t b = name.find_last_not_of('/');
    if (a == std::string::npos) return parts;
    std::string s = name.substr(a, b - a + 1);
    size_t start = 0;
    for (;;) {
        size_t slash = s.find('/', start);
        parts.push_back(s.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

}  // namespace

// Sends the entries in the given order over one SCP session, opening and closing folders on the
// router as the names require. The first failure ends it; files acknowledged before that are not
// taken back.
NetError SSHClient::scpPut(const std::vector<pageFile>& files) {
    if (!s_) return NetError::text("ssh: connection closed");
    bool recursive = false;
    // Folder lines are part of the recursive mode of SCP, so one folder or one name with a slash
    // is enough to need it.
    for (const pageFile& f : files)
        if (f.dir || f.name.find('/') != std::string::npos) recursive = true;
    Channel c;
    if (std::string e = s_->open(c, recursive ? "scp -r -t /" : "scp -t /"); !e.empty())
        return NetError::text(e);
    ScpReader rd{c.ch, {}, 0};
    auto failed = [](const std::string& e) { return NetError::text(e); };
    // The receiving side speaks first: it sends one acknowledgement before it expects a header.
    if (auto e = rd.ack(); !e.empty()) return failed(e);
    // The folders now open on the router, outermost first. It changes just after an acknowledged
    // control line, so it matches the router's own position.
    std::vector<std::string> stack;
    auto control = [&](const std::string& line) -> std::string {
        if (!writeAll(c.ch, line)) return "the router closed the SCP session: " + sshErr(s_->s);
        return rd.ack();
    };
    for (const pageFile& f : files) {
        std::vector<std::string> parts = splitPath(f.name);
        if (parts.empty()) continue;
        std::vector<std::string> folder = parts;
        // For a file the last part is its own name, and the parts before it are the folders that
        // must be open.
        if (!f.dir) folder.pop_back();
        auto diverged = [&] {
            if (stack.size() > folder.size()) return true;
            for (size_t i = 0; i < stack.size(); i++)
                if (stack[i] != folder[i]) return true;
            return false;
        };
        // Leaves folders until the open ones are a prefix of those needed. With hotspot/css open
        // and hotspot/img/a.png next, one E line closes css, and the loop below then opens img.
        while (!stack.empty() && diverged()) {
            if (auto e = control("E\n"); !e.empty()) return failed(e);
            stack.pop_back();
        }
        for (size_t i = stack.size(); i < folder.size(); i++) {
            if (auto e = control("D0755 0 " + folder[i] + "\n"); !e.empty()) return failed(e);
            stack.push_back(folder[i]);
        }
        // A folder entry is done once its folder is open; it stays open for the entries that
        // follow.
        if (f.dir) continue;
        // The receiver counts bytes by this size, so it must match exactly the data sent after it.
        if (auto e = control("C0644 " + std::to_string(f.data.size()) + " " + parts.back() + "\n");
            !e.empty())
            return failed(e);
        // A failed write shows up as the acknowledgement that never comes.
        writeAll(c.ch, f.data);
        // Marks the data as complete. This byte is not part of the size in the header.
        writeAll(c.ch, std::string(1, '\0'));
        if (auto e = rd.ack(); !e.empty()) return failed(e);
    }
    // One E line for each folder still open brings the session back to its starting folder.
    while (!stack.empty()) {
        if (auto e = control("E\n"); !e.empty()) return failed(e);
        stack.pop_back();
    }
    ssh_channel_send_eof(c.ch);
    const auto dl = Clock::now() + scpEndLimit;
    char tmp[256];
    // Gives the router time to end the session itself before Channel closes it; what it still
    // sends is thrown away.
    while (msLeft(dl) > 0 && !ssh_channel_is_eof(c.ch) && !ssh_channel_is_closed(c.ch))
        if (ssh_channel_read_timeout(c.ch, tmp, sizeof tmp, 0, std::min(msLeft(dl), 500)) < 0)
            break;
    return {};
}

// Fetches one file. Here the router is the sender, so this side gives the zero-byte
// acknowledgements: one to start, one after each header and one after the data.
std::string SSHClient::scpGet(const std::string& path, NetError& err) {
    err = {};
    if (!s_) {
        err = NetError::text("ssh: connection closed");
        return "";
    }
    Channel c;
    if (std::string e = s_->open(c, "scp -f " + path); !e.empty()) {
        err = NetError::text(e);
        return "";
    }
    ScpReader rd{c.ch, {}, 0};
    const std::string zero(1, '\0');
    writeAll(c.ch, zero);
    for (;;) {
        std::string line;
        if (auto e = rd.line(line); !e.empty()) {
            err = NetError::text(
                e.rfind("no answer", 0) == 0 ? e : "the router closed the SCP session");
            return "";
        }
        // A line has at least its LF, so the first character exists. The values 1 and 2 mark an
        // error message from the router.
        if (line[0] == 1 || line[0] == 2) {
            err = NetError::text("router: " + trimSpace(line.substr(1)));
            return "";
        }
        // A line with file times may precede the header; it has to be acknowledged, or the sender
        // would wait.
        if (line[0] == 'T') {
            writeAll(c.ch, zero);
            continue;
        }
        if (line[0] != 'C') {
            err = NetError::text("unexpected SCP reply " + quoteCut(line));
            return "";
        }
        std::string head = trimSpace(line);
        std::vector<std::string> parts;
        size_t start = 0;
        // Stops after two spaces, so "C0644 120 my page.html" gives C0644, 120 and "my page.html",
        // with the space in the name kept.
        while (parts.size() < 2) {
            size_t sp = head.find(' ', start);
            if (sp == std::string::npos) break;
            parts.push_back(head.substr(start, sp - start));
            start = sp + 1;
        }
        parts.push_back(head.substr(start));
        long long size = -1;
        // Digits alone and fewer than 12 of them mean stoll can neither throw nor overflow. A
        // header that fails these tests leaves size at -1 and is rejected below, before a byte of
        // data is read.
        if (parts.size() == 3 && !parts[1].empty() &&
            parts[1].find_first_not_of("0123456789") == std::string::npos && parts[1].size() < 12)
            size = std::stoll(parts[1]);
        if (size < 0 || size > static_cast<long long>(scpMaxFile)) {
            err = NetError::text("unexpected SCP header " + quoteCut(line));
            return "";
        }
        writeAll(c.ch, zero);
        std::string data;
        if (auto e = rd.exact(static_cast<size_t>(size), data); !e.empty()) {
            err = NetError::text(e);
            return "";
        }
        // The sender closes the data with one status byte. It is read but not judged, since the
        // announced number of bytes has arrived.
        unsigned char end;
        (void)rd.byte(end);
        writeAll(c.ch, zero);
        ssh_channel_send_eof(c.ch);
        return data;
    }
}

// Asks for four values in one command to save round trips, and one by one if that does not give
// exactly four lines. A value that cannot be read is missing from the map, so callers must not
// count on a key being there.
std::map<std::string, std::string> SSHClient::sysInfo() {
    // Matched with gets by index, and with the order of the :put commands below, so the three must
    // change together.
    static const char* keys[] = {"version", "board", "identity", "uptime"};
    static const char* gets[] = {"/system resource get version", "/system resource get board-name",
                                 "/system identity get name", "/system resource get uptime"};
    std::map<std::string, std::string> info;
    NetError err;
    // Without the trimming, the line end after the last value would count as a fifth line.
    std::string out =
        trimSpace(run(":put [/system resource get version]; :put [/system resource get "
                      "board-name]; :put [/system identity get name]; :put [/system "
                      "resource get uptime]",
                      20s, err));
    std::vector<std::string> lines;
    for (size_t start = 0;;) {
        size_t nl = out.find('\n', start);
        lines.push_back(out.substr(start, nl == std::string::npos ? nl : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    if (!err.failed() && lines.size() == 4) {
        for (int i = 0; i < 4; i++) info[keys[i]] = trimSpace(lines[i]);
    } else {
        for (int i = 0; i < 4; i++) {
            std::string v = trimSpace(run(std::string(":put [") + gets[i] + "]", 10s, err));
            // More than one line is not a plain value, so it is left out.
            if (!err.failed() && v.find('\n') == std::string::npos) info[keys[i]] = v;
        }
    }
    // The console reports a failed command as ordinary output, so the answer is searched for error
    // words before it is taken as a model name. A text over 40 bytes or with a line break is
    // dropped too.
    std::string model = run(":put [/system routerboard get model]", 10s, err);
    if (!model.empty()) {
        model = trimSpace(model);
        std::string low = model;
        for (char& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        bool bad = model.find('\n') != std::string::npos || model.size() > 40;
        for (const char* w :
             {"error", "bad command", "no such", "syntax", "expected", "not supported", "unknown"})
            if (low.find(w) != std::string::npos) bad = true;
        if (!bad) info["model"] = model;
    }
    return info;
}

// The failure of the command is not passed on: the caller gets the folders found in whatever
// output came, which may be none. Repeated folders stay in the list.
std::vector<std::string> SSHClient::hotspotDirs() {
    NetError err;
    std::string out = run("/ip hotspot profile print terse", 20s, err);
    // Takes both html-directory and html-directory-override, with a value in quotes or one that
    // runs up to the next space.
    static const RE2 re("html-directory(?:-override)?=(\"[^\"]*\"|[^\\s\"]+)");
    std::vector<std::string> dirs;
    // A view into out that moves forward with each match, so out must stay unchanged during the
    // loop.
    re2::StringPiece in(out);
    std::string v;
    while (RE2::FindAndConsume(&in, re, &v)) {
        // Removes the quotes, so html-directory-override="" adds an empty string to the list.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        dirs.push_back(v);
    }
    return dirs;
}

}  // namespace nelvar
