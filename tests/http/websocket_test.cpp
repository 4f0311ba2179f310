// The WebSocket layer on the wire: the handshake, frames as this side writes them, and frames
// as clients send them (masks, length forms, fragments with control frames between, bounds).
#include "http/websocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "core/stream.h"
#include "http/http.h"
#include "http/ws_client.h"

namespace nelvar {
namespace {

using testing::clientFrame;
using testing::FrameReader;

TEST(WebSocket, AcceptKeyOfTheProtocolsExample) {
    EXPECT_EQ(wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, FramesWrittenWholeInTheShortestForm) {
    struct Case {
        size_t size;
        std::string head;
    } cases[] = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {200, std::string("\x81\x7e\x00\xc8", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
        {70000, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
    };
    for (const Case& c : cases) {
        std::string f = wsFrame(wsText, std::string(c.size, 'x'));
        EXPECT_EQ(f.substr(0, c.head.size()), c.head) << c.size;
        EXPECT_EQ(f.size(), c.head.size() + c.size) << c.size;
    }
    EXPECT_EQ(wsFrame(wsPong, "p"), "\x8a\x01p");
}

TEST(WebSocket, InvalidTextBecomesOneMarkPerRun) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain \xc3\xa9 text", "plain \xc3\xa9 text"},
        {"a\xff"
         "b",
         "a?b"},
        {"a\xff\xfe\x80"
         "b",
         "a?b"},
        {"\xc0\xaf", "?"},                     // an overlong form
        {"\xe2\x82", "?"},                     // cut short at the end
        {"\xed\xa0\x80", "?"},                 // a surrogate
        {"x\xff\xc3\xa9\xff", "x?\xc3\xa9?"},  // runs on both sides of a valid character
    };
    for (const Case& c : cases) EXPECT_EQ(wsSafeText(c.in), c.out) << c.in;
}

// A server connection on one end of a socket pair, the client's raw bytes on the other.
class WSPair : public ::testing::Test {
  protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        server = std::make_shared<SockStream>(sv[0]);
        client = sv[1];
    }
    void TearDown() override {
        server->shutdown();  // a writer still blocked on a full socket fails at once
        if (writer.joinable()) writer.join();
        ::close(client);
    }
    // Sends bytes from a task of its own, so that frames larger than the socket's buffer can
    // go out while the server reads.
    void send(std::string bytes) {
        if (writer.joinable()) writer.join();
        writer = std::thread([this, b = std::move(bytes)] {
            size_t off = 0;
            while (off < b.size()) {
                ssize_t k = ::send(client, b.data() + off, b.size() - off, MSG_NOSIGNAL);
                if (k <= 0) return;
                off += static_cast<size_t>(k);
            }
        });
    }
    std::shared_ptr<SockStream> server;
    int client = -1;
    std::thread writer;
};

TEST_F(WSPair, MasksAndLengthForms) {
    // Bytes the HTTP server read past the handshake come first.
    wsConn c(server, clientFrame(wsText, "ab"));
    send(clientFrame(wsText, "hi") + clientFrame(wsBinary, "mask") +
         clientFrame(wsText, "short", true, true, 126) +
         clientFrame(wsText, "long", true, true, 127) +
         clientFrame(wsText, std::string(70000, 'z')));
    struct Want {
        uint8_t op;
        std::string msg;
    } wants[] = {{wsText, "ab"},    {wsText, "hi"},   {wsBinary, "mask"},
                 {wsText, "short"}, {wsText, "long"}, {wsText, std::string(70000, 'z')}};
    for (const Want& w : wants) {
        uint8_t op = 0;
        std::string msg, err;
        ASSERT_TRUE(c.read(op, msg, err)) << err;
        EXPECT_EQ(op, w.op);
        EXPECT_EQ(msg, w.msg);
    }
}

TEST_F(WSPair, FragmentsWithControlFramesBetween) {
    wsConn c(server, "");
    send(clientFrame(wsText, "/sys", true, false) + clientFrame(wsPing, "p1") +
         clientFrame(wsContinuation, "tem pr", true, false) + clientFrame(wsPong, "ignored") +
         clientFrame(wsContinuation, "int\r", true, true) + clientFrame(wsClose, "\x03\xe8"));
    uint8_t op = 0;
    std::string msg, err;
    ASSERT_TRUE(c.read(op, msg, err)) << err;
    EXPECT_EQ(op, wsText);
    EXPECT_EQ(msg, "/system print\r");

    // A close ends reading and is answered with an empty close.
    EXPECT_FALSE(c.read(op, msg, err));
    EXPECT_EQ(op, wsClose);
    FrameReader rd(client);
    FrameReader::Frame f;
    ASSERT_TRUE(rd.next(f));
    EXPECT_EQ(f.first, 0x8a);  // the pong, with the ping's payload
    EXPECT_EQ(f.payload, "p1");
    ASSERT_TRUE(rd.next(f));
    EXPECT_EQ(f.first, 0x88);
    EXPECT_EQ(f.payload, "");
}

// Frames that break the protocol's rules end the connection with a close of status 1002,
// before their payload is read; what the rules allow around them still works.
TEST_F(WSPair, ProtocolSlipsCloseWith1002) {
    struct Case {
        const char* name;
        std::string frame;
        bool refused;
    };
    const Case cases[] = {
        {"unmasked text", clientFrame(wsText, "hi", false), true},
        {"unmasked close", clientFrame(wsClose, "", false), true},
        {"ping of 126 bytes", clientFrame(wsPing, std::string(126, 'p')), true},
        {"ping of 1 MiB", clientFrame(wsPing, std::string(wsMaxMessage, 'p')), true},
        {"pong of 126 bytes", clientFrame(wsPong, std::string(126, 'p')), true},
        {"close of 126 bytes", clientFrame(wsClose, "\x03\xe8" + std::string(124, 'r')), true},
        {"close of one byte", clientFrame(wsClose, "\x03"), true},
        {"ping of 125 bytes", clientFrame(wsPing, std::string(125, 'p')), false},
        {"close of two bytes", clientFrame(wsClose, "\x03\xe8"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        wsConn conn(std::make_shared<SockStream>(sv[0]), "");
        std::thread peer([&] {
            ::send(sv[1], c.frame.data(), c.frame.size(), MSG_NOSIGNAL);
            std::string end = clientFrame(wsText, "after");
            ::send(sv[1], end.data(), end.size(), MSG_NOSIGNAL);
        });
        uint8_t op = 0;
        std::string msg, err;
        bool got = conn.read(op, msg, err);
        FrameReader rd(sv[1]);
        FrameReader::Frame f;
        if (c.refused) {
            EXPECT_FALSE(got);
            EXPECT_EQ(err.rfind("protocol error: ", 0), 0u) << err;
            ASSERT_TRUE(rd.next(f));
            EXPECT_EQ(f.first, 0x88);
            EXPECT_EQ(f.payload, std::string("\x03\xea", 2));
        } else if (c.frame[0] == '\x89') {
            EXPECT_TRUE(got) << err;
            EXPECT_EQ(msg, "after");
            ASSERT_TRUE(rd.next(f));
            EXPECT_EQ(f.payload, std::string(125, 'p')) << "the pong";
        } else {
            EXPECT_FALSE(got);
            EXPECT_EQ(err, "EOF");
            ASSERT_TRUE(rd.next(f));
            EXPECT_EQ(f.payload, "");
        }
        ::shutdown(sv[0], SHUT_RDWR);
        peer.join();
        ::close(sv[1]);
    }
}

TEST_F(WSPair, AMebibyteAtMost) {
    wsConn c(server, "");
    send(clientFrame(wsText, std::string(wsMaxMessage, 'a')));
    uint8_t op = 0;
    std::string msg, err;
    ASSERT_TRUE(c.read(op, msg, err)) << err;
    EXPECT_EQ(msg.size(), wsMaxMessage);

    // One byte more fails on its header, before anything of the payload is waited for.
    std::string big = clientFrame(wsText, std::string(wsMaxMessage + 1, 'a'));
    send(big.substr(0, 14));
    EXPECT_FALSE(c.read(op, msg, err));
    EXPECT_EQ(err, "frame too large");
}

TEST_F(WSPair, AMessageOfFragmentsIsBoundedAsAWhole) {
    wsConn c(server, "");
    const std::string half(wsMaxMessage / 2, 'h');
    send(clientFrame(wsText, half, true, false) + clientFrame(wsContinuation, half, true, false) +
         clientFrame(wsContinuation, "x", true, true));
    uint8_t op = 0;
    std::string msg, err;
    EXPECT_FALSE(c.read(op, msg, err));
    EXPECT_EQ(err, "frame too large");
}

TEST_F(WSPair, Handshake) {
    auto stream = server;
    Request req;
    req.method = "GET";
    req.headers = {{"upgrade", "WebSocket"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    std::string err;
    Response w;
    EXPECT_EQ(wsUpgrade(req, w, err), nullptr);  // nothing can take the connection over
    EXPECT_EQ(err, "hijack unsupported");

    req.hijacker = [stream](std::string& buffered) {
        buffered = clientFrame(wsText, "early");
        return stream;
    };
    std::shared_ptr<wsConn> c = wsUpgrade(req, w, err);
    ASSERT_NE(c, nullptr) << err;
    EXPECT_TRUE(w.hijacked);
    char b[512];
    ssize_t n = ::read(client, b, sizeof b);
    EXPECT_EQ(std::string(b, n > 0 ? static_cast<size_t>(n) : 0),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
              "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    uint8_t op = 0;
    std::string msg;
    ASSERT_TRUE(c->read(op, msg, err));
    EXPECT_EQ(msg, "early");

    Request plain;
    plain.headers = {{"Upgrade", "h2c"}};
    EXPECT_EQ(wsUpgrade(plain, w, err), nullptr);
    EXPECT_EQ(err, "not a websocket request");
}

}  // namespace
}  // namespace nelvar
