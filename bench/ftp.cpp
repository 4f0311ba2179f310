// Times FTP downloads: a 32 MiB file fetched from our server by our client, passive mode on
// loopback, next to a plain loopback TCP copy of the same bytes in the same run. The ratio
// is the figure that matters.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/init.h"
#include "core/net.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/stream.h"
#include "loopback.h"
#include "proto/ftp_client.h"
#include "proto/ftp_server.h"

using namespace nelvar;
using namespace std::chrono_literals;

namespace {

constexpr size_t fileSize = 32u << 20;
constexpr int rounds = 7;

// For 32 MiB in 16 ms: 32 / 0.016 = 2000 MiB/s.
double mibPerSec(double ms) { return (fileSize / 1048576.0) / (ms / 1000.0); }

// Milliseconds of one plain copy: a server writes the bytes, the client reads to the end.
double plainCopy(Listener& ln, int port, const std::string& bytes) {
    std::thread srv([&] {
        int fd = ln.accept();
        SockStream s(fd);
        s.writeAll(bytes, after(60s));
    });
    auto t0 = std::chrono::steady_clock::now();
    std::string err;
    SockStream c(dialTCP("127.0.0.1:" + std::to_string(port), after(5s), err));
    std::string got;
    std::vector<char> buf(1 << 20);
    // The loop ends when read gives zero or less, at the server's close or on an error; the size
    // check below tells a short copy from a whole one.
    for (long n; (n = c.read(buf.data(), buf.size(), after(60s), err)) > 0;)
        got.append(buf.data(), static_cast<size_t>(n));
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    srv.join();
    if (got.size() != bytes.size()) std::printf("plain copy short: %zu bytes\n", got.size());
    return ms;
}

}  // namespace

int main() {
    initProcess();
    Router r;
    std::string bytes(fileSize, '\0');
    // Keeps bits 24 to 31 of the product, so neighbouring bytes differ: i = 0 gives 0, i = 1 gives
    // 0x9E, i = 2 gives 0x3C. A lost or shifted piece then shows up in the comparison after each
    // download, which a file of equal bytes would hide.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 2654435761u >> 24);
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.state = "running";
        r.addItem(*menuAt("/user"), {{"name", "admin"}, {"group", "full"}}, true);
        r.single("/system/identity");
        r.putFile(Ctx::program("bench"), "big.bin", bytes);
    }

    int ftpPort = 0;
    auto ftpL = listenLoopback(ftpPort, 42000);
    // Accepts a single control connection, over which all the rounds run.
    std::thread ftpSrv([&] {
        int fd = ftpL->accept();
        if (fd >= 0) handleFTP(r, fd);
    });
    std::string err;
    // Dialling and login happen once, before any clock starts, so they are not in the FTP figures.
    auto c = ftpDial("127.0.0.1:" + std::to_string(ftpPort), "admin", "", err);
    if (!c) {
        std::printf("login failed: %s\n", err.c_str());
        return 1;
    }
    std::vector<double> ftpMs, plainMs;
    int plainPort = 0;
    auto plainL = listenLoopback(plainPort, 42000);
    // Each download is followed at once by its plain copy, so both series see much the same load.
    for (int i = 0; i < rounds; i++) {
        std::string got;
        auto t0 = std::chrono::steady_clock::now();
        // Only the transfer is timed; comparing the 32 MiB with the original comes after the time
        // is taken. An empty err means success.
        err = c->transfer("RETR big.bin", nullptr, got);
        ftpMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        if (!err.empty() || got != bytes) std::printf("download failed: %s\n", err.c_str());
        plainMs.push_back(plainCopy(*plainL, plainPort, bytes));
    }
    // The client closes first: the server thread is still handling this connection, and join waits
    // for it to finish.
    c->Close();
    ftpSrv.join();

    double f = median(ftpMs), p = median(plainMs);
    std::printf("FTP download of 32 MiB (our client, passive): %8.1f ms  %7.0f MiB/s\n", f,
                mibPerSec(f));
    std::printf("plain loopback TCP copy of 32 MiB:            %8.1f ms  %7.0f MiB/s\n", p,
                mibPerSec(p));
    // Above 1 means FTP took longer: 24 ms against 16 ms prints 1.50x.
    std::printf("FTP / plain time:                             %8.2fx\n", f / p);
    return 0;
}
