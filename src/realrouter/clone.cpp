// Cloning: the router's configuration as a script the simulator can import, and its hotspot
// pages into the simulator's file store. Nothing on the router changes.
#include <ctime>

#include "config/transfer.h"
#include "core/files.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/values.h"
#include "proto/api_client.h"
#include "proto/ftp_client.h"
#include "realrouter/bridge.h"
#include "realrouter/ssh_client.h"

namespace nelvar {

namespace {

using namespace std::chrono_literals;

// 64 × 1,048,576 = 67,108,864 bytes. FTP hands this limit to each fetchTree call and the SCP loop
// starts its total again for each folder, so it does not cap a whole clone. The SCP message spells
// out "64 MiB" and has to change with it.
constexpr size_t pageBudget = 64u << 20;

// The pattern yields 19 characters, which fit the 32-byte buffer with the closing NUL. localtime_r
// fills a local tm, so threads do not share a static one.
std::string localNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// "7.14.2 (stable)" gives "7.14.2". Leading blanks are skipped, and a blank string gives "".
std::string firstWord(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_first_of(" \t\r\n", a);
    return s.substr(a, b == std::string::npos ? b : b - a);
}

// Builds the script menu by menu from print replies. It has no way to report failure: a call that
// fails just leaves its part out. dirs may end up with repeats, which cloneRouter removes.
void cloneAPI(APIClient& api, const Progress& progress, const RealOpts& o, std::string& script,
              std::vector<std::string>& dirs) {
    std::string version, model;
    if (APIResult r = api.Exec("/system/resource/print"); r.ok() && !r.rows.empty()) {
        const std::string v = r.rows[0].get("version");
        version = v.empty() ? "?" : firstWord(v);
        model = r.rows[0].get("board-name");
    }
    // The routerboard's model replaces the board name only when this call succeeds and the value
    // is not empty; otherwise the board name stays.
    if (APIResult r = api.Exec("/system/routerboard/print"); r.ok() && !r.rows.empty())
        if (std::string m = r.rows[0].get("model"); !m.empty()) model = m;
    // Each header line starts with "#", so an import reads them as comments.
    script = "# " + localNow() + " cloned by Nelvar from " + o.Host + " (RouterOS " + version +
             ")\n# by RouterOS " + version + "\n# model = " + model + "\n";
    progress("Connected to " + o.Host + " over the API (" + model + ", RouterOS " + version + ")");

    // Maps an interface's present name to its factory one, for example "wan" to "ether1".
    // Interfaces without a default-name stay out of the map.
    std::map<std::string, std::string> defaults;
    if (APIResult r = api.Exec("/interface/print"); r.ok())
        for (const Item& row : r.rows)
            if (std::string d = row.get("default-name"); !d.empty()) defaults[row.get("name")] = d;
    // The copy keeps the router's own port names, so each name maps to itself.
    const PortMapper same = [](const std::string& n) { return std::make_pair(n, true); };
    const auto dropWarning = [](const std::string&) {};
    ExportOpts eo;
    eo.Sensitive = true;
    // Counts the menus that answered, including those that gave no lines for the script.
    int read = 0;
    for (const std::string& path : exportOrder) {
        // The services are the PC's business in the simulator; a clone must not move them.
        if (path == "/ip/service") continue;
        const Menu* m = menuAt(path);
        if (!m) continue;
        APIResult r = api.Exec(path + "/print");
        // One menu that cannot be read, for instance because its package is not installed, must
        // not end the clone.
        if (!r.ok()) continue;
        read++;
        std::vector<ItemP> items;
        items.reserve(r.rows.size());
        // The rows are moved out of the reply, so r.rows must not be read after this loop.
        for (Item& row : r.rows) items.push_back(std::make_shared<Item>(std::move(row)));
        std::vector<std::string> lines = exportMenu(*m, items, same, defaults, dropWarning, eo);
        if (lines.empty()) continue;
        // "/ip/hotspot/profile" becomes "ip hotspot profile". The leading slash is cut first, or
        // it would turn into a space too; it is put back when the section line is written.
        std::string section = path.substr(1);
        for (char& ch : section)
            if (ch == '/') ch = ' ';
        script += "/" + section + "\n";
        for (const std::string& l : lines) script += l + "\n";
    }
    progress("Read " + std::to_string(read) +
             " menus over the API (read-only, nothing was changed on the router)");
    if (APIResult r = api.Exec("/ip/hotspot/profile/print"); r.ok())
        for (const Item& row : r.rows) {
            // A non-empty override wins over html-directory, since that is the folder the router
            // then serves.
            std::string d = row.get("html-directory-override");
            if (d.empty()) d = row.get("html-directory");
            if (!d.empty()) dirs.push_back(d);
        }
}

// Tells a real export from an error text, which RouterOS also sends as ordinary output. One line
// that starts with "# " and holds "by RouterOS" is enough, wherever it stands, so text before the
// export does no harm.
bool looksLikeExport(const std::string& out) {
    for (size_t start = 0; start < out.size();) {
        size_t nl = out.find('\n', start);
        std::string line = out.substr(start, nl == std::string::npos ? nl : nl - start);
        if (line.rfind("# ", 0) == 0 && line.find("by RouterOS") != std::string::npos) return true;
        // The last line may lack a newline; it has been tested by now, so the scan can stop.
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return false;
}

// script and dirs are written only after the output has passed as an export, so a failure leaves
// both untouched.
std::optional<RealError> cloneSSH(SSHClient& ssh, const Progress& progress, const RealOpts& o,
                                  std::string& script, std::vector<std::string>& dirs) {
    auto info = ssh.sysInfo();
    std::string version = firstWord(info["version"]);
    if (version.empty()) version = "?";
    std::string model = !info["model"].empty()   ? info["model"]
                        : !info["board"].empty() ? info["board"]
                                                 : "unknown model";
    progress("Connected to " + o.Host + " over SSH (" + model + ", RouterOS " + version + ")");
    // RouterOS 6 exports secrets by default and does not know show-sensitive; later versions leave
    // them out unless asked. An unknown version, "?", takes the newer form and relies on the
    // fallback below.
    std::string command = version.rfind("6.", 0) == 0 ? "/export" : "/export show-sensitive";
    const auto start = std::chrono::steady_clock::now();
    NetError err;
    std::string out = ssh.run(command, 180s, err);
    if (err.failed()) return RealError{"export over SSH failed: " + err.Msg, nullptr};
    // A rejected parameter comes back as text and not as a failed run, so the output decides. If
    // the second try fails too, out keeps the first answer and the error below quotes that one.
    if (!looksLikeExport(out) && command == "/export show-sensitive") {
        NetError err2;
        std::string plain = ssh.run("/export", 180s, err2);
        if (!err2.failed() && looksLikeExport(plain)) {
            progress("This RouterOS version does not know show-sensitive; used a plain /export");
            out = plain;
            command = "/export";
        }
    }
    if (!looksLikeExport(out)) {
        std::string said = trimSpace(out);
        if (said.size() > 200) said = said.substr(0, 200) + "…";
        return RealError{"the router did not return an export over SSH. It answered: " + said,
                         nullptr};
    }
    // Drops whatever was printed before the export. looksLikeExport has just found a line with
    // '#', so find cannot return npos here.
    out = out.substr(out.find('#'));
    const long lines = std::count(out.begin(), out.end(), '\n');
    // The clock started before the first command, so the time covers the fallback as well.
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", secs);
    progress("Ran " + command + " over SSH: " + std::to_string(lines) + " lines in " + took +
             "s (read-only, nothing was changed on the router)");
    std::string header = "# " + localNow() + " cloned by Nelvar from " + o.Host +
                         " over SSH (RouterOS " + version + ")\n";
    // Taken from info again and not from model, so that the words "unknown model" never reach the
    // script.
    const std::string givenModel = !info["model"].empty() ? info["model"] : info["board"];
    // The export's own model line wins; the header adds one only when the export has none.
    if (out.find("# model =") == std::string::npos && !givenModel.empty())
        header += "# model = " + givenModel + "\n";
    script = header + out;
    dirs = ssh.hotspotDirs();
    return std::nullopt;
}

// One page into the simulator's store; false when the store refused it.
bool storePage(Router& r, const Ctx& ctx, const std::string& path, const std::string& bytes,
               std::vector<std::string>& names) {
    // The cleaned name is both stored and reported, so the list matches the file store.
    const std::string name = cleanPath(path);
    // The lock covers only the store, not the download before it, so a slow router does not hold
    // up other users of r. The mutex is not recursive: nobody may call the clone while holding
    // r.mu.
    std::lock_guard<std::mutex> l(r.mu);
    if (r.putFile(ctx, name, bytes).err) return false;
    names.push_back(name);
    return true;
}

// The name= value of a line of "/file print terse", and whether it is a folder.
bool listingEntry(const std::string& line, std::string& name, bool& dir) {
    size_t at = 0;
    for (;;) {
        // Looks for "name=" as a key of its own. In "rename=x name=y" the first hit follows an
        // 'e', so the search moves on 5 characters and finds the second.
        at = line.find("name=", at);
        if (at == std::string::npos) return false;
        if (at == 0 ||
            !(std::isalnum(static_cast<unsigned char>(line[at - 1])) || line[at - 1] == '_'))
            break;
        at += 5;
    }
    size_t v = at + 5;
    name.clear();
    if (v < line.size() && line[v] == '"') {
        bool ok = false;
        std::string out;
        for (size_t i = v + 1; i < line.size(); i++) {
            // A backslash keeps the next character as it is, so an escaped quote does not end the
            // name.
            if (line[i] == '\\' && i + 1 < line.size()) {
                out += line[++i];
                continue;
            }
            if (line[i] == '"') {
                ok = true;
                break;
            }
            out += line[i];
        }
        if (ok) {
            name = out;
        } else {
            // Without a closing quote the name ends at the first blank: name="hotspot/a.html
            // type=x gives hotspot/a.html.
            size_t end = line.find_first_of(" \t", v);
            name = line.substr(v + 1, end == std::string::npos ? end : end - v - 1);
            while (!name.empty() && name.back() == '"') name.pop_back();
        }
    } else {
        size_t end = line.find_first_of(" \t\r", v);
        name = line.substr(v, end == std::string::npos ? end : end - v);
    }
    dir = line.find("type=directory") != std::string::npos;
    return true;
}

// One listing serves all folders, and the pages are then fetched one at a time. A failed listing
// ends the copy with an empty list, while a failed page is only noted and the rest go on.
std::vector<std::string> copyPagesSCP(Router& r, const Ctx& ctx, SSHClient& ssh,
                                      const std::vector<std::string>& dirs,
                                      const Progress& progress) {
    std::vector<std::string> names;
    NetError err;
    std::string listing = ssh.run("/file print terse", 60s, err);
    if (err.failed()) {
        progress("Hotspot pages were not copied: listing the router's files over SSH failed: " +
                 err.Msg);
        return names;
    }
    struct Entry {
        std::string name;
        bool dir;
    };
    std::vector<Entry> entries;
    for (size_t start = 0; start < listing.size();) {
        size_t nl = listing.find('\n', start);
        std::string line = listing.substr(start, nl == std::string::npos ? nl : nl - start);
        Entry e;
        // Lines without a name, such as blank ones, are dropped here.
        if (listingEntry(line, e.name, e.dir)) entries.push_back(e);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    for (const std::string& folder : dirs) {
        const std::string d = cleanPath(folder);
        int count = 0;
        size_t total = 0;
        std::vector<std::string> problems;
        for (const Entry& e : entries) {
            if (e.dir) continue;
            const std::string name = cleanPath(e.name);
            // The slash matters: "hotspot" must not take in "hotspot2/login.html". Both sides went
            // through cleanPath, so they compare alike.
            if (name.rfind(d + "/", 0) != 0) continue;
            const std::string last = name.substr(name.rfind('/') + 1);
            // The name goes onto the router's command line.
            if (hasControl(name)) {
                progress("  " + name + ": skipped (control characters in the name)");
                continue;
            }
            NetError ge;
            std::string bytes = ssh.scpGet("/" + name, ge);
            if (ge.failed()) {
                problems.push_back(last + ": " + ge.Msg);
                continue;
            }
            total += bytes.size();
            // The size is known only after the download, so the page that crosses the limit is
            // fetched but not stored. After 60 MiB, a 5 MiB page makes 65 and ends this folder;
            // exactly 64 still passes.
            if (total > pageBudget) {
                problems.push_back("stopped at 64 MiB");
                break;
            }
            if (storePage(r, ctx, name, bytes, names)) count++;
        }
        std::string line = count == 0 && problems.empty() ? "The router has no files under " + d
                                                          : "Copied " + std::to_string(count) +
                                                                " files from " + d + " via SCP";
        if (!problems.empty()) {
            line += " (";
            // At most three problems are quoted, to keep the progress line short.
            for (size_t i = 0; i < problems.size() && i < 3; i++)
                line += (i ? "; " : "") + problems[i];
            line += ")";
        }
        progress(line);
    }
    return names;
}

// Tries FTP first unless SSH was chosen, and turns to SCP only when FTP cannot be dialled and the
// method allows SSH. Once FTP is connected there is no change to SCP, even if a folder fails. ssh
// is null when the clone ran over the API.
std::vector<std::string> copyPages(Router& r, const Ctx& ctx, SSHClient* ssh,
                                   const std::vector<std::string>& dirs, const Progress& progress,
                                   const RealOpts& o) {
    std::vector<std::string> names;
    if (dirs.empty()) {
        progress("No hotspot html-directory configured on the router, so no pages to copy");
        return names;
    }
    // Carries the reason FTP was not used into the messages further down.
    std::string reason = "SSH only was chosen";
    if (o.Method != "ssh") {
        std::string ferr;
        if (auto f = ftpDial(o.ftpAddr(), o.User, o.Password, ferr)) {
            for (const std::string& folder : dirs) {
                int count = 0;
                std::string werr = f->fetchTree(
                    folder, pageBudget, [&](const std::string& path, const std::string& bytes) {
                        // Only pages the store accepted are counted.
                        if (storePage(r, ctx, path, bytes, names)) count++;
                    });
                std::string line =
                    "Copied " + std::to_string(count) + " files from " + folder + " via FTP";
                if (!werr.empty()) line += " (" + werr + ")";
                progress(line);
            }
            f->Close();
            return names;
        }
        reason = friendlyNetErr("FTP", o.ftpAddr(), NetError::text(ferr));
    }
    if (o.Method == "api") {
        progress(
            "Hotspot pages were not copied: " + reason +
            ". Turn FTP on with /ip service enable ftp and allow port 21 through the firewall.");
        return names;
    }
    // Owns a connection opened just for the pages and must outlive the copy; ssh only borrows it,
    // or the caller's.
    std::unique_ptr<SSHClient> own;
    if (!ssh) {
        NetError err;
        own = sshDial(o.sshAddr(), o.User, o.Password, err);
        if (!own) {
            progress("Hotspot pages were not copied: " + reason + ", and " +
                     friendlyNetErr("SSH", o.sshAddr(), err));
            return names;
        }
        ssh = own.get();
    }
    if (o.Method != "ssh") progress(reason + ". Copying the hotspot pages with SCP instead.");
    return copyPagesSCP(r, ctx, *ssh, dirs, progress);
}

}  // namespace

// The API connection is closed before the pages are copied, but an SSH one stays open because
// copyPages uses it again. out.files stays unset when no pages were asked for, which differs from
// an empty list. Page trouble is only reported through progress and does not fail the clone.
std::optional<RealError> cloneRouter(Router& r, const Ctx& ctx, const Progress& progress,
                                     const RealOpts& o, CloneResult& out) {
    Connection c;
    if (auto e = connectRouter(o, progress, c)) return e;
    std::vector<std::string> dirs;
    if (c.api) {
        cloneAPI(*c.api, progress, o, out.script, dirs);
        c.api->Close();
    } else if (auto e = cloneSSH(*c.ssh, progress, o, out.script, dirs)) {
        return e;
    }
    // Two hotspot profiles often share a folder; without uniqStrings it would be copied twice.
    if (o.Files) out.files = copyPages(r, ctx, c.ssh.get(), uniqStrings(dirs), progress, o);
    return std::nullopt;
}

}  // namespace nelvar
