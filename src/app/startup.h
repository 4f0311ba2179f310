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

// Settles the wanted port of every service and writes it into /ip/service: the port option,
// else the saved port of a loaded configuration (instance 0 only), else the default. The
// caller holds the router lock.
void settlePorts(Router& r, bool loaded);

// How the administrator's login came about, for the summary.
enum class LoginOrigin { Configured, Password, Empty };

// The console summary of where everything can be reached; reads the service table under
// the service lock and the tables under the router lock.
std::string summaryText(Router& r, const std::string& address, LoginOrigin login, bool discovery);

// Boots the primary router, waits for the stop signal, saves, and gives the exit status.
int runPrimary(const CommandLine& cl);

}  // namespace nelvar
