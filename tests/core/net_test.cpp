#include "core/net.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/net_fixture.h"
#include "core/tls.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Net, HostPortBracketsIPv6) {
    EXPECT_EQ(hostPort("0.0.0.0", 80), "0.0.0.0:80");
    EXPECT_EQ(hostPort("::1", 8728), "[::1]:8728");
}

TEST(Net, CloseFromAnotherTaskWakesAcceptAndFreesThePort) {
    int port = testing::freePorts(1);
    std::string err;
    auto ln = Listener::open("127.0.0.1", port, err);
    ASSERT_TRUE(ln) << err;
    auto waiting = std::async(std::launch::async, [&] { return ln->accept(); });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    ln->close();
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), -1);
    ln->close();
    EXPECT_TRUE(Listener::open("127.0.0.1", port, err)) << err;
}

TEST(Net, BusyPortAndBadPortGiveTheErrorText) {
    int port = testing::freePorts(1);
    std::string err;
    auto first = Listener::open("127.0.0.1", port, err);
    ASSERT_TRUE(first);
    EXPECT_FALSE(Listener::open("127.0.0.1", port, err));
    EXPECT_EQ(err,
              "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
    EXPECT_FALSE(Listener::open("127.0.0.1", 70000, err));
    EXPECT_EQ(err, "listen tcp 127.0.0.1:70000: invalid port");
}

TEST(Net, PlainStreamRoundTripTimeoutAndShutdown) {
    int port = testing::freePorts(1);
    std::string err, peer;
    auto ln = Listener::open("127.0.0.1", port, err);
    ASSERT_TRUE(ln);
    int c = dialTCP("127.0.0.1", port, 2s, err);
    ASSERT_GE(c, 0) << err;
    auto client = plainStream(c);
    auto server = plainStream(ln->accept(&peer));
    EXPECT_EQ(peer, "127.0.0.1");

    ASSERT_TRUE(client->write("hello"));
    char buf[16];
    ASSERT_EQ(server->read(buf, sizeof buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");

    server->setTimeouts(100ms, 0ms);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(server->read(buf, sizeof buf), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

    server->setTimeouts(0ms, 0ms);
    auto reading = std::async(std::launch::async, [&] { return server->read(buf, sizeof buf); });
    std::this_thread::sleep_for(50ms);
    server->shutdown();
    ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reading.get(), 0u);
}

TEST(Net, DialRefusedPort) {
    int port = testing::freePorts(1);
    std::string err;
    EXPECT_LT(dialTCP("127.0.0.1", port, 1s, err), 0);
    EXPECT_NE(err.find("connection refused"), std::string::npos) << err;
}

class TlsFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("nelvar-tls-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string read(const std::string& name) {
        std::ifstream f(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    unsigned mode(const std::string& name) {
        struct stat st {};
        ::stat((dir / name).c_str(), &st);
        return st.st_mode & 0777;
    }
    fs::path dir;
};

TEST_F(TlsFiles, CertificateMadeOnceKeptAndRemadeWithoutItsKey) {
    ASSERT_TRUE(tlsConfig(dir, certHostName));
    std::string cert = read("nelvar-cert.pem"), key = read("nelvar-key.pem");
    EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_EQ(key.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(mode("nelvar-key.pem"), 0600u);
    EXPECT_EQ(mode("nelvar-cert.pem"), 0644u);

    ASSERT_TRUE(tlsConfig(dir, certHostName));
    EXPECT_EQ(read("nelvar-cert.pem"), cert);

    fs::remove(dir / "nelvar-key.pem");
    ASSERT_TRUE(tlsConfig(dir, certHostName));
    EXPECT_NE(read("nelvar-cert.pem"), cert);
    EXPECT_NE(read("nelvar-key.pem"), key);
}

TEST_F(TlsFiles, StreamsTalkOverTheCertificate) {
    auto cfg = tlsConfig(dir, certHostName);
    ASSERT_TRUE(cfg);
    int port = testing::freePorts(1);
    std::string err;
    auto ln = Listener::open("127.0.0.1", port, err);
    ASSERT_TRUE(ln);
    auto serverSide = std::async(std::launch::async, [&] {
        std::string e;
        auto s = tlsServerStream(*cfg, ln->accept(), 5s, e);
        if (!s) return "server: " + e;
        char buf[64];
        size_t n = s->read(buf, sizeof buf);
        s->write("re:" + std::string(buf, n));
        s->read(buf, sizeof buf);  // until the client ends
        return std::string("ok");
    });
    auto client = tlsClientStream(dialTCP("127.0.0.1", port, 2s, err), 5s, err);
    ASSERT_TRUE(client) << err;
    ASSERT_TRUE(client->write("ping"));
    char buf[64];
    size_t n = client->read(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "re:ping");
    client.reset();
    EXPECT_EQ(serverSide.get(), "ok");
}

TEST_F(TlsFiles, HandshakeWithPlainBytesFailsWithinItsLimit) {
    auto cfg = tlsConfig(dir, certHostName);
    int port = testing::freePorts(1);
    std::string err;
    auto ln = Listener::open("127.0.0.1", port, err);
    int c = dialTCP("127.0.0.1", port, 2s, err);
    auto client = plainStream(c);
    auto silent = tlsServerStream(*cfg, ln->accept(), 200ms, err);
    EXPECT_FALSE(silent);
    EXPECT_NE(err.find("tls handshake"), std::string::npos);
}

TEST_F(TlsFiles, HostKeysMadeKeptAndReplacedWhenBroken) {
    auto keys = sshHostKeys(dir);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].type, "ssh-ed25519");
    EXPECT_EQ(keys[1].type, "ssh-rsa");
    EXPECT_EQ(read("ssh_host_ed25519.pem").rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(read("ssh_host_rsa.pem").rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(mode("ssh_host_ed25519.pem"), 0600u);
    EXPECT_EQ(mode("ssh_host_rsa.pem"), 0600u);

    auto again = sshHostKeys(dir);
    EXPECT_EQ(again[0].pem, keys[0].pem);
    EXPECT_EQ(again[1].pem, keys[1].pem);

    std::ofstream(dir / "ssh_host_rsa.pem") << "garbage";
    // An RSA key where the Ed25519 key belongs is no Ed25519 key.
    std::ofstream(dir / "ssh_host_ed25519.pem") << keys[1].pem;
    auto fresh = sshHostKeys(dir);
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_NE(fresh[0].pem, keys[0].pem);
    EXPECT_NE(fresh[1].pem, keys[1].pem);
    EXPECT_EQ(read("ssh_host_rsa.pem"), fresh[1].pem);
}

}  // namespace
}  // namespace nelvar
