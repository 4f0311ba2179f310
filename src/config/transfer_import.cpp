// The configuration import: a script runs line by line through a console session of its own,
// as a typed console command would, and every line that did something other than plain
// success is reported. A replacing import restarts the router into its factory configuration
// first.
#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/cli.h"
#include "config/defaults.h"
#include "config/transfer.h"
#include "core/access.h"
#include "core/console.h"
#include "core/files.h"
#include "core/hands.h"
#include "core/power.h"
#include "core/router.h"
#include "core/values.h"

namespace nelvar {

std::string_view withoutBOM(std::string_view text) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    return text.starts_with(bom) ? text.substr(bom.size()) : text;
}

std::vector<logical> splitScript(const std::string& whole) {
    const std::string_view text = withoutBOM(whole);
    std::string norm;
    norm.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\r') {
            norm += text[i];
        } else {
            norm += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') i++;
        }
    }

    std::vector<logical> out;
    std::string cur;
    int curLine = 0, depth = 0;
    bool inQuote = false;
    int number = 0;
    size_t start = 0;
    while (start <= norm.size()) {
        size_t end = norm.find('\n', start);
        if (end == std::string::npos) end = norm.size();
        std::string_view line(norm.data() + start, end - start);
        number++;
        if (cur.empty()) curLine = number;
        size_t lead = line.find_first_not_of(" \t");
        line.remove_prefix(lead == std::string_view::npos ? line.size() : lead);

        bool continued = false;
        for (size_t i = 0; i < line.size(); i++) {
            char c = line[i];
            if (c == '"') {
                inQuote = !inQuote;
            } else if (c == '\\') {
                if (i + 1 == line.size()) continued = true;
                i++;
            } else if (!inQuote && c == '{') {
                depth++;
            } else if (!inQuote && c == '}') {
                depth--;
            }
        }
        if (continued) {
            cur.append(line.substr(0, line.size() - 1));
        } else {
            cur.append(line);
            if (depth > 0 || inQuote) {
                cur += '\n';
            } else {
                out.push_back({curLine, std::move(cur)});
                cur.clear();
                depth = 0;
            }
        }
        if (end == norm.size()) break;
        start = end + 1;
    }
    if (!cur.empty()) out.push_back({curLine, std::move(cur)});
    return out;
}

std::string importDuration(int64_t millis) {
    if (millis <= 0) return "0s";
    if (millis < 1000) return fmt::format("{}ms", millis);
    int64_t h = millis / 3600000, m = millis / 60000 % 60, ms = millis % 60000;
    std::string secs = fmt::format("{}", ms / 1000);
    if (ms % 1000) {
        std::string frac = fmt::format("{:03}", ms % 1000);
        frac.erase(frac.find_last_not_of('0') + 1);
        secs += "." + frac;
    }
    if (h > 0) return fmt::format("{}h{}m{}s", h, m, secs);
    if (m > 0) return fmt::format("{}m{}s", m, secs);
    return secs + "s";
}

namespace {

constexpr size_t kReportText = 300;

// The line as a report shows it: at most 300 bytes, cut where a character begins.
std::string reportText(const std::string& line) {
    if (line.size() <= kReportText) return line;
    size_t cut = kReportText;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) cut--;
    return line.substr(0, cut) + "\u2026";
}

// A statement that only names a menu: it moves the session and does nothing else.
bool barePath(const std::string& stmt) {
    if (stmt.empty() || stmt[0] != '/' || stmt.find('=') != std::string::npos) return false;
    int words = 0;
    bool inWord = false;
    for (char c : stmt) {
        bool blank = c == ' ' || c == '\t';
        if (!blank && !inWord) words++;
        inWord = !blank;
    }
    return words <= 4;
}

// The refusal of the rights decision, which a line held to its writer's rights explains.
constexpr const char* kDenied = "not enough permissions (9)";

class Reporter {
  public:
    // heldBy says why a line was refused that its importer alone could have run.
    explicit Reporter(ImportReport& rep, std::string heldBy = {})
        : rep_(rep), heldBy_(std::move(heldBy)) {}

    void add(int line, const std::string& text, const char* status, std::string msg = {}) {
        if (!heldBy_.empty() && msg == kDenied) msg += ": " + heldBy_;
        rep_.Lines.push_back({line, text, status, std::move(msg)});
        const std::string_view s(status);
        if (s == "ok")
            rep_.OK++;
        else if (s == "warning")
            rep_.Warn++;
        else if (s == "error")
            rep_.Err++;
        else
            rep_.Skipped++;
    }

  private:
    ImportReport& rep_;
    std::string heldBy_;
};

// Whom an import of text from source acts as when who starts it, and why a line it refuses was
// refused when who alone would have run it (empty when nothing narrows who).
struct Importer {
    Identity who;
    std::string heldBy;
};

Importer importerOf(Router& r, const Identity& who, const ImportSource& source) {
    if (!source.From) return {who, {}};
    std::lock_guard<std::mutex> lock(r.mu);
    Importer out{withinHands(r, who, source.From), {}};
    if (!source.HeldBy.empty())
        out.heldBy = source.HeldBy + ", so it runs only within their rights";
    return out;
}

// Replaces the ports of a line by their names on this router; the last port that has no name
// here, or "" when every port could be named.
std::string mapPorts(std::string& line, const std::map<std::string, std::string>& ifMap) {
    std::string unmapped, out;
    re2::StringPiece in(line), word;
    const char* copied = line.data();
    while (RE2::FindAndConsume(&in, portWordPattern(), &word)) {
        out.append(copied, word.data() - copied);
        copied = word.data() + word.size();
        std::string name(word);
        auto it = ifMap.find(name);
        if (it != ifMap.end() && !it->second.empty()) {
            out += it->second;
        } else {
            if (it != ifMap.end()) unmapped = name;
            out += name;
        }
    }
    out.append(copied, line.data() + line.size() - copied);
    line = std::move(out);
    return unmapped;
}

// Runs one line that begins with ":".
void colonLine(CLI& cli, Reporter& rep, int number, const std::string& text,
               const std::string& line) {
    const std::string word = line.substr(0, line.find_first_of(" \t"));
    if (word == ":delay") {
        rep.add(number, text, "ok", "delay skipped while importing");
    } else if (word == ":local" || word == ":global" || word == ":log" || word == ":put" ||
               word == ":set") {
        Out res = cli.runOne(line, true);
        if (res.ok())
            rep.add(number, text, "ok");
        else
            rep.add(number, text, "warning", res.err->Msg);
    } else {
        // Not run is not a success: the import's answer must not say it went well.
        rep.add(number, text, "error",
                "script statement " + word + " is not supported by the simulator's import");
    }
}

// The pages a hotspot profile serves must be in the file store; the import cannot bring them.
void checkHotspotPages(Router& r, Reporter& rep) {
    const Menu* profiles = menuAt("/ip/hotspot/profile");
    if (!profiles) return;
    for (const auto& p : r.itemsOf(*profiles)) {
        std::string dir = p->get("html-directory-override");
        if (dir.empty()) dir = p->get("html-directory");
        dir = cleanPath(dir);
        if (dir.empty() || r.byName("/file", dir + "/login.html")) continue;
        rep.add(0, "/ip hotspot profile " + p->get("name"), "warning",
                "the login pages folder " + dir +
                    " is not in Files yet: upload it (Hotspot Pages > Upload, FTP, or clone the "
                    "router with pages). The default pages are shown until then.");
    }
}

// An export carries no login passwords, so the users an import adds from one come without a
// password; the report names them. The caller holds the router lock.
void reportNoPasswords(Router& r, const std::set<ItemP>& before, ImportReport& report,
                       Reporter& rep) {
    for (const ItemP& u : r.itemsOf(*menuAt("/user")))
        if (!before.count(u) && u->get("password").empty())
            report.NoPassword.push_back(u->get("name"));
    if (report.NoPassword.empty()) return;
    rep.add(0, "/user", "warning", noPasswordText(report.NoPassword));
}

void callKicks(const std::vector<std::function<void()>>& kicks) {
    for (const auto& kick : kicks) {
        try {
            kick();
        } catch (const std::exception& e) {
            problem(fmt::format("kick error: {}", e.what()));
        }
    }
}

}  // namespace

ImportReport importScript(Router& r, const std::string& text,
                          const std::map<std::string, std::string>& ifMap, const Identity& who,
                          bool internal, const DoneP& stop, const ImportSource& source) {
    const auto started = std::chrono::steady_clock::now();
    ImportReport report;
    const Importer importer = importerOf(r, who, source);
    Reporter rep(report, importer.heldBy);

    CLI cli(r);
    cli.who = importer.who;
    cli.read = joinHands(source.From, source.Read);
    cli.via = "import";
    cli.width = 100;
    cli.script = true;
    cli.lenient = true;
    cli.internal = internal;
    cli.parent = stop;

    // An import without a user would run with the rights of the program itself.
    if (who.User.empty()) {
        rep.add(0, "", "error", kDenied);
        report.Duration = "0s";
        return report;
    }
    std::set<ItemP> usersBefore;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        for (const ItemP& u : r.itemsOf(*menuAt("/user"))) usersBefore.insert(u);
    }
    for (const logical& l : splitScript(text)) {
        if (stop && stop->closed()) break;
        std::string line = trimSpace(l.text);
        if (line.empty() || line[0] == '#') continue;
        const std::string shown = reportText(line);

        if (!ifMap.empty()) {
            std::string unmapped = mapPorts(line, ifMap);
            if (!unmapped.empty() && line[0] != '/') {
                report.Commands++;
                rep.add(l.line, shown, "skipped",
                        unmapped + " is not mapped to an interface of this router");
                continue;
            }
        }

        if (line[0] == ':') {
            report.Commands++;
            colonLine(cli, rep, l.line, shown, line);
            continue;
        }

        for (const std::string& piece : splitTop(line)) {
            std::string stmt = trimSpace(piece);
            if (stmt.empty()) continue;
            const bool bare = barePath(stmt);
            cli.warnings.clear();
            Out res = cli.runOne(stmt, true);
            if (bare && res.ok() && cli.warnings.empty()) continue;
            report.Commands++;
            if (res.ok()) {
                if (cli.warnings.empty()) {
                    rep.add(l.line, shown, "ok");
                } else {
                    std::string joined;
                    for (const auto& w : cli.warnings) joined += (joined.empty() ? "" : "; ") + w;
                    rep.add(l.line, shown, "warning", joined);
                }
                continue;
            }
            // A line that did not run is an error, whatever kept it from running: a menu or
            // command the router lacks (a misspelt one looks the same) leaves the
            // configuration short of what the script meant.
            const std::string& err = res.err->Msg;
            if (cli.cwd == "/unsupported" && stmt[0] != '/') {
                rep.add(l.line, shown, "error", "belongs to a menu the simulator does not have");
            } else if (err.starts_with("bad command name") ||
                       err.starts_with("expected command name")) {
                rep.add(l.line, shown, "error", "not available in the simulator (" + err + ")");
                if (stmt[0] == '/') cli.cwd = "/unsupported";
            } else {
                rep.add(l.line, shown, "error", err);
            }
        }
    }

    {
        std::lock_guard<std::mutex> lock(r.mu);
        checkHotspotPages(r, rep);
        reportNoPasswords(r, usersBefore, report, rep);
        r.rebuildRoutes();
        r.updateSimLinks();
        r.syncSimPorts();
        r.markDirty();
        r.log("system,info", "configuration imported: %d commands, %d errors, %d warnings",
              report.Commands, report.Err, report.Warn);
    }
    report.Duration = importDuration(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count());
    return report;
}

namespace {

// Takes the router down into its factory configuration for a restarting import; the state
// the router had before. Called without the router lock.
std::string restartForImport(Router& r, bool replace, const std::string& modelKey) {
    std::string before;
    std::vector<std::function<void()>> kicks;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        r.log("system,info", "configuration import requested (router restarts)");
        before = r.state;
        // A router that is off stays off: the import only rebuilds its configuration.
        if (before != "off") r.state = "booting";
        r.epoch++;
        kicks = r.kickCopies();
    }
    callKicks(kicks);
    std::lock_guard<std::mutex> lock(r.mu);
    if (const Model* m = lookupModel(modelKey); m && m->Key != r.model.Key) {
        std::string serial = r.model.Serial;
        r.model = *m;
        r.model.Serial = serial;
    }
    if (replace)
        factoryKeeping(r, r.Opt.Password, false,
                       {"/user", "/ip/service", "/file", "/sim/settings", "/sim/port"}, false);
    else
        factoryKeeping(r, r.Opt.Password, true, {}, false);
    r.syncSimPorts();
    r.syncServices();
    r.clearDynamic();
    return before;
}

}  // namespace

ImportReport applyImport(Router& r, const std::string& text,
                         const std::map<std::string, std::string>& ifMap, const Identity& who,
                         bool replace, const std::string& modelKey, const ImportSource& source) {
    const bool restart = replace || !modelKey.empty();
    ImportReport report;
    std::string before;
    Err refused;
    if (restart) {
        // The restarting import runs its commands past the checks of a running router, so
        // only a user who may do everything may start it, with a text of such a user.
        const Importer importer = importerOf(r, who, source);
        std::lock_guard<std::mutex> lock(r.mu);
        refused = checkRights(r, Ctx::as(importer.who, "import"), allRights);
        if (refused) Reporter(report, importer.heldBy).add(0, "", "error", refused->Msg);
    }
    if (refused) {
        report.Duration = "0s";
    } else if (restart) {
        before = restartForImport(r, replace, modelKey);
        report = importScript(r, text, ifMap, who, true, nullptr, source);
    } else {
        report = importScript(r, text, ifMap, who, false, nullptr, source);
    }
    report.Mode = replace ? "replace" : "merge";
    {
        std::lock_guard<std::mutex> lock(r.mu);
        report.Model = r.model.Key;
    }
    if (restart && !refused && before != "off") r.finishBoot();
    return report;
}

void to_json(nlohmann::ordered_json& j, const ImportLine& l) {
    j = nlohmann::ordered_json::object();
    j["line"] = l.Line;
    j["text"] = l.Text;
    j["status"] = l.Status;
    if (!l.Msg.empty()) j["msg"] = l.Msg;
}

void to_json(nlohmann::ordered_json& j, const ImportReport& r) {
    j = nlohmann::ordered_json::object();
    j["commands"] = r.Commands;
    j["ok"] = r.OK;
    j["warn"] = r.Warn;
    j["err"] = r.Err;
    j["skipped"] = r.Skipped;
    j["lines"] = listOrNull(r.Lines);
    j["mode"] = r.Mode;
    j["model"] = r.Model;
    j["duration"] = r.Duration;
    if (!r.NoPassword.empty()) j["noPassword"] = r.NoPassword;
}

std::string noPasswordText(const std::vector<std::string>& users) {
    std::string names;
    for (const std::string& u : users) names += (names.empty() ? "" : ", ") + u;
    return "users added without a password, as an export carries none: " + names +
           "; set one with /user set NAME password=...";
}

}  // namespace nelvar
