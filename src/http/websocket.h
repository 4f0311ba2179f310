// The server side of WebSocket connections (base framing only: no extensions, no subprotocol,
// no compression), on a connection taken over from the HTTP server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace nelvar {

class SockStream;
struct Request;
struct Response;

// The opcodes this side reads and writes.
enum wsOp : uint8_t {
    wsContinuation = 0,
    wsText = 1,
    wsBinary = 2,
    wsClose = 8,
    wsPing = 9,
    wsPong = 10,
};

// The most one frame, and one message put together from fragments, may hold.
constexpr size_t wsMaxMessage = 1u << 20;

// The handshake's answer to a client key: base64 of SHA-1 over the key and the protocol's GUID.
std::string wsAcceptKey(std::string_view clientKey);

// A frame as this server writes it: FIN set, never masked, the shortest length form.
std::string wsFrame(uint8_t opcode, std::string_view payload);

// The text with each run of bytes that is not valid UTF-8 replaced by one "?", so that a text
// frame never carries what a browser must refuse.
std::string wsSafeText(std::string_view bytes);

class wsConn {
  public:
    // The connection and the bytes its HTTP server had already read past the request.
    wsConn(std::shared_ptr<SockStream> s, std::string buffered);

    // The next whole data message (text, binary or an unknown opcode) with its opcode, put
    // together from its fragments; pings are answered and pongs dropped on the way. A close
    // frame is answered with a close frame and ends with opcode wsClose and err "EOF". On
    // failure returns false with err set ("frame too large" for a frame or message over
    // wsMaxMessage; "protocol error: ..." for an unmasked frame, a control frame over 125
    // bytes or a close payload of one byte, after a close frame with status 1002; the
    // connection's error otherwise).
    bool read(uint8_t& opcode, std::string& message, std::string& err);

    // One whole frame under the write lock, within 10 s; "" on success. A frame that could
    // not be written whole leaves the stream unreadable for the peer, so the connection is
    // shut down after any failed write.
    std::string write(uint8_t opcode, std::string_view payload);

    // Ends both directions from any thread; a blocked read fails at once.
    void shutdown();
    // Closes from this side, from any thread: the last text (when not empty) and a close
    // frame with status 1000, after which nothing more is written and the sending side is
    // shut, so that the peer sees the connection closed, not lost. Reads then drop data
    // messages and end at the peer's close frame or the end of the stream. Once only.
    void close(std::string_view lastText);

    // From now on a read fails with err "idle" once nothing has been read or written for d.
    void setIdle(std::chrono::steady_clock::duration d) { idle_ = d; }

  private:
    void used() { lastUse_ = std::chrono::steady_clock::now().time_since_epoch().count(); }
    // Exactly n bytes into out, from what is buffered first; false with err set.
    bool readFull(size_t n, std::string& out, std::string& err);

    std::shared_ptr<SockStream> s_;
    std::string buf_;                             // read from the connection but not yet taken
    size_t off_ = 0;                              // where the untaken part of buf_ starts
    std::mutex wmu_;                              // one frame at a time
    std::atomic<bool> closed_{false};             // our close frame is out; set under wmu_
    std::chrono::steady_clock::duration idle_{};  // none: reads wait for ever
    std::atomic<std::chrono::steady_clock::rep> lastUse_{
        std::chrono::steady_clock::now().time_since_epoch().count()};
};

// A console writer over a connection: each write goes out as one text frame with invalid
// UTF-8 replaced; false when it failed (the connection is then shut down, and the reading
// side notices it go).
std::function<bool(std::string_view)> wsWriter(std::shared_ptr<wsConn> c);

// Takes the request's connection over and answers the handshake on it: the connection, or
// null with err set ("not a websocket request", "hijack unsupported" or the write's error).
// Nothing is written to the response once the connection was taken.
std::shared_ptr<wsConn> wsUpgrade(Request& req, Response& w, std::string& err);

}  // namespace nelvar
