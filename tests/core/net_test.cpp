#include "core/net.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/net_fixture.h"
#include "core/scratch_dir.h"
#include "core/tasks.h"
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

TEST(Net, AcceptHandsOverTheConnectionAndItsPeer) {
    int port = testing::freePorts(1);
    std::string err, peer;
    auto ln = Listener::open("127.0.0.1", port, err);
    ASSERT_TRUE(ln);
    int c = testing::connectLocal(port);
    ASSERT_GE(c, 0);
    int s = ln->accept(&peer);
    ASSERT_GE(s, 0);
    EXPECT_EQ(peer.rfind("127.0.0.1:", 0), 0u) << peer;
    ASSERT_EQ(::write(c, "hi", 2), 2);
    char buf[4];
    EXPECT_EQ(::read(s, buf, sizeof buf), 2);
    ::close(c);
    ::close(s);
}

class TlsFiles : public ::testing::Test {
  protected:
    std::string read(const std::string& name) { return scratch.read(name); }
    unsigned mode(const std::string& name) { return scratch.mode(name); }
    testing::ScratchDir scratch;
    const fs::path& dir = scratch.path();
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

TEST_F(TlsFiles, ServesTlsTwelveOrNewerWithTheCertificate) {
    auto cfg = tlsConfig(dir, certHostName);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(sslContext(*cfg)), TLS1_2_VERSION);
    int port = testing::freePorts(1);
    std::string err;
    auto ln = Listener::open("127.0.0.1", port, err);
    ASSERT_TRUE(ln);
    auto server = std::async(std::launch::async, [&] {
        int fd = ln->accept();
        SSL* ssl = SSL_new(sslContext(*cfg));
        SSL_set_fd(ssl, fd);
        std::string got = "handshake failed";
        if (SSL_accept(ssl) == 1) {
            char buf[16];
            int n = SSL_read(ssl, buf, sizeof buf);
            got = std::string(buf, n > 0 ? n : 0);
            SSL_write(ssl, "pong", 4);
        }
        SSL_free(ssl);
        ::close(fd);
        return got;
    });
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(cctx);
    int fd = testing::connectLocal(port);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    X509* peer = SSL_get1_peer_certificate(ssl);
    ASSERT_TRUE(peer);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "nelvar.local");
    X509_free(peer);
    SSL_write(ssl, "ping", 4);
    char buf[16];
    int n = SSL_read(ssl, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "pong");
    EXPECT_EQ(server.get(), "ping");
    SSL_free(ssl);
    SSL_CTX_free(cctx);
    ::close(fd);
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

    // Keys that are there are read by the first task that asks, not by a task of their own;
    // a key that is missing is made at once.
    Tasks tasks;
    int spawned = 0;
    auto spawn = [&](std::function<void()> fn) {
        ++spawned;
        return tasks.spawn(fn);
    };
    auto again = sshHostKeysLater(dir, spawn).get();
    EXPECT_EQ(spawned, 0);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].pem, keys[0].pem);
    EXPECT_EQ(again[1].pem, keys[1].pem);
    EXPECT_FALSE(std::filesystem::exists(dir / "ssh_host_rsa.pem.tmp"));

    std::ofstream(dir / "ssh_host_rsa.pem") << "garbage";
    // An RSA key where the Ed25519 key belongs is no Ed25519 key.
    std::ofstream(dir / "ssh_host_ed25519.pem") << keys[1].pem;
    auto fresh = sshHostKeys(dir);
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_NE(fresh[0].pem, keys[0].pem);
    EXPECT_NE(fresh[1].pem, keys[1].pem);
    EXPECT_EQ(read("ssh_host_rsa.pem"), fresh[1].pem);

    std::filesystem::remove(dir / "ssh_host_ed25519.pem");
    auto remade = sshHostKeysLater(dir, spawn);
    EXPECT_EQ(spawned, 1);
    ASSERT_EQ(remade.get().size(), 2u);
    EXPECT_EQ(remade.get()[1].pem, fresh[1].pem);
    EXPECT_EQ(read("ssh_host_ed25519.pem"), remade.get()[0].pem);
}

}  // namespace
}  // namespace nelvar
