// The command-line options of one router.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace nelvar {

struct Model;

struct Options {
    std::string Data;
    std::string Model = "rb4011";
    bool ListModels = false;
    std::string Identity;
    std::string Password;
    std::string Bind = "0.0.0.0";
    std::string Version = "7.18.2 (stable)";
    int Instance = 0;
    std::map<std::string, int> Ports;  // filled during port settlement
    bool NoBrowser = false;
    bool Reset = false;
    bool Verbose = false;
    bool NoMNDP = false;

    // Which options the command line set explicitly (by option name).
    std::map<std::string, bool> given;
    // Per-service port options as given ("api" -> 0 when not set).
    std::map<std::string, int> portOpts;
};

// The services in the order of their port options.
extern const std::vector<std::string> serviceOrder;
// The port a service listens on by default for an instance number; 0 for an unknown service.
int defaultPort(const std::string& service, int instance);

}  // namespace nelvar
