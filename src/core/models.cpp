/*
 * Holds the table of router models and answers questions about it. buildModels copies the fixed
 * rows through addModel, which fills in omitted values, into a map by key and a list that keeps
 * the catalogue order. Lookups then go by exact key or alias, or by a loose comparison with
 * product names, and return pointers into the map. The port names, speeds and summary texts are
 * worked out from a model's counts on each call. The catalogue must be built before the lookups or
 * the listing are used, because none of them builds it.
 */
#include "core/models.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

namespace nelvar {

// Empty until buildModels has run. lookupModel and matchModel hand out pointers to its entries;
// adding other keys leaves those pointers valid, but erasing an entry does not, and assigning to
// one changes what its holders see.
std::map<std::string, Model> modelCatalog;
// Keeps the order that the map, sorted by key, loses. Every key here must also be in modelCatalog:
// matchModel and modelListText read it with at, which throws for a missing key.
std::vector<std::string> modelOrder;

// The spellings on the left must be lower case, because lookupModel lowers its input first. An
// alias is followed once, so the right side has to be a catalogue key and not another alias.
const std::map<std::string, std::string> modelAliases = {
    {"hap", "hap-ac2"},      {"hapac2", "hap-ac2"},  {"hexs", "hex-s"},
    {"rb4011igs", "rb4011"}, {"rb5009ug", "rb5009"},
};

namespace {

// Given by addModel to RouterBoard models whose row names no firmware.
const char* const firmwareVersion = "7.18.2";

// Both ends are included, so portRange(1, 24) gives 24 numbers; a first above last gives an empty
// list.
std::vector<int> portRange(int first, int last) {
    std::vector<int> v;
    for (int p = first; p <= last; p++) v.push_back(p);
    return v;
}

// Catalogue order. Values left out here come from the filling rules in addModel.
// Kept by hand: a model per block reads like a data sheet.
// clang-format off
const std::vector<Model>& catalogueRows() {
    // Built on the first call and kept for the life of the process. Designated initialisers must
    // follow the order in which the struct declares its members, so a new value has to go in its
    // place and not at the end of a row. Port numbers in FastFrom, Gig25 and the PoE lists count
    // from 1, like the ether names.
    static const std::vector<Model> rows = {
        // Home & office
        {.Key = "hap-lite", .Board = "hAP lite", .Name = "RB941-2nD", .Family = "home",
         .Desc = "Entry-level 2.4 GHz home access point, very common for small hotspots",
         .Arch = "smips", .CPU = "QCA9533", .Cores = 1, .MHz = 650, .MemMB = 32, .HddMB = 16,
         .Ether = 4, .FastFrom = 1, .WLAN = 1, .Level = "4", .RouterBoard = true, .CapMbps = 80,
         .Panel = {.Groups = {1, 3}, .Look = "white", .PoEOut = {4}}},
        {.Key = "hap-ac-lite", .Board = "hAP ac lite", .Name = "RB952Ui-5ac2nD", .Family = "home",
         .Desc = "Dual-band home router with 10/100 ports and PoE out", .Arch = "mipsbe",
         .CPU = "QCA9531", .Cores = 1, .MHz = 650, .MemMB = 64, .HddMB = 16, .Ether = 5,
         .FastFrom = 1, .WLAN = 2, .Level = "4", .RouterBoard = true, .CapMbps = 120,
         .Panel = {.Groups = {1, 4}, .Look = "white", .PoEOut = {5}}},
        {.Key = "hap-ac2", .Board = "hAP ac^2", .Name = "RBD52G-5HacD2HnD", .Family = "home",
         .Desc = "Dual-band Gigabit home router, a favourite for SOHO hotspots", .Arch = "arm",
         .CPU = "ARM", .Cores = 4, .MHz = 716, .MemMB = 128, .HddMB = 16, .Ether = 5, .WLAN = 2,
         .Level = "4", .RouterBoard = true, .CapMbps = 450,
         .Panel = {.Groups = {1, 4}, .Look = "white", .PoEIn = {1}}},
        {.Key = "hap-ac3", .Board = "hAP ac^3", .Name = "RBD53iG-5HacD2HnD", .Family = "home",
         .Desc = "Dual-band Gigabit router with high-gain antennas and USB", .Arch = "arm",
         .CPU = "ARM", .Cores = 4, .MHz = 716, .MemMB = 256, .HddMB = 128, .Ether = 5,
         .WLAN = 2, .Level = "4", .RouterBoard = true, .CapMbps = 450,
         .Panel = {.Groups = {1, 4}, .Look = "black", .PoEIn = {1}, .PoEOut = {5}}},
        {.Key = "hap-ax2", .Board = "hAP ax^2", .Name = "C52iG-5HaxD2HaxD", .Family = "home",
         .Desc = "Wi-Fi 6 dual-band Gigabit router (RouterOS 7 wifi package)", .Arch = "arm64",
         .CPU = "ARM64", .Cores = 4, .MHz = 864, .MemMB = 1024, .HddMB = 128, .Ether = 5,
         .WLAN = 2, .WifiAX = true, .Level = "4", .RouterBoard = true, .CapMbps = 1000,
         .Panel = {.Groups = {1, 4}, .Look = "white", .PoEIn = {1}, .PoEOut = {5}}},
        {.Key = "hap-ax3", .Board = "hAP ax^3", .Name = "C53UiG+5HPaxD2HPaxD", .Family = "home",
         .Desc = "Wi-Fi 6 router with a 2.5 Gigabit WAN port", .Arch = "arm64", .CPU = "ARM64",
         .Cores = 4, .MHz = 1800, .MemMB = 1024, .HddMB = 128, .Ether = 5, .Gig25 = {1},
         .WLAN = 2, .WifiAX = true, .Level = "4", .RouterBoard = true, .CapMbps = 2000,
         .Panel = {.Groups = {1, 4}, .Look = "black", .PoEIn = {1}}},
        {.Key = "hex-lite", .Board = "hEX lite", .Name = "RB750r2", .Family = "home",
         .Desc = "Five-port 10/100 wired router", .Arch = "smips", .CPU = "QCA9533", .Cores = 1,
         .MHz = 850, .MemMB = 64, .HddMB = 16, .Ether = 5, .FastFrom = 1, .Level = "4",
         .RouterBoard = true, .CapMbps = 150,
         .Panel = {.Groups = {1, 4}, .Look = "black", .PoEIn = {1}}},
        {.Key = "hex", .Board = "hEX", .Name = "RB750Gr3", .Family = "home",
         .Desc = "Five-port Gigabit wired router", .Arch = "mmips", .CPU = "MIPS 1004Kc V2.15",
         .Cores = 4, .MHz = 880, .MemMB = 256, .HddMB = 16, .Ether = 5, .Level = "4",
         .RouterBoard = true, .CapMbps = 400,
         .Panel = {.Groups = {1, 4}, .Look = "black", .PoEIn = {1}}},
        {.Key = "hex-s", .Board = "hEX S", .Name = "RB760iGS", .Family = "home",
         .Desc = "Five-port Gigabit router with an SFP cage and PoE out", .Arch = "mmips",
         .CPU = "MIPS 1004Kc V2.15", .Cores = 4, .MHz = 880, .MemMB = 256, .HddMB = 16,
         .Ether = 5, .SFP = 1, .Level = "4", .RouterBoard = true, .CapMbps = 450,
         .Panel = {.Groups = {1, 4}, .Look = "black", .PoEIn = {1}, .PoEOut = {5}}},
        {.Key = "rb951", .Board = "RB951Ui-2HnD", .Name = "RB951Ui-2HnD", .Family = "home",
         .Desc = "Classic 2.4 GHz office router still common in the field", .Arch = "mipsbe",
         .CPU = "MIPS 74Kc V4.12", .Cores = 1, .MHz = 600, .MemMB = 128, .HddMB = 128,
         .Ether = 5, .FastFrom = 1, .WLAN = 1, .Level = "4", .RouterBoard = true,
         .CapMbps = 150, .Panel = {.Groups = {1, 4}, .Look = "white", .PoEIn = {1}, .PoEOut = {5}}},

        // Routers
        {.Key = "rb2011", .Board = "RB2011UiAS-2HnD", .Name = "RB2011UiAS-2HnD-IN",
         .Family = "router",
         .Desc = "Ten ports (5 Gigabit + 5 Fast Ethernet), SFP and 2.4 GHz wireless",
         .Arch = "mipsbe", .CPU = "MIPS 74Kc V4.12", .Cores = 1, .MHz = 600, .MemMB = 128,
         .HddMB = 128, .Ether = 10, .FastFrom = 6, .SFP = 1, .WLAN = 1, .Level = "5",
         .RouterBoard = true, .CapMbps = 250,
         .Panel = {.Groups = {5, 5}, .Look = "white", .PoEIn = {1}, .PoEOut = {10}}},
        {.Key = "rb3011", .Board = "RB3011UiAS", .Name = "RB3011UiAS-RM", .Family = "router",
         .Desc = "Rack-mount dual-core router with ten Gigabit ports and SFP", .Arch = "arm",
         .CPU = "ARMv7", .Cores = 2, .MHz = 1400, .MemMB = 1024, .HddMB = 128, .Ether = 10,
         .SFP = 1, .Level = "5", .RouterBoard = true, .CapMbps = 800,
         .Panel = {.Groups = {5, 5}, .Look = "metal", .Rack = true, .PoEOut = {10}}},
        {.Key = "rb4011", .Board = "RB4011iGS+", .Name = "RB4011iGS+", .Family = "router",
         .Desc = "Quad-core router with ten Gigabit ports and SFP+ (default model)", .Arch = "arm",
         .CPU = "ARMv7", .Cores = 4, .MHz = 1400, .MemMB = 1024, .HddMB = 512, .Ether = 10,
         .SFP = 1, .SFPName = "sfp-sfpplus", .Level = "5", .RouterBoard = true, .CapMbps = 2000,
         .Panel = {.Groups = {5, 5}, .Look = "metal", .PoEIn = {1}, .PoEOut = {10}}},
        {.Key = "rb5009", .Board = "RB5009UG+S+", .Name = "RB5009UG+S+", .Family = "router",
         .Desc = "2.5G WAN, seven Gigabit ports and 10G SFP+, a popular ISP edge router",
         .Arch = "arm64", .CPU = "ARM64", .Cores = 4, .MHz = 1400, .MemMB = 1024,
         .HddMB = 1024, .Ether = 8, .Gig25 = {1}, .SFP = 1, .SFPName = "sfp-sfpplus",
         .Level = "5", .RouterBoard = true, .CapMbps = 4000,
         .Panel = {.Groups = {1, 7}, .Look = "metal", .PoEIn = {1}, .PoEOut = {8}}},
        {.Key = "l009", .Board = "L009UiGS", .Name = "L009UiGS-RM", .Family = "router",
         .Desc = "Eight Gigabit ports and a 2.5G SFP in a compact rack case", .Arch = "arm",
         .CPU = "ARM", .Cores = 2, .MHz = 800, .MemMB = 512, .HddMB = 128, .Ether = 8, .SFP = 1,
         .Level = "5", .RouterBoard = true, .CapMbps = 900,
         .Panel = {.Groups = {8}, .Look = "metal", .Rack = true, .PoEIn = {1}, .PoEOut = {8}}},

        // Cloud Core
        {.Key = "ccr1009", .Board = "CCR1009-7G-1C-1S+", .Name = "CCR1009-7G-1C-1S+",
         .Family = "ccr", .Desc = "Nine-core Tilera router with a combo port and SFP+",
         .Arch = "tile", .CPU = "tilegx", .Cores = 9, .MHz = 1200, .MemMB = 2048, .HddMB = 128,
         .Ether = 7, .SFP = 1, .SFPName = "sfp-sfpplus", .Combo = 1, .Level = "6",
         .RouterBoard = true, .CapMbps = 3000,
         .Panel = {.Groups = {7}, .Look = "metal", .Rack = true}},
        {.Key = "ccr1036", .Board = "CCR1036-12G-4S", .Name = "CCR1036-12G-4S", .Family = "ccr",
         .Desc = "36-core Tilera core router used by many ISPs", .Arch = "tile", .CPU = "tilegx",
         .Cores = 36, .MHz = 1200, .MemMB = 4096, .HddMB = 1024, .Ether = 12, .SFP = 4,
         .Level = "6", .RouterBoard = true, .CapMbps = 10000,
         .Panel = {.Groups = {4, 4, 4}, .Rows = 2, .Look = "metal", .Rack = true}},
        {.Key = "ccr2004", .Board = "CCR2004-16G-2S+", .Name = "CCR2004-16G-2S+",
         .Family = "ccr", .Desc = "Sixteen Gigabit ports and two 10G SFP+ on ARM64",
         .Arch = "arm64", .CPU = "ARM64", .Cores = 4, .MHz = 1700, .MemMB = 4096, .HddMB = 128,
         .Ether = 16, .SFP = 2, .SFPName = "sfp-sfpplus", .Level = "6", .RouterBoard = true,
         .CapMbps = 8000, .Panel = {.Groups = {8, 8}, .Rows = 2, .Look = "metal", .Rack = true}},
        {.Key = "ccr2116", .Board = "CCR2116-12G-4S+", .Name = "CCR2116-12G-4S+",
         .Family = "ccr", .Desc = "Sixteen-core ARM64 core router with four 10G SFP+",
         .Arch = "arm64", .CPU = "ARM64", .Cores = 16, .MHz = 2000, .MemMB = 16384,
         .HddMB = 128, .Ether = 13, .SFP = 4, .SFPName = "sfp-sfpplus", .Level = "6",
         .RouterBoard = true, .CapMbps = 20000,
         .Panel = {.Groups = {1, 6, 6}, .Rows = 2, .Look = "metal", .Rack = true}},

        // Switches
        {.Key = "crs326", .Board = "CRS326-24G-2S+", .Name = "CRS326-24G-2S+RM",
         .Family = "switch", .Desc = "24-port Gigabit switch with two SFP+, running RouterOS",
         .Arch = "arm", .CPU = "ARMv7", .Cores = 1, .MHz = 800, .MemMB = 512, .HddMB = 16,
         .Ether = 24, .SFP = 2, .SFPName = "sfp-sfpplus", .Level = "5", .RouterBoard = true,
         .CapMbps = 250,
         .Panel = {.Groups = {8, 8, 8}, .Rows = 2, .Look = "metal", .Rack = true}},
        {.Key = "crs328", .Board = "CRS328-24P-4S+", .Name = "CRS328-24P-4S+RM",
         .Family = "switch", .Desc = "24-port PoE-out Gigabit switch with four SFP+",
         .Arch = "arm", .CPU = "ARMv7", .Cores = 1, .MHz = 800, .MemMB = 512, .HddMB = 16,
         .Ether = 24, .SFP = 4, .SFPName = "sfp-sfpplus", .Level = "5", .RouterBoard = true,
         .CapMbps = 250,
         .Panel = {.Groups = {8, 8, 8}, .Rows = 2, .Look = "metal", .Rack = true,
                   .PoEOut = portRange(1, 24)}},

        // Access points
        {.Key = "cap-ac", .Board = "cAP ac", .Name = "RBcAPGi-5acD2nD", .Family = "ap",
         .Desc = "Ceiling-mount dual-band access point for hotspots", .Arch = "arm",
         .CPU = "ARM", .Cores = 4, .MHz = 716, .MemMB = 128, .HddMB = 16, .Ether = 2, .WLAN = 2,
         .Level = "4", .RouterBoard = true, .CapMbps = 400,
         .Panel = {.Groups = {1, 1}, .Look = "white", .PoEIn = {1}, .PoEOut = {2}}},
        {.Key = "wap-ac", .Board = "wAP ac", .Name = "RBwAPG-5HacD2HnD", .Family = "ap",
         .Desc = "Weatherproof dual-band access point for outdoor hotspots", .Arch = "arm",
         .CPU = "ARM", .Cores = 4, .MHz = 716, .MemMB = 128, .HddMB = 16, .Ether = 1, .WLAN = 2,
         .Level = "4", .RouterBoard = true, .CapMbps = 350,
         .Panel = {.Groups = {1}, .Look = "white", .PoEIn = {1}}},

        // Virtual
        {.Key = "chr", .Board = "CHR", .Name = "CHR QEMU Standard PC", .Family = "virtual",
         .Desc = "Cloud Hosted Router, the x86 virtual machine edition", .Arch = "x86_64",
         .CPU = "QEMU", .Cores = 2, .MHz = 2400, .MemMB = 1024, .HddMB = 1024, .Ether = 4,
         .Level = "free", .CapMbps = 3000, .Panel = {.Groups = {4}, .Look = "virtual"}},
    };
    return rows;
}
// clang-format on

const std::map<std::string, std::string> familyTitles = {
    {"home", "Home & office"}, {"router", "Routers"},   {"ccr", "Cloud Core"},
    {"switch", "Switches"},    {"ap", "Access points"}, {"virtual", "Virtual"},
};

// Takes a copy, so the static rows stay as written. Zero or an empty string counts as not given,
// which means that a row cannot ask for either where a rule below fills it in. A repeated key
// would appear twice in modelOrder, while the map kept the later row.
void addModel(Model m) {
    // A model without RouterBoard keeps an empty Firmware.
    if (m.Firmware.empty() && m.RouterBoard) m.Firmware = firmwareVersion;
    if (m.Panel.Rows == 0) m.Panel.Rows = 1;
    // Half of the ether ports, rounded up, and at least 1: 5 ports give 3, 13 give 7, and 1 gives
    // 1.
    if (m.LanSplit == 0) m.LanSplit = std::max(1, (m.Ether + 1) / 2);
    // Filled in even for a model without SFP ports, so the JSON of a catalogue model has sfpName
    // in either case.
    if (m.SFPName.empty()) m.SFPName = "sfp";
    modelOrder.push_back(m.Key);
    // std::move is just a cast here; the contents move in the assignment itself, after m.Key has
    // served as the index.
    modelCatalog[m.Key] = std::move(m);
}

// Strips blanks at both ends and keeps those inside. Text made up of blanks alone gives an empty
// string; past that check a non-blank character exists, so the search from the end finds one too.
std::string trimLower(const std::string& s) {
    const char* blanks = " \t\r\n\v\f";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(blanks);
    std::string out = s.substr(b, e - b + 1);
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the cast to unsigned char.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Repeated calls do nothing, so modelOrder does not collect its keys twice. Callers that arrive
// during the first call wait until the catalogue is complete. The lookups take no lock, which
// works as long as nothing changes the two containers after this.
void buildModels() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const auto& m : catalogueRows()) addModel(m);
    });
}

// Numbers start at 1 within each kind of port. Combo ports follow the ether ports in the wired
// list: the ccr1009 row gives ether1 to ether7 and then combo1 there, and sfp-sfpplus1 in the sfp
// list.
PortNames Model::portNames() const {
    PortNames p;
    for (int i = 1; i <= Ether; i++) p.wired.push_back(fmt::format("ether{}", i));
    for (int i = 1; i <= Combo; i++) p.wired.push_back(fmt::format("combo{}", i));
    for (int i = 1; i <= SFP; i++) p.sfp.push_back(fmt::format("{}{}", SFPName, i));
    // Has to agree with wirelessKind, which picks the same prefix.
    const char* radio = WifiAX ? "wifi" : "wlan";
    for (int i = 1; i <= WLAN; i++) p.wireless.push_back(fmt::format("{}{}", radio, i));
    return p;
}

// n is the number in an ether name, from 1; it is not checked against Ether. The 2.5G list is
// consulted first and so wins over FastFrom.
std::string Model::portSpeed(int n) const {
    for (int g : Gig25)
        if (g == n) return "2.5G";
    // FastFrom is the first 100M port, and those after it are 100M too; zero means there are none.
    // With 6, as on the rb2011, port 5 is 1G and port 6 is 100M.
    if (FastFrom <= 0 || n < FastFrom) return "1G";
    return "100M";
}

// Without a radio the answer is empty, whatever WifiAX says.
std::string Model::wirelessKind() const {
    if (WLAN == 0) return "";
    return WifiAX ? "wifi" : "wlan";
}

// Joins the parts that apply with commas and leaves out those with a count of zero. The rb2011
// row, ten ports with FastFrom 6, one SFP and one radio, reads "5 x 1G, 5 x 100M, 1 x SFP, 2.4 GHz
// wireless".
std::string Model::summary() const {
    std::vector<std::string> parts;
    // These must be the exact strings portSpeed returns; ports of a speed missing from this list
    // would silently drop out of the summary. The order here is the order in the text.
    for (const char* cls : {"2.5G", "1G", "100M"}) {
        int n = 0;
        for (int p = 1; p <= Ether; p++)
            if (portSpeed(p) == cls) n++;
        if (n > 0) parts.push_back(fmt::format("{} x {}", n, cls));
    }
    if (Combo > 0) parts.push_back(fmt::format("{} combo", Combo));
    // The label depends on the exact port name, so a model whose SFPName is anything but
    // sfp-sfpplus is shown with plain SFP.
    if (SFP > 0)
        parts.push_back(fmt::format("{} x {}", SFP, SFPName == "sfp-sfpplus" ? "SFP+" : "SFP"));
    if (WLAN > 0) {
        // WifiAX decides first, whatever the number of radios. Otherwise one radio is taken as 2.4
        // GHz and more than one as dual-band.
        if (WifiAX)
            parts.push_back("Wi-Fi 6");
        else
            parts.push_back(WLAN == 1 ? "2.4 GHz wireless" : "dual-band wireless");
    }
    return fmt::format("{}", fmt::join(parts, ", "));
}

// Finds a model by its key, ignoring case and outer blanks: " HexS " becomes "hexs", which the
// aliases turn into "hex-s". Unknown or empty text gives null. Product names are matchModel's
// business.
const Model* lookupModel(const std::string& key) {
    std::string k = trimLower(key);
    // Aliases come before the catalogue, so an alias spelled like an existing key would hide that
    // model.
    if (auto a = modelAliases.find(k); a != modelAliases.end()) k = a->second;
    auto it = modelCatalog.find(k);
    return it == modelCatalog.end() ? nullptr : &it->second;
}

// Reduces a name to lower-case ASCII letters, digits and plus signs, so that spacing and
// punctuation do not matter: "hAP ac^2" becomes "hapac2". The plus stays because it is part of
// names such as "RB4011iGS+". Text with none of these characters gives an empty string.
std::string normModel(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        c = static_cast<unsigned char>(std::tolower(c));
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+')
            out.push_back(static_cast<char>(c));
    }
    return out;
}

// Finds a model by product name or board name. An exact match after normModel wins at once;
// otherwise the longest catalogue name that begins the text, or that the text begins, is taken.
// "hAP ac" becomes "hapac", which begins "hapaclite", "hapac2" and "hapac3", so the hap-ac-lite
// row wins by length.
const Model* matchModel(const std::string& text) {
    const std::string q = normModel(text);
    // An empty string is a prefix of every name and would otherwise match the longest one.
    if (q.empty()) return nullptr;
    const Model* best = nullptr;
    size_t bestLen = 0;
    for (const auto& key : modelOrder) {
        const Model& m = modelCatalog.at(key);
        for (const std::string* name : {&m.Name, &m.Board}) {
            const std::string c = normModel(*name);
            // Tested before the prefix rule and for each name in turn, so an exact match late in
            // the catalogue still beats a prefix match found earlier.
            if (c == q) return &m;
            bool prefix = q.starts_with(c) || c.starts_with(q);
            // The minimum of six applies to the catalogue name and not to the text. It keeps short
            // names from claiming longer text: "hexp" begins with "hex", but three characters are
            // too few, and the result is null. On equal length the earlier model stays, as the
            // comparison is strict.
            if (prefix && c.size() > bestLen && c.size() >= 6) {
                best = &m;
                bestLen = c.size();
            }
        }
    }
    return best;
}

// Prints a heading whenever the title differs from the previous row's, so the models of one family
// have to stand together in the catalogue; a family split in two would get its heading twice.
std::string modelListText() {
    std::string out = "\n  Available router models (use -model KEY):\n";
    std::string lastTitle;
    for (const auto& key : modelOrder) {
        const Model& m = modelCatalog.at(key);
        auto t = familyTitles.find(m.Family);
        // A family without a title is listed under its raw name.
        std::string title = t == familyTitles.end() ? m.Family : t->second;
        if (title != lastTitle) {
            out += fmt::format("\n  {}\n", title);
            lastTitle = title;
        }
        // The widths are minimums: a longer key or board name is not cut but pushes the rest of
        // its line to the right.
        out += fmt::format("    {:<12} {:<20} {}\n", m.Key, m.Board, m.summary());
    }
    out += "\n";
    return out;
}

void printModelList() {
    std::string text = modelListText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Pushes the text out of the stdio buffer now, so it does not wait for a later flush or for
    // the process to end.
    std::fflush(stdout);
}

// The JSON library finds this overload by argument type, also when a Model is converted.
// ordered_json keeps the keys in the order they are set. The rack flag and the PoE lists are
// written only when set, so a reader must take a missing key as false or empty.
void to_json(nlohmann::ordered_json& j, const PanelSpec& p) {
    j = nlohmann::ordered_json::object();
    j["groups"] = p.Groups;
    j["rows"] = p.Rows;
    j["look"] = p.Look;
    if (p.Rack) j["rack"] = true;
    if (!p.PoEIn.empty()) j["poeIn"] = p.PoEIn;
    if (!p.PoEOut.empty()) j["poeOut"] = p.PoEOut;
}

// Writes a model under JSON names that differ from the member names, such as mem for MemMB.
// Firmware and LanSplit are not written, so a reader of this JSON cannot recover them.
void to_json(nlohmann::ordered_json& j, const Model& m) {
    j = nlohmann::ordered_json::object();
    j["key"] = m.Key;
    j["board"] = m.Board;
    j["name"] = m.Name;
    j["family"] = m.Family;
    j["desc"] = m.Desc;
    j["arch"] = m.Arch;
    j["cpu"] = m.CPU;
    j["cores"] = m.Cores;
    j["mhz"] = m.MHz;
    j["mem"] = m.MemMB;
    j["hdd"] = m.HddMB;
    j["ether"] = m.Ether;
    // A missing fastFrom means that the model has no 100M ports; a zero is not written out.
    if (m.FastFrom != 0) j["fastFrom"] = m.FastFrom;
    if (!m.Gig25.empty()) j["gig25"] = m.Gig25;
    j["sfp"] = m.SFP;
    if (!m.SFPName.empty()) j["sfpName"] = m.SFPName;
    if (m.Combo != 0) j["combo"] = m.Combo;
    j["wlan"] = m.WLAN;
    if (m.WifiAX) j["wifiAX"] = true;
    j["level"] = m.Level;
    j["routerboard"] = m.RouterBoard;
    // Goes through the PanelSpec overload above, which makes a nested object.
    j["panel"] = m.Panel;
}

}  // namespace nelvar
