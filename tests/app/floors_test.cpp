/*
 * Checks that the source folders stay layered: a folder may include from its own floor or a lower
 * one, but not from a higher one. The floors come from the table in the readme, and each .cpp and
 * .h file under src is then scanned for quoted includes that start with a folder name. Breaches
 * are collected first and reported together, so one run shows the whole list.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace nelvar {
namespace {

namespace fs = std::filesystem;

// The floor of each folder, as src/README.md's table gives it.
std::map<std::string, int> readFloors(const fs::path& readme) {
    std::map<std::string, int> floors;
    std::ifstream in(readme);
    // A row such as "| 2 | core, proto |" gives "2" and " core, proto ". Heading and separator
    // rows have no number in the first cell and are skipped.
    const std::regex row(R"(^\|\s*(\d+)\s*\|([^|]+)\|)");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        std::stringstream names(m[2].str());
        std::string name;
        while (std::getline(names, name, ',')) {
            name.erase(0, name.find_first_not_of(' '));
            name.erase(name.find_last_not_of(' ') + 1);
            floors[name] = std::stoi(m[1].str());
        }
    }
    return floors;
}

TEST(Floors, NoFolderIncludesOneAbove) {
    const fs::path src = fs::path(NELVAR_SOURCE_DIR) / "src";
    const auto floors = readFloors(src / "README.md");
    // A missing readme gives an empty map, not an error, so this stops the test before each folder
    // is reported as having no floor.
    ASSERT_GE(floors.size(), 2u) << "no floor table in src/README.md";

    const std::regex include(R"re(^\s*#\s*include\s*"([A-Za-z_]+)/)re");
    std::vector<std::string> wrong;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        // The first part of the relative path is the folder. For a file directly in src that part
        // is the file's own name.
        const std::string folder = fs::relative(entry.path(), src).begin()->string();
        auto own = floors.find(folder);
        if (own == floors.end()) {
            wrong.push_back(folder + "/ has no floor in src/README.md");
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            ++n;
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            auto to = floors.find(m[1].str());
            // Equal floors may include each other. A folder that is not in the table is passed
            // over here, which lets quoted includes of outside libraries through.
            if (to == floors.end() || to->second <= own->second) continue;
            wrong.push_back(fs::relative(entry.path(), src).string() + ":" + std::to_string(n) +
                            " includes " + m[1].str() + "/, a floor above " + folder + "/");
        }
    }
    std::string all;
    for (const auto& w : wrong) all += "\n  " + w;
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " includes reach up:" << all;
}

}  // namespace
}  // namespace nelvar
