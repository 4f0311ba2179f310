// Configuration scripts (.rsc): the export of the configuration as RouterOS console commands,
// the import that runs such a script line by line, and the analysis that describes a script
// before it is imported. Line feeds only; one block per menu; values quoted the router's way.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types.h"

namespace re2 {
class RE2;
}

namespace nelvar {

struct Router;
struct Menu;

inline constexpr const char* kDefaultScriptName = "nelvar-config.rsc";

// ---- export (transfer_export.cpp) ----

// One export request, as the browser console sends it.
struct ExportOpts {
    std::vector<std::string> Sections{};  // section keys; empty: all but "services"
    bool Sensitive = false;
    std::string Target{};  // catalogue key of the model the script is for; empty: own model
    bool Full = false;     // a whole configuration for a freshly reset router
    bool Wrap = false;
    std::string FileName{};  // named in the apply instructions; empty: kDefaultScriptName
    std::string Prefix{};    // only menus whose path begins with it; empty or "/": all
};

struct ExportResult {
    std::string Script{};
    std::vector<std::string> Warnings{};  // distinct, in the order they arose
    int Lines = 0;                        // item command lines written
    int Skipped = 0;
    std::string Target{};  // key of the model the script was made for
};

struct exportSection {
    std::string Key;
    std::string Title;
    std::vector<std::string> Paths;
};

// The sections in the order the browser console shows them.
extern const std::vector<exportSection> exportSections;
// Every exported menu path, in the order a script writes them.
extern const std::vector<std::string> exportOrder;
// Fields whose values name interfaces and follow the port mapping, in order.
extern const std::vector<std::string> ifaceRefFields;
// The section key of an exported menu path, or "" for a path of no section.
const std::string& sectionOf(const std::string& path);

// The target's name for a port and whether the target has it.
using PortMapper = std::function<std::pair<std::string, bool>(const std::string& name)>;

// The whole export; the caller holds the router lock.
ExportResult exportScript(Router& r, const ExportOpts& opts);
// The script of a menu-path prefix (empty: everything) as the console and the export verb
// write it; "/ip/service" alone also writes the service ports. The caller holds the lock.
std::string exportConfig(Router& r, const std::string& prefix, bool sensitive);
// The command lines of one menu's items, without header and line ends. currentDefault maps
// an interface's current name to its default name. Only Sensitive of opts is read.
std::vector<std::string> exportMenu(const Menu& m, const std::vector<ItemP>& items,
                                    const PortMapper& mapPort,
                                    const std::map<std::string, std::string>& currentDefault,
                                    const std::function<void(const std::string&)>& warn,
                                    const ExportOpts& opts);
// A factory item, which a script sets rather than adds.
bool isDefaultItem(const Menu& m, const Item& it);
// A value as written after "=" in a command line.
std::string rosQuote(const std::string& value);
// A command line continued with a backslash and four blanks past 90 bytes.
std::string wrapLine(const std::string& line);

// The browser reads an empty list as null.
nlohmann::ordered_json listOrNull(nlohmann::ordered_json list);

void to_json(nlohmann::ordered_json& j, const ExportResult& r);
void to_json(nlohmann::ordered_json& j, const exportSection& s);
// Reads the members that are present and of the right type; anything else keeps its default.
ExportOpts exportOptsFromJSON(const nlohmann::ordered_json& j);

// ---- import (transfer_import.cpp) ----

// One logical line of a script: a command with its continuations and blocks joined.
struct logical {
    int line = 0;  // its first physical line, from 1
    std::string text;
};

std::vector<logical> splitScript(const std::string& text);
// The script without the byte-order mark that some editors put before its first line.
std::string_view withoutBOM(std::string_view text);

struct ImportLine {
    int Line = 0;  // 0 for the closing warnings
    std::string Text;
    std::string Status;  // "ok", "warning", "error" or "skipped"
    std::string Msg;
};

struct ImportReport {
    int Commands = 0;
    int OK = 0;
    int Warn = 0;
    int Err = 0;
    int Skipped = 0;
    std::vector<ImportLine> Lines;
    std::string Mode;  // "replace" or "merge"
    std::string Model;
    std::string Duration;
    // The users the import added without a password: an export carries none.
    std::vector<std::string> NoPassword;
};

// Where an imported text came from when it is not its importer's own: a file of the store,
// the hands its contents came through (fileHands), with those of whatever the importer's job
// had read. The import runs within the rights of them all, and a line refused for them says
// so, in the words of HeldBy (fileBinders).
struct ImportSource {
    std::string HeldBy;
    Hands From;
    Hands Read;
};

// Runs a script through a console session of its own acting as who, in the engine's lenient
// mode.
// ifMap renames ports of the script (a name mapped to "" has no port here). Internal lets the
// commands run while the router boots. stop, when closed, ends the import and the command
// it runs. Must be called without the router lock.
ImportReport importScript(Router& r, const std::string& text,
                          const std::map<std::string, std::string>& ifMap, const Identity& who,
                          bool internal, const DoneP& stop = nullptr,
                          const ImportSource& source = {});
// An import as the browser console asks for it: a merge, or with replace or a model key a
// restart into the factory configuration first. Must be called without the router lock.
ImportReport applyImport(Router& r, const std::string& text,
                         const std::map<std::string, std::string>& ifMap, const Identity& who,
                         bool replace, const std::string& modelKey,
                         const ImportSource& source = {});

// "0s", "850ms", "1.204s", "2m5.1s", "1h0m0s": milliseconds in the duration text form.
std::string importDuration(int64_t millis);

void to_json(nlohmann::ordered_json& j, const ImportLine& l);
void to_json(nlohmann::ordered_json& j, const ImportReport& r);
// What an import's report says of the users it added without a password (NoPassword).
std::string noPasswordText(const std::vector<std::string>& users);

// The stand-alone commands /export and /import and the engine's export verb; once at start.
void registerTransferCommands();

// ---- analysis (transfer_analyze.cpp) ----

// A port name standing as a word of its own in a text ("sfp28-1" whole, not "sfp28").
const re2::RE2& portWordPattern();

struct ScriptInfo {
    int Lines = 0;
    int Commands = 0;
    std::string Version;
    std::string ModelLine;
    std::string MatchKey;
    std::string MatchBoard;
    std::vector<std::string> Interfaces;
    std::vector<std::string> Missing;
    std::vector<std::string> MissingIfSw;
    std::vector<std::string> Menus;
    std::vector<std::string> Unsupported;
    bool FullConfig = false;
    bool Sensitive = false;
    std::string Current;
    std::string CurrentBoard;
    std::vector<std::string> Available;
    bool Binary = false;
    // The users the script adds without a password that this router does not have: they come
    // without one, whether the import replaces the configuration or merges into it.
    std::vector<std::string> NoPassword;
};

// Describes a script without running it; the caller holds the router lock.
ScriptInfo analyzeScript(Router& r, const std::string& text);

// ether2 before ether10; otherwise byte order.
bool naturalLess(const std::string& a, const std::string& b);
std::vector<std::string> sortedKeysNatural(const std::set<std::string>& names);

void to_json(nlohmann::ordered_json& j, const ScriptInfo& s);

}  // namespace nelvar
