// The start of the process: the primary router from its command line to its orderly stop.
#pragma once

#include <string>

namespace nelvar {

struct Router;
struct Options;
struct CommandLine;

// The data folder of the options: the data option, else "nelvar-data" ("-N" for instance N)
// next to the program. A folder that cannot be created gives way to "Nelvar/instance-N" in
// the user's configuration folder.
std::string settleDataDir(const Options& o);

// How the administrator's login came about, for the summary.
enum class LoginOrigin { Configured, Password, Empty };

// The console summary of where everything can be reached; reads the service table under
// the service lock and the tables under the router lock.
std::string summaryText(Router& r, const std::string& address, LoginOrigin login, bool discovery);

// Boots the primary router, waits for the stop signal, saves, and gives the exit status.
int runPrimary(const CommandLine& cl);

}  // namespace nelvar
