// The catalogue of router models.
#pragma once

#include <string>
#include <vector>

namespace nelvar {

// Plain value records without behaviour: a Model holds its PanelSpec by value, so copying one
// copies its panel and lists too, and the numbers and flags start at zero or false.
struct PanelSpec {
    std::vector<int> Groups;
    int Rows = 0;
    std::string Look;
    bool Rack = false;
    std::vector<int> PoEIn;
    std::vector<int> PoEOut;
};

struct Model {
    std::string Key, Board, Name, Family, Desc, Arch, CPU;
    int Cores = 0, MHz = 0, MemMB = 0, HddMB = 0, Ether = 0, FastFrom = 0;
    std::vector<int> Gig25;
    int SFP = 0;
    std::string SFPName;
    int Combo = 0, WLAN = 0;
    bool WifiAX = false;
    std::string Level;
    bool RouterBoard = false;
    double CapMbps = 0;
    PanelSpec Panel;
    std::string Serial, Firmware;
    int LanSplit = 0;
};

}  // namespace nelvar
