// The speed of a 32 MiB HTTP download from the router through a WireGuard tunnel (the
// router's own user-space TCP, a wireguard-go peer in a second namespace) next to the same
// download over plain loopback, in one run. Needs the rights to make namespaces and a tunnel
// device (run it through scripts/netns-run, as make bench does).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main() {
    if (std::system("command -v wireguard-go wg ip curl ping unshare nsenter >/dev/null 2>&1") !=
            0 ||
        std::system("/usr/bin/python3 -c 'import librouteros' 2>/dev/null") != 0) {
        std::printf(
            "skipped: needs wireguard-go, wg, ip, curl, ping, unshare, nsenter and "
            "/usr/bin/python3 with librouteros\n");
        return 0;
    }
    auto dir = std::filesystem::temp_directory_path() /
               ("nelvar-bench-tunnel-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string cmd = "unshare --net -- /usr/bin/python3 " NELVAR_SOURCE_DIR
                      "/bench/tunnel_download.py " NELVAR_BIN " " +
                      dir.string();
    int rc = std::system(cmd.c_str());
    std::filesystem::remove_all(dir);
    return rc == 0 ? 0 : 1;
}
