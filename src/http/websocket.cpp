#include "http/websocket.h"

#include <openssl/evp.h>

#include <chrono>

#include "core/stream.h"
#include "core/textenc.h"
#include "core/values.h"
#include "http/http.h"

namespace nelvar {

namespace {

using namespace std::chrono_literals;

constexpr auto writeLimit = 10s;
constexpr size_t readPiece = 64 * 1024;

}  // namespace

std::string wsAcceptKey(std::string_view clientKey) {
    std::string text(clientKey);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) != 1) return "";
    return base64Encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string wsFrame(uint8_t opcode, std::string_view payload) {
    std::string f;
    f.reserve(payload.size() + 10);
    f += static_cast<char>(0x80 | (opcode & 0x0F));
    const uint64_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(n);
    } else if (n < 65536) {
        f += static_cast<char>(126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
    }
    f.append(payload);
    return f;
}

std::string wsSafeText(std::string_view bytes) {
    if (validUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    bool inBad = false;
    while (!bytes.empty()) {
        size_t n = utf8SeqLen(bytes);
        if (n == 0) {
            if (!inBad) out += '?';
            inBad = true;
            bytes.remove_prefix(1);
            continue;
        }
        inBad = false;
        out.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    return out;
}

wsConn::wsConn(std::shared_ptr<SockStream> s, std::string buffered)
    : s_(std::move(s)), buf_(std::move(buffered)) {}

bool wsConn::readFull(size_t n, std::string& out, std::string& err) {
    out.clear();
    while (buf_.size() - off_ < n) {
        // Whatever is left of the buffer moves to its front before more is read behind it.
        if (off_ > 0) {
            buf_.erase(0, off_);
            off_ = 0;
        }
        size_t want = std::max(n - buf_.size(), readPiece);
        size_t had = buf_.size();
        buf_.resize(had + want);
        long k;
        for (;;) {
            Deadline dl = noDeadline;
            if (idle_.count() > 0) {
                using Clock = std::chrono::steady_clock;
                dl = Deadline(Clock::duration(lastUse_.load())) + idle_;
            }
            k = s_->read(buf_.data() + had, want, dl, err);
            if (k >= 0 || err != "i/o timeout" || idle_.count() <= 0) break;
            // Output written meanwhile counts as use: a command still printing keeps it.
            if (std::chrono::steady_clock::now() >=
                Deadline(std::chrono::steady_clock::duration(lastUse_.load())) + idle_) {
                err = "idle";
                break;
            }
        }
        buf_.resize(had + (k > 0 ? static_cast<size_t>(k) : 0));
        if (k < 0) return false;
        used();
        if (k == 0) {
            err = "EOF";
            return false;
        }
    }
    out.assign(buf_, off_, n);
    off_ += n;
    if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
    }
    return true;
}

bool wsConn::read(uint8_t& opcode, std::string& message, std::string& err) {
    message.clear();
    uint8_t msgOp = 0;
    std::string head, ext, key, payload;
    // A client that breaks the protocol's rules hears why (1002) and loses the connection.
    auto broken = [&](const char* why) {
        write(wsClose, std::string("\x03\xea", 2));
        err = std::string("protocol error: ") + why;
        return false;
    };
    for (;;) {
        if (!readFull(2, head, err)) return false;
        const auto b0 = static_cast<uint8_t>(head[0]), b1 = static_cast<uint8_t>(head[1]);
        const bool fin = b0 & 0x80, masked = b1 & 0x80;
        const uint8_t op = b0 & 0x0F;
        uint64_t len = b1 & 0x7F;
        // Control frames fit their length in the first length byte; a ping that could carry a
        // mebibyte would be answered with as much.
        if ((op & 0x08) && len > 125) return broken("control frame over 125 bytes");
        if ((op & 0x08) && !fin) return broken("fragmented control frame");
        if (!masked) return broken("unmasked client frame");
        // No extension was agreed, so no reserved bit may be set; nor may an opcode that means
        // nothing yet be used.
        if (b0 & 0x70) return broken("reserved bit set");
        if (op != wsContinuation && op != wsText && op != wsBinary && op != wsClose &&
            op != wsPing && op != wsPong)
            return broken("unknown opcode");
        // A message is begun by a text or binary frame and only continued by continuations.
        if (op == wsContinuation && msgOp == 0) return broken("continuation of no message");
        if ((op == wsText || op == wsBinary) && msgOp != 0)
            return broken("new message inside a fragmented one");
        if (len == 126 || len == 127) {
            if (!readFull(len == 126 ? 2 : 8, ext, err)) return false;
            len = 0;
            for (char c : ext) len = len << 8 | static_cast<uint8_t>(c);
        }
        if (!readFull(4, key, err)) return false;
        if (len > wsMaxMessage) {
            err = "frame too large";
            return false;
        }
        if (!readFull(static_cast<size_t>(len), payload, err)) return false;
        for (size_t i = 0; i < payload.size(); i++) payload[i] ^= key[i % 4];

        switch (op) {
            case wsClose:
                // A close carries nothing, or a status code of two bytes and its reason.
                if (payload.size() == 1) return broken("close payload of one byte");
                if (payload.size() >= 2) {
                    const unsigned code = static_cast<uint8_t>(payload[0]) << 8 |
                                          static_cast<uint8_t>(payload[1]);
                    // Codes below 1000, and those never to be sent in a frame, are no status.
                    if (code < 1000 || code == 1004 || code == 1005 || code == 1006 ||
                        code == 1015 || (code >= 1016 && code < 3000) || code >= 5000)
                        return broken("close code that is not a status");
                }
                // The answer to ours needs none.
                if (!closed_.load()) write(wsClose, "");
                opcode = wsClose;
                err = "EOF";
                return false;
            case wsPing:
                write(wsPong, payload);
                continue;
            case wsPong:
                continue;
            default:
                break;
        }
        if (op != wsContinuation) msgOp = op;
        // Nothing the peer sends after our close frame is taken any more.
        if (closed_.load()) {
            if (fin) msgOp = 0;
            continue;
        }
        // Pieces are bounded one by one, and so is what they make together.
        if (message.size() + payload.size() > wsMaxMessage) {
            err = "frame too large";
            return false;
        }
        message += payload;
        if (fin) {
            opcode = msgOp;
            return true;
        }
    }
}

std::string wsConn::write(uint8_t opcode, std::string_view payload) {
    const std::string frame = wsFrame(opcode, payload);
    std::lock_guard<std::mutex> l(wmu_);
    if (closed_.load()) return "connection closed";
    std::string err = s_->writeAll(frame, after(writeLimit));
    if (!err.empty()) s_->shutdown();
    used();
    return err;
}

void wsConn::shutdown() { s_->shutdown(); }

void wsConn::close(std::string_view lastText) {
    std::string frames;
    if (!lastText.empty()) frames = wsFrame(wsText, wsSafeText(lastText));
    frames += wsFrame(wsClose, std::string("\x03\xe8", 2));  // 1000: a normal closure
    std::lock_guard<std::mutex> l(wmu_);
    if (closed_.exchange(true)) return;
    if (!s_->writeAll(frames, after(writeLimit)).empty()) {
        s_->shutdown();
        return;
    }
    used();
    s_->shutdownWrite();
}

std::function<bool(std::string_view)> wsWriter(std::shared_ptr<wsConn> c) {
    return [c = std::move(c)](std::string_view bytes) {
        return c->write(wsText, wsSafeText(bytes)).empty();
    };
}

std::shared_ptr<wsConn> wsUpgrade(Request& req, Response& w, std::string& err) {
    if (!equalFoldASCII(req.header("Upgrade"), "websocket")) {
        err = "not a websocket request";
        return nullptr;
    }
    std::string buffered;
    std::shared_ptr<SockStream> s = req.hijack(buffered);
    if (!s) {
        err = "hijack unsupported";
        return nullptr;
    }
    w.hijacked = true;
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: " +
        wsAcceptKey(req.header("Sec-WebSocket-Key")) + "\r\n\r\n";
    if (err = s->writeAll(answer, after(writeLimit)); !err.empty()) {
        s->shutdown();
        return nullptr;
    }
    return std::make_shared<wsConn>(std::move(s), std::move(buffered));
}

}  // namespace nelvar
