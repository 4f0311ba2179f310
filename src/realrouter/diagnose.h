// Why a real router cannot be reached or refuses the login, in plain words: the ports it
// answers on, what the PC's ARP table and discovery know of it, and what to do about it.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "realrouter/neterr.h"

namespace nelvar {

struct RealOpts;

struct PortCheck {
    std::string Svc, Name;
    long long Port = 0;
    std::string State, Detail;
    long long Ms = 0;
    std::string Need;
};

struct FixStep {
    std::string Title, Text, Cmd, Undo;
};

struct Diagnosis {
    std::string Host, LocalIP, LocalNet;
    bool SameNet = false, Self = false;
    std::vector<PortCheck> Ports;
    std::string MikroTik, Other, Headline;
    std::vector<std::string> Explain;
    std::vector<FixStep> Fix;
    std::string MAC;
    bool ARPRead = false;
    std::string Vendor, Seen;
    std::vector<std::string> Others;
    bool SSH = false;
    std::string API;
};

// Never fails; err is the failure that led here, none for a plain check.
Diagnosis diagnoseRouter(const NetError& err, const RealOpts& opts);
// The seven rows, unchecked, in the order they are shown.
std::vector<PortCheck> portTable(const RealOpts& opts);
// The verdict from what was found (ports, route, ARP, discovery): headline, explanations,
// fix steps and the findings that follow from the greetings.
void explainDiagnosis(Diagnosis& d, const NetError& err, const RealOpts& opts);
// Fills one row: its state, the time taken, and the greeting (ftp, ssh) or the error.
void checkPort(const std::string& host, PortCheck& p, std::chrono::milliseconds limit);

void to_json(nlohmann::ordered_json& j, const Diagnosis& d);

}  // namespace nelvar
