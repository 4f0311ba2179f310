/*
 * Checks the catalogue of router models from several sides: finding a record by key or alias,
 * matching the name a real router reports, values filled in by rule, port names and speeds, the
 * printed list and the JSON form. Both finders give a pointer that is null when nothing fits, and
 * the tests compare its key. The tests share the one global catalogue and only read it; the JSON
 * test changes a copy.
 */
#include "core/models.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace nelvar {
namespace {

std::string keyOf(const Model* m) { return m ? m->Key : "<none>"; }

TEST(ModelLookup, KeysAliasesCaseAndBlanks) {
    // Outer blanks and letter case do not count, so " RB4011 \t" finds rb4011. A blank inside does
    // count: "hap ac2" misses although "hapac2" is an alias. The whole text must match, which is
    // why "hap-ac" finds nothing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rb4011", "rb4011"},   {" RB4011 \t", "rb4011"}, {"HAP", "hap-ac2"},
        {"hapac2", "hap-ac2"},  {"hexs", "hex-s"},        {"RB4011iGS", "rb4011"},
        {"RB5009UG", "rb5009"}, {"chr", "chr"},           {"hap-ac", "<none>"},
        {"", "<none>"},         {"   ", "<none>"},        {"hap ac2", "<none>"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(keyOf(lookupModel(in)), want) << "'" << in << "'";
}

TEST(ModelLookup, ReturnsTheCatalogueRecord) {
    // Compares addresses, not contents: the lookup must point into the catalogue itself, and a
    // copy of the record would fail here.
    EXPECT_EQ(lookupModel("rb4011"), &modelCatalog.at("rb4011"));
    EXPECT_EQ(modelOrder.size(), 24u);
    EXPECT_EQ(modelCatalog.size(), 24u);
    EXPECT_EQ(modelOrder.front(), "hap-lite");
    EXPECT_EQ(modelOrder.back(), "chr");
}

// Names are compared in their normalised form, so "RB4011iGS+RM" becomes "rb4011igs+rm", which
// begins with the board name "rb4011igs+". Text that normalises to nothing, such as "---", matches
// no model instead of being a prefix of them all.
TEST(ModelMatch, RealRouterNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"RB4011iGS+RM", "rb4011"},       // the board name is a prefix of it
        {"hEX", "hex"},                   // exact board match beats hex-lite's earlier prefix
        {"hAP", "hap-ac-lite"},           // the longest candidate beginning with hap
        {"RB9", "hap-ac-lite"},           // rb952ui5ac2nd is the longest beginning with rb9
        {"hEX 5", "<none>"},              // only hex is a prefix, and it is too short
        {"CCR2004-16G-2S+", "ccr2004"},   // exact
        {"RBD52G-5HacD2HnD", "hap-ac2"},  // model name, not board name
        {"CHR QEMU Standard PC", "chr"},
        {"---", "<none>"},
        {"", "<none>"},
        {"hap", "hap-ac-lite"},  // aliases belong to lookupModel only
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(keyOf(matchModel(in)), want) << "'" << in << "'";
}

TEST(ModelMatch, NormalisedNames) {
    // Letters become small, and blanks, hyphens, underscores and carets are dropped. The plus sign
    // stays, because it is part of what tells one board name from another.
    EXPECT_EQ(normModel("hAP ac^2"), "hapac2");
    EXPECT_EQ(normModel("CCR2004-16G-2S+"), "ccr200416g2s+");
    EXPECT_EQ(normModel(" -_^ "), "");
}

TEST(ModelCatalogue, FillingRules) {
    // Ports 2 to LanSplit join the LAN bridge; every catalogue value comes from the rule.
    const std::map<std::string, int> lanSplit = {
        {"hap-lite", 2}, {"hap-ac-lite", 3}, {"hap-ac2", 3}, {"hap-ac3", 3}, {"hap-ax2", 3},
        {"hap-ax3", 3},  {"hex-lite", 3},    {"hex", 3},     {"hex-s", 3},   {"rb951", 3},
        {"rb2011", 5},   {"rb3011", 5},      {"rb4011", 5},  {"rb5009", 4},  {"l009", 4},
        {"ccr1009", 4},  {"ccr1036", 6},     {"ccr2004", 8}, {"ccr2116", 7}, {"crs326", 12},
        {"crs328", 12},  {"cap-ac", 1},      {"wap-ac", 1},  {"chr", 2},
    };
    // A key missing from the table above makes lanSplit.at throw, so a new model in modelOrder
    // fails the test until its row is added.
    for (const auto& key : modelOrder) {
        const Model& m = modelCatalog.at(key);
        EXPECT_EQ(m.LanSplit, lanSplit.at(key)) << key;
        EXPECT_EQ(m.Firmware, m.RouterBoard ? "7.18.2" : "") << key;
        EXPECT_TRUE(m.Panel.Rows == 1 || m.Panel.Rows == 2) << key;
        EXPECT_TRUE(m.SFPName == "sfp" || m.SFPName == "sfp-sfpplus") << key;
        EXPECT_TRUE(m.Serial.empty()) << key;
    }
    // The firmware check in the loop only compares two members of the same record and would hold
    // with either value of RouterBoard, so the virtual model is pinned separately.
    EXPECT_FALSE(modelCatalog.at("chr").RouterBoard);
    EXPECT_EQ(modelCatalog.at("ccr1036").Panel.Rows, 2);
    // 24 entries, as many as the 24 x 1G ports that the printed list gives for this switch.
    EXPECT_EQ(modelCatalog.at("crs328").Panel.PoEOut.size(), 24u);
}

TEST(ModelPorts, NamesSpeedsAndRadios) {
    // A combo port counts as wired and comes after the ether ports, so seven ether ports and one
    // combo give eight names. The SFP+ cage goes to its own list, named by SFPName plus a number
    // from 1.
    auto ccr = modelCatalog.at("ccr1009").portNames();
    EXPECT_EQ(ccr.wired, (std::vector<std::string>{"ether1", "ether2", "ether3", "ether4", "ether5",
                                                   "ether6", "ether7", "combo1"}));
    EXPECT_EQ(ccr.sfp, std::vector<std::string>{"sfp-sfpplus1"});
    EXPECT_TRUE(ccr.wireless.empty());

    auto ax2 = modelCatalog.at("hap-ax2").portNames();
    EXPECT_EQ(ax2.wired.size(), 5u);
    EXPECT_TRUE(ax2.sfp.empty());
    EXPECT_EQ(ax2.wireless, (std::vector<std::string>{"wifi1", "wifi2"}));

    auto wap = modelCatalog.at("wap-ac").portNames();
    EXPECT_EQ(wap.wired, std::vector<std::string>{"ether1"});
    EXPECT_EQ(wap.wireless, (std::vector<std::string>{"wlan1", "wlan2"}));
    EXPECT_EQ(modelCatalog.at("hex-s").portNames().sfp, std::vector<std::string>{"sfp1"});

    const Model& rb2011 = modelCatalog.at("rb2011");
    // Speeds may differ inside one board: ports 1 to 5 give "1G" and ports 6 to 10 give "100M",
    // the same split that the printed list shows as "5 x 1G, 5 x 100M".
    for (int p = 1; p <= 10; p++) EXPECT_EQ(rb2011.portSpeed(p), p <= 5 ? "1G" : "100M") << p;
    const Model& ax3 = modelCatalog.at("hap-ax3");
    for (int p = 1; p <= 5; p++) EXPECT_EQ(ax3.portSpeed(p), p == 1 ? "2.5G" : "1G") << p;
    for (int p = 1; p <= 4; p++) EXPECT_EQ(modelCatalog.at("hap-lite").portSpeed(p), "100M");

    // The kind is the radio name without its number, and it is empty for a model without radios.
    EXPECT_EQ(modelCatalog.at("hex").wirelessKind(), "");
    EXPECT_EQ(modelCatalog.at("rb951").wirelessKind(), "wlan");
    EXPECT_EQ(ax3.wirelessKind(), "wifi");
    // A model with no ports at all gives an empty summary, because parts with a zero count are
    // left out rather than written as "0 x 1G".
    EXPECT_EQ(Model{}.summary(), "");
}

TEST(ModelList, ExactText) {
    // The key is padded to 13 characters and the name to 21, then comes the summary. Faster ports
    // come first: hap-ax3 has five ports, written "1 x 2.5G, 4 x 1G". The whole text is compared,
    // so a new model or changed padding needs an edit here.
    const std::string want =
        "\n"
        "  Available router models (use -model KEY):\n"
        "\n"
        "  Home & office\n"
        "    hap-lite     hAP lite             4 x 100M, 2.4 GHz wireless\n"
        "    hap-ac-lite  hAP ac lite          5 x 100M, dual-band wireless\n"
        "    hap-ac2      hAP ac^2             5 x 1G, dual-band wireless\n"
        "    hap-ac3      hAP ac^3             5 x 1G, dual-band wireless\n"
        "    hap-ax2      hAP ax^2             5 x 1G, Wi-Fi 6\n"
        "    hap-ax3      hAP ax^3             1 x 2.5G, 4 x 1G, Wi-Fi 6\n"
        "    hex-lite     hEX lite             5 x 100M\n"
        "    hex          hEX                  5 x 1G\n"
        "    hex-s        hEX S                5 x 1G, 1 x SFP\n"
        "    rb951        RB951Ui-2HnD         5 x 100M, 2.4 GHz wireless\n"
        "\n"
        "  Routers\n"
        "    rb2011       RB2011UiAS-2HnD      5 x 1G, 5 x 100M, 1 x SFP, 2.4 GHz wireless\n"
        "    rb3011       RB3011UiAS           10 x 1G, 1 x SFP\n"
        "    rb4011       RB4011iGS+           10 x 1G, 1 x SFP+\n"
        "    rb5009       RB5009UG+S+          1 x 2.5G, 7 x 1G, 1 x SFP+\n"
        "    l009         L009UiGS             8 x 1G, 1 x SFP\n"
        "\n"
        "  Cloud Core\n"
        "    ccr1009      CCR1009-7G-1C-1S+    7 x 1G, 1 combo, 1 x SFP+\n"
        "    ccr1036      CCR1036-12G-4S       12 x 1G, 4 x SFP\n"
        "    ccr2004      CCR2004-16G-2S+      16 x 1G, 2 x SFP+\n"
        "    ccr2116      CCR2116-12G-4S+      13 x 1G, 4 x SFP+\n"
        "\n"
        "  Switches\n"
        "    crs326       CRS326-24G-2S+       24 x 1G, 2 x SFP+\n"
        "    crs328       CRS328-24P-4S+       24 x 1G, 4 x SFP+\n"
        "\n"
        "  Access points\n"
        "    cap-ac       cAP ac               2 x 1G, dual-band wireless\n"
        "    wap-ac       wAP ac               1 x 1G, dual-band wireless\n"
        "\n"
        "  Virtual\n"
        "    chr          CHR                  4 x 1G\n"
        "\n";
    EXPECT_EQ(modelListText(), want);
}

TEST(ModelJSON, MemberNamesOrderAndOmitted) {
    // The ordered JSON type keeps members in the order they were written, so the dump pins the
    // order as well as the names. Not every zero is dropped: "wlan":0 is written, while combo and
    // fastFrom are absent from this record.
    nlohmann::ordered_json j = modelCatalog.at("rb5009");
    EXPECT_EQ(j.dump(),
              R"({"key":"rb5009","board":"RB5009UG+S+","name":"RB5009UG+S+","family":"router",)"
              R"("desc":"2.5G WAN, seven Gigabit ports and 10G SFP+, a popular ISP edge router",)"
              R"("arch":"arm64","cpu":"ARM64","cores":4,"mhz":1400,"mem":1024,"hdd":1024,)"
              R"("ether":8,"gig25":[1],"sfp":1,"sfpName":"sfp-sfpplus","wlan":0,"level":"5",)"
              R"("routerboard":true,"panel":{"groups":[1,7],"rows":1,"look":"metal",)"
              R"("poeIn":[1],"poeOut":[8]}})");

    // Members left out when zero appear once they are set; private fields never do.
    Model m = modelCatalog.at("ccr1009");
    // The record was copied into m, so these changes do not reach the catalogue that the other
    // tests read.
    m.FastFrom = 3;
    m.WifiAX = true;
    m.Serial = "HD1F0B80";
    nlohmann::ordered_json k = m;
    EXPECT_EQ(k["combo"], 1);
    EXPECT_EQ(k["fastFrom"], 3);
    EXPECT_EQ(k["wifiAX"], true);
    EXPECT_EQ(k["panel"]["rack"], true);
    // Absence is tested with contains, because operator[] on a non-const JSON object would add the
    // missing member as null.
    EXPECT_FALSE(k["panel"].contains("poeIn"));
    for (const char* never : {"Serial", "serial", "Firmware", "firmware", "CapMbps", "LanSplit"})
        EXPECT_FALSE(k.contains(never)) << never;
}

}  // namespace
}  // namespace nelvar
