// The catalogue of router models: what each simulated router is, above all its ports.
// Built once before any router exists; read without a lock afterwards. Every router keeps
// its own copy of its model, because the serial number is written into that copy.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace nelvar {

// Every member of the two records has an initializer, so that a record written with
// designated initializers may leave fields out without a warning.

// How the browser console draws a model's front panel.
struct PanelSpec {
    std::vector<int> Groups{};  // sizes of the groups of ethernet ports, in panel order
    int Rows = 0;
    std::string Look{};  // "white", "black", "metal" or "virtual"
    bool Rack = false;
    std::vector<int> PoEIn{};
    std::vector<int> PoEOut{};
};

// The interface names of a model, by kind.
struct PortNames {
    std::vector<std::string> wired;  // ether1.., then combo1..
    std::vector<std::string> sfp;
    std::vector<std::string> wireless;
};

struct Model {
    std::string Key{};     // catalogue key, lower case
    std::string Board{};   // board-name of /system/routerboard
    std::string Name{};    // model of /system/routerboard
    std::string Family{};  // "home", "router", "ccr", "switch", "ap" or "virtual"
    std::string Desc{};
    std::string Arch{};
    std::string CPU{};
    int Cores = 0;
    int MHz = 0;
    int MemMB = 0;
    int HddMB = 0;
    int Ether = 0;
    int FastFrom = 0;          // first 100 Mbit/s ethernet port; it and all after it; 0: none
    std::vector<int> Gig25{};  // ethernet ports at 2.5 Gbit/s
    int SFP = 0;
    std::string SFPName{};  // "sfp" or "sfp-sfpplus"
    int Combo = 0;
    int WLAN = 0;
    bool WifiAX = false;  // Wi-Fi 6 radios (wifiN) rather than legacy ones (wlanN)
    std::string Level{};  // licence level
    bool RouterBoard = false;
    double CapMbps = 0;  // forwarding capacity that traffic load is scaled against
    PanelSpec Panel;
    std::string Serial{};    // empty in the catalogue; set in each router's own copy
    std::string Firmware{};  // empty for the virtual model
    int LanSplit = 0;        // last ethernet port on the LAN side of the default configuration

    PortNames portNames() const;
    // "2.5G", "1G" or "100M" for ethernet port n (from 1).
    std::string portSpeed(int n) const;
    // "wifi", "wlan", or empty without radios.
    std::string wirelessKind() const;
    // One line describing the ports, such as "5 x 1G, 1 x SFP".
    std::string summary() const;
};

// Key to model; the 24 models, filled by buildModels.
extern std::map<std::string, Model> modelCatalog;
// The keys in catalogue order; every listing walks the catalogue in this order.
extern std::vector<std::string> modelOrder;
// Alias to key, applied by lookupModel only.
extern const std::map<std::string, std::string> modelAliases;

// Fills the catalogue once; later calls do nothing.
void buildModels();

// The catalogue's own record for a key or alias (case and surrounding blanks ignored),
// or null. Whoever keeps a model for a router stores a copy.
const Model* lookupModel(const std::string& key);

// A model or board name reduced for matching: lower case, only a-z, 0-9 and "+".
std::string normModel(const std::string& text);

// The catalogue model that best matches a RouterOS model or board name, or null.
const Model* matchModel(const std::string& text);

// The text that printModelList prints.
std::string modelListText();
// Prints the catalogue to standard output, as the -list-models option does.
void printModelList();

void to_json(nlohmann::ordered_json& j, const PanelSpec& p);
void to_json(nlohmann::ordered_json& j, const Model& m);

}  // namespace nelvar
