// The PC's ARP table: which MAC address a neighbour on the PC's own network has.
#pragma once

#include <string>

namespace nelvar {

struct ArpAnswer {
    std::string mac;        // upper case with ":"; empty when the table holds none
    bool readable = false;  // the table could be read
};

// Reads the PC's ARP table without name look-ups (at most 3 s). Takes no lock: callers may
// hold theirs.
ArpAnswer arpLookup(const std::string& ip);

// How arpLookup reads the command's output; `failed` is whether the command failed.
ArpAnswer arpRead(const std::string& ip, const std::string& output, bool failed);

}  // namespace nelvar
