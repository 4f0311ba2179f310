// The analysis of a configuration script before it is imported: where it comes from, which
// menus and ports it uses, and what of that this router lacks.
#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/transfer.h"
#include "core/hooks.h"
#include "core/models.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/values.h"

namespace nelvar {

const re2::RE2& portWordPattern() {
    static const RE2 re(
        "\\b(ether\\d+|combo\\d+|sfp-sfpplus\\d+|sfp28-\\d+|sfp\\d+|wlan\\d+|wifi\\d+)\\b");
    return re;
}

namespace {

// The digits of "ether10" and what comes before them; false without trailing digits.
bool splitNumber(const std::string& s, std::string_view& prefix, std::string_view& digits) {
    size_t i = s.size();
    while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') i--;
    if (i == s.size()) return false;
    for (size_t k = 0; k < i; k++)
        if (s[k] >= '0' && s[k] <= '9') return false;
    prefix = std::string_view(s).substr(0, i);
    digits = std::string_view(s).substr(i);
    return true;
}

// Compares two runs of digits by value, whatever their length.
int compareNumbers(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view d) {
        size_t nz = d.find_first_not_of('0');
        return nz == std::string_view::npos ? std::string_view() : d.substr(nz);
    };
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

void sortNatural(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end());
    // Natural order is not a strict weak order across mixed names; a stable sort stays in
    // bounds whatever the comparisons say.
    std::stable_sort(names.begin(), names.end(), naturalLess);
}

void uniqueSorted(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The menu path named by the leading words of a line beginning with "/": "/ip firewall
// filter add ..." and "/ip/firewall/filter add ..." both give "/ip/firewall/filter". bare is
// set when the line holds nothing but the path.
std::string leadingPath(const std::string& line, bool& bare) {
    std::vector<std::string> taken;
    size_t i = 0;
    bare = true;
    while (i < line.size()) {
        size_t start = line.find_first_not_of(" \t", i);
        if (start == std::string::npos) break;
        size_t end = line.find_first_of(" \t", start);
        if (end == std::string::npos) end = line.size();
        std::string w = line.substr(start, end - start);
        i = end;
        if (w.find('=') != std::string::npos || w == "add" || w == "set" || w == "remove" ||
            w[0] == '[') {
            bare = false;
            break;
        }
        taken.push_back(std::move(w));
    }
    std::string path;
    for (const auto& w : taken) {
        size_t a = 0;
        while (a < w.size()) {
            size_t slash = w.find('/', a);
            if (slash == std::string::npos) slash = w.size();
            if (slash > a) path += "/" + w.substr(a, slash - a);
            a = slash + 1;
        }
    }
    return path.empty() ? "/" : path;
}

// The name of the user that a line adds without a password ("add name=w group=write" in the
// menu /user, or "/user add ..."), as an export writes every user; "" for any other line.
std::string userAddedWithoutPassword(const std::string& menu, const std::string& line) {
    static const RE2 add("^(?:/user[ /])?add\\s");
    static const RE2 name("(?:^|\\s)name=(?:\"((?:[^\"\\\\]|\\\\.)*)\"|(\\S+))");
    static const RE2 password("(?:^|\\s)password=");
    const bool inUser = line.rfind("/user ", 0) == 0 || line.rfind("/user/add", 0) == 0;
    if ((menu != "/user" && !inUser) || !RE2::PartialMatch(line, add) ||
        RE2::PartialMatch(line, password))
        return "";
    std::string quoted, plain;
    if (!RE2::PartialMatch(line, name, &quoted, &plain)) return "";
    return quoted.empty() ? plain : quoted;
}

}  // namespace

bool naturalLess(const std::string& a, const std::string& b) {
    std::string_view pa, da, pb, db;
    if (splitNumber(a, pa, da) && splitNumber(b, pb, db) && pa == pb)
        return compareNumbers(da, db) < 0;
    return a < b;
}

std::vector<std::string> sortedKeysNatural(const std::set<std::string>& names) {
    std::vector<std::string> out(names.begin(), names.end());
    sortNatural(out);
    return out;
}

ScriptInfo analyzeScript(Router& r, const std::string& whole) {
    const std::string_view text = withoutBOM(whole);
    ScriptInfo info;
    info.Binary = text.substr(0, 512).find('\0') != std::string::npos;

    static const RE2 modelLine("(?m)^#\\s*model\\s*=\\s*(\\S+)");
    static const RE2 versionLine("(?m)^#.*by RouterOS\\s+(\\S+)");
    RE2::PartialMatch(text, modelLine, &info.ModelLine);
    RE2::PartialMatch(text, versionLine, &info.Version);
    if (!info.ModelLine.empty())
        if (const Model* m = matchModel(info.ModelLine)) {
            info.MatchKey = m->Key;
            info.MatchBoard = m->Board;
        }
    info.Sensitive = text.find("password=") == std::string::npos &&
                     (text.find("/ip hotspot user") != std::string::npos ||
                      text.find("/ppp secret") != std::string::npos);
    info.Lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;

    std::set<std::string> ports;
    // Prose or any other text names no menu and no script command: none of its lines counts.
    bool script = false;
    std::string menu;  // the menu the lines are in
    std::set<std::string> noPassword;
    for (const logical& l : splitScript(whole)) {
        const std::string line = trimSpace(l.text);
        if (line.empty() || line[0] == '#') continue;
        script = script || line[0] == '/' || line[0] == ':';
        if (line[0] == '/') menu = "";
        if (std::string name = userAddedWithoutPassword(menu, line);
            !name.empty() && !r.byName("/user", name))
            noPassword.insert(name);
        if (line[0] == '/') {
            bool bare = false;
            std::string path = leadingPath(line, bare);
            menu = path;
            if (menus.count(path))
                info.Menus.push_back(path);
            else if (path != "/" && !cmdPrefixes.count(path) && !specialCommands.count(path))
                info.Unsupported.push_back(path);
            if (bare) continue;
        }
        info.Commands++;
        re2::StringPiece in(line);
        std::string port;
        while (RE2::FindAndConsume(&in, portWordPattern(), &port)) ports.insert(port);
    }
    if (!script) info.Commands = 0;
    info.FullConfig =
        std::find(info.Menus.begin(), info.Menus.end(), "/interface/bridge") != info.Menus.end() ||
        std::find(info.Menus.begin(), info.Menus.end(), "/ip/address") != info.Menus.end() ||
        !info.ModelLine.empty();
    uniqueSorted(info.Menus);
    uniqueSorted(info.Unsupported);
    info.NoPassword.assign(noPassword.begin(), noPassword.end());
    info.Interfaces = sortedKeysNatural(ports);

    info.Current = r.model.Key;
    info.CurrentBoard = r.model.Board;
    std::set<std::string> known;
    if (const Menu* ifaces = menuAt("/interface"))
        for (const auto& it : r.itemsOf(*ifaces)) {
            info.Available.push_back(it->get("name"));
            known.insert(it->get("name"));
            if (const std::string& dn = it->get("default-name"); !dn.empty()) known.insert(dn);
        }
    sortNatural(info.Available);
    for (const auto& p : info.Interfaces)
        if (!known.count(p)) info.Missing.push_back(p);
    if (const Model* m = lookupModel(info.MatchKey); m && !info.MatchKey.empty()) {
        PortNames pn = m->portNames();
        std::set<std::string> has;
        for (const auto* list : {&pn.wired, &pn.sfp, &pn.wireless})
            has.insert(list->begin(), list->end());
        for (const auto& p : info.Interfaces)
            if (!has.count(p)) info.MissingIfSw.push_back(p);
    }
    return info;
}

void to_json(nlohmann::ordered_json& j, const ScriptInfo& s) {
    j = nlohmann::ordered_json::object();
    j["lines"] = s.Lines;
    j["commands"] = s.Commands;
    j["version"] = s.Version;
    j["modelLine"] = s.ModelLine;
    j["matchKey"] = s.MatchKey;
    j["matchBoard"] = s.MatchBoard;
    j["interfaces"] = listOrNull(s.Interfaces);
    j["missing"] = listOrNull(s.Missing);
    j["missingIfSwitched"] = listOrNull(s.MissingIfSw);
    j["menus"] = listOrNull(s.Menus);
    j["unsupported"] = listOrNull(s.Unsupported);
    j["fullConfig"] = s.FullConfig;
    j["sensitiveHidden"] = s.Sensitive;
    j["current"] = s.Current;
    j["currentBoard"] = s.CurrentBoard;
    j["available"] = listOrNull(s.Available);
    j["binary"] = s.Binary;
    j["noPassword"] = listOrNull(s.NoPassword);
}

}  // namespace nelvar
