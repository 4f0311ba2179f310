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

// Result of reading the command line.
struct ParseResult {
    int exitCode = -1;   // -1: go on; otherwise end the process with this status
    std::string output;  // what to print before ending (usage, problem)
    bool toStderr = false;
};

// Reads the options that follow the program name into o.
ParseResult parseOptions(const std::vector<std::string>& argv, Options& o);
std::string usageText();

// What the command line settles before anything is created: the options, the model
// listing and the model lookup.
struct CommandLine {
    int exitCode = -1;  // -1: go on and start the router
    std::string out;    // for standard output
    std::string err;    // for standard error, printed before out
    Options opt;
    const Model* model = nullptr;  // the catalogue's record of the chosen model
};

CommandLine readCommandLine(const std::vector<std::string>& argv);

}  // namespace nelvar
