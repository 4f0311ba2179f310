// What differs between the host systems the program runs on, behind a few small functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nelvar {

// The folder of the program file, links resolved; "." when the program cannot find itself.
std::string exeDir();

// One IPv4 address of a network interface of this PC, in host byte order.
struct HostAddr4 {
    std::string iface;
    uint32_t ip = 0;
    uint32_t mask = 0;
};
// The IPv4 addresses of the PC's interfaces that are up, loopback left out, in system order.
std::vector<HostAddr4> hostIPv4();
// The interface through which the PC's default route leaves, or empty when none is known.
std::string defaultRouteIface();
// Creates or truncates a file readable and writable by its owner only (also when it existed
// with wider rights), writes the bytes and flushes them to the disk. The error text, or ""
// on success.
std::string writePrivateFile(const std::string& path, std::string_view data);

// The lowest address of the calling thread's stack, or 0 when it cannot be told.
uintptr_t stackLow();
// About where the calling thread's stack is now (stacks grow down).
uintptr_t stackNow();

}  // namespace nelvar
