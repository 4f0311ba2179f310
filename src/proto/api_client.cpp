/*
 * Runs commands on a router over the RouterOS API: it dials, logs in, sends a command as one
 * sentence of words and gathers the reply sentences up to the closing one. The login goes through
 * talk, the same exchange that commands use, once connectLocked has set up the stream and its
 * reader. Exec and ExecOnce differ in what follows a broken exchange: one reconnects and repeats,
 * the other closes and reports. Connecting, commands and Close hold mu_ throughout, so callers on
 * several threads take turns; the private methods leave locking to their caller.
 */
#include "proto/api_client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <chrono>

#include "core/platform.h"
#include "core/stream.h"
#include "core/textenc.h"
#include "proto/api_wire.h"
#include "proto/known_routers.h"

namespace nelvar {

namespace {

using namespace std::chrono_literals;

constexpr auto dialLimit = 6s;
constexpr auto exchangeLimit = 15s;
// Exec compares against this very text to recognise an oversized reply, so talk must report it
// unchanged.
const std::string tooLarge = fmt::format("reply too large: more than {} rows or {} MiB",
                                         apiClientMaxRows, apiClientMaxBytes >> 20);

// Routers serve self-signed certificates, so no authority can vouch for them: the first
// certificate an address shows is pinned instead (known-routers).
SSL_CTX* clientCtx() {
    // Built once on first use and shared by all clients. If that fails it stays null, and
    // connectLocked reports it for each TLS connection.
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (c) SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    return ctx;
}

// Turns two digits into one byte, so "0aff" gives the bytes 10 and 255. An odd length or a
// character that is no hex digit fails, and out may then hold a part.
bool unhex(const std::string& text, std::string& out) {
    if (text.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

}  // namespace

APIClient::APIClient(std::string addr, std::string user, std::string pass, bool tls)
    : addr_(std::move(addr)), user_(std::move(user)), pass_(std::move(pass)), tls_(tls) {}

APIClient::~APIClient() { closeLocked(); }

void APIClient::closeLocked() {
    // The reader pulls its bytes through c_, so it goes before the stream does.
    rd_.reset();
    c_.reset();
}

void APIClient::Close() {
    std::lock_guard<std::mutex> l(mu_);
    closeLocked();
}

APIResult APIClient::connect() {
    std::lock_guard<std::mutex> l(mu_);
    return connectLocked();
}

APIResult APIClient::connectLocked() {
    closeLocked();
    APIResult res;
    // One deadline covers both the dial and the TLS handshake.
    Deadline dl = after(dialLimit);
    int fd = dialTCP(addr_, dl, res.error);
    if (fd < 0) return res;
    // The stream stays local until TLS and the certificate check have passed; an early return
    // drops it and leaves the client unconnected.
    auto s = std::make_unique<SockStream>(fd);
    if (tls_) {
        SSL_CTX* ctx = clientCtx();
        if (!ctx) {
            res.error = "tls: no context";
            return res;
        }
        if (auto err = s->connectTLS(ctx, dl); !err.empty()) {
            res.error = "tls: " + err;
            return res;
        }
        // This has to come before the login, which sends the password: a certificate that is
        // turned down ends the attempt with nothing disclosed.
        if (auto changed = trustTLSCert(addr_, s->peerCertSHA256()); !changed.empty()) {
            res.error = changed;
            return res;
        }
    }
    res.error.clear();
    c_ = std::move(s);
    // The callback reads dl_ at each call, so one reader serves successive exchanges, each with
    // its own deadline.
    rd_ = std::make_unique<WireReader>(
        [this](char* buf, size_t n, std::string& err) { return c_->read(buf, n, dl_, err); }, 4096);

    res = talk({"/login", "=name=" + user_, "=password=" + pass_}, exchangeLimit);
    // 32 hex digits are a 16-byte challenge, to be answered by a second login.
    if (res.ok() && res.ret.size() == 32) {
        // An older router answers with a challenge instead of checking the password.
        std::string chal;
        if (!unhex(res.ret, chal)) {
            res = {};
            res.error = "bad login challenge";
        } else {
            res = talk({"/login", "=name=" + user_, "=response=" + challengeResponse(pass_, chal)},
                       exchangeLimit);
        }
    }
    if (!res.ok()) {
        closeLocked();
        return res;
    }
    return {};
}

APIResult APIClient::talk(const std::vector<std::string>& words,
                          std::chrono::steady_clock::duration limit) {
    APIResult res;
    if (!c_) {
        res.error = "not connected";
        return res;
    }
    dl_ = after(limit);
    if (auto err = c_->writeAll(encodeSentence(words), dl_); !err.empty()) {
        res.error = err;
        return res;
    }
    std::optional<std::string> trapMsg;
    std::vector<std::string> reply;
    size_t kept = 0;
    for (;;) {
        if (auto err = readSentence(*rd_, reply); !err.empty()) {
            // Worded as the callers sort a cut stream.
            res.error = err == "connection closed" ? "EOF" : err;
            return res;
        }
        if (reply.empty()) continue;
        Item props;
        for (size_t i = 1; i < reply.size(); ++i) {
            const std::string& w = reply[i];
            if (w.empty() || w[0] != '=') continue;
            // Searching from the second character splits at the first "=" after the name, so
            // "=comment=a=b" gives the value "a=b".
            size_t eq = w.find('=', 1);
            if (eq == std::string::npos) continue;
            props[w.substr(1, eq - 1)] = w.substr(eq + 1);
        }
        const std::string& kind = reply[0];
        if (kind == "!re") {
            for (const std::string& w : reply) kept += w.size() + apiWordCharge;
            // Tested before the row is stored: row 100001 ends the exchange.
            if (res.rows.size() >= apiClientMaxRows || kept > apiClientMaxBytes) {
                // The rest of the reply is never read: the connection cannot serve again.
                std::vector<Item>().swap(res.rows);
                closeLocked();
                giveBackFreedMemory();
                res.error = tooLarge;
                return res;
            }
            res.rows.push_back(std::move(props));
        } else if (kind == "!trap") {
            // A refusal is only noted here: reading on to "!done" leaves the stream at the start
            // of the next reply. Being optional, it counts even with an empty message.
            trapMsg = props.get("message");
        } else if (kind == "!done") {
            if (trapMsg)
                res.trap = Trap{*trapMsg, 0};
            else
                res.ret = props.get("ret");
            return res;
        } else if (kind == "!fatal") {
            for (size_t i = 1; i < reply.size(); ++i) {
                if (i > 1) res.error += ' ';
                res.error += reply[i];
            }
            if (res.error.empty()) res.error = "fatal";
            return res;
        }
    }
}

APIResult APIClient::Exec(const std::string& path, const Args* attrs,
                          const std::vector<std::string>& extra) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> words{path};
    if (attrs)
        for (const auto& [k, v] : *attrs) words.push_back("=" + k + "=" + v);
    words.insert(words.end(), extra.begin(), extra.end());
    APIResult res = talk(words, exchangeLimit);
    // A reply over the bound would only come again.
    if (res.ok() || res.trap || res.error == tooLarge) return res;
    if (APIResult c = connectLocked(); !c.ok()) return c;
    return talk(words, exchangeLimit);
}

// Never connects by itself: on a closed client it fails without sending anything.
APIResult APIClient::ExecOnce(const std::string& path, const Args* attrs,
                              std::chrono::steady_clock::duration limit) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> words{path};
    if (attrs)
        for (const auto& [k, v] : *attrs) words.push_back("=" + k + "=" + v);
    APIResult res = talk(words, limit);
    // Whatever was left of the exchange must not be read as the answer to the next command.
    if (!res.ok() && !res.trap) closeLocked();
    return res;
}

std::unique_ptr<APIClient> dialAPI(const std::string& addr, const std::string& user,
                                   const std::string& pass, bool tls, APIResult* failure) {
    auto c = std::make_unique<APIClient>(addr, user, pass, tls);
    APIResult res = c->connect();
    if (!res.ok()) {
        if (failure) *failure = std::move(res);
        return nullptr;
    }
    return c;
}

}  // namespace nelvar
