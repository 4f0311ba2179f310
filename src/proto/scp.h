// File copies over SSH with the classic SCP protocol ("scp -t" and "scp -f"), to and from the
// router's file store.
#pragma once

#include <cstdint>
#include <string>

#include "core/types.h"

namespace nelvar {

struct Router;
class SSHStream;

// Runs one transfer for an exec command that begins with "scp ", as who: the exit status, 0
// or 1.
int serveSCP(Router& r, const Identity& who, const std::string& peer, SSHStream& channel,
             const std::string& command);

// Hands the SSH console's "scp " commands to serveSCP.
void registerSCP();

// Files larger than this are refused.
constexpr int64_t scpMaxFile = 32 << 20;

// A "C" or "D" record: mode, size and name. ok is false when the line has fewer than three
// parts; size is -1 when it is not a number.
struct SCPRecord {
    bool ok = false;
    std::string mode;
    int64_t size = -1;
    std::string name;
};
SCPRecord parseSCPRecord(const std::string& line);

}  // namespace nelvar
