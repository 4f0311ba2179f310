// Page sets of the hotspot: the active folder, what may be served from the store, the
// preview's sample values and the pre-flight check of a set.
#include "http/pages.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "core/access.h"
#include "core/engine.h"
#include "core/files.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/units.h"
#include "core/values.h"
#include "http/http.h"

namespace nelvar {

namespace {

// Reads the router's configuration and file table to find the folder of login pages, to decide
// whether a stored file may be served, and to report on a folder's pages. The report is driven by
// checkHotspotDir, which loads the folder once and hands the texts and the set of relative names
// to the scanners. These append to lists passed in by reference, so findings stand in call order,
// and references are gathered from all pages before missing files and outside hosts are summed up.
// The remaining functions supply content types, readable sizes, octal escapes and sample variables
// for a preview.
bool isFolder(const Item& row) { return row.get("type") == "directory"; }

// Purely textual: "hotspot/img/a.png" gives "hotspot/img", and a name without a slash gives "".
// That empty result is what ends the upward walk in servablePageFile.
std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

struct MimeType {
    std::string_view ext;
    const char* type;
};

// Extensions carry their dot and are in lower case, because contentType compares them exactly with
// what fileExt returns. The order does not matter, as the table is searched from end to end.
const MimeType kMimeTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

}  // namespace

// The first enabled server whose profile exists decides. A server naming a profile that is not
// there is passed over, not treated as an error, so a later server can still supply the folder.
std::string activeHotspotDir(Router& r) {
    for (const ItemP& s : r.itemsOf(*menuAt("/ip/hotspot"))) {
        if (s->B("disabled")) continue;
        ItemP p = r.byName("/ip/hotspot/profile", s->get("profile"));
        if (!p) continue;
        // The override is listed first and so wins over html-directory; "hotspot" stands in when
        // both are empty.
        return cleanPath(firstNonEmpty(
            {p->get("html-directory-override"), p->get("html-directory"), "hotspot"}));
    }
    // Reached when no enabled server leads to a profile, so callers get a folder name even on a
    // router without a hotspot.
    return "hotspot";
}

// A file counts as part of a page set when its own folder or one further up holds a login.html.
// For "hotspot/img/logo.png" the walk tries "hotspot/img/login.html", then "hotspot/login.html".
// The top level itself is not tried: a file there has the parent "", the loop does not run and the
// answer is false. Folders and backups are refused before the walk, wherever they lie.
bool servablePageFile(Router& r, const Item& row) {
    if (isFolder(row) || isBackup(row)) return false;
    for (std::string dir = parentOf(row.get("name")); !dir.empty(); dir = parentOf(dir)) {
        // A folder that happens to be called login.html does not make its parent a page set.
        ItemP login = r.byName("/file", dir + "/login.html");
        if (login && !isFolder(*login)) return true;
    }
    return false;
}

std::string contentType(std::string_view name) {
    std::string ext = fileExt(name);
    for (const MimeType& m : kMimeTypes)
        if (m.ext == ext) return m.type;
    // An extension outside the table gets the generic binary type, so the caller has a usable
    // value for each name.
    return "application/octet-stream";
}

// Takes a byte count as text and picks the largest unit that it reaches, in steps of 1024: "1536"
// becomes "1.5 KiB" and "500" stays "500 B".
std::string niceBytes(const std::string& text) {
    char* end = nullptr;
    double x = std::strtod(text.c_str(), &end);
    // The whole text has to be a number: "12x" leaves end on the "x" and counts as 0, giving "0
    // B".
    if (text.empty() || !end || *end != '\0') x = 0;
    if (x >= 1073741824.0) return fmt::format("{:.1f} GiB", x / 1073741824.0);
    if (x >= 1048576.0) return fmt::format("{:.1f} MiB", x / 1048576.0);
    if (x >= 1024.0) return fmt::format("{:.1f} KiB", x / 1024.0);
    return fmt::format("{:.0f} B", x);
}

// Writes each byte as a backslash and three octal digits, the form that the sample chap-id and
// chap-challenge in previewVars have. The letter "A" (65) gives 1, 0 and 1, so "\101"; 255 gives
// "\377". The width is fixed, so a digit that follows cannot be read as part of the escape.
std::string octal(std::string_view bytes) {
    std::string out;
    // The bytes must be taken as unsigned: a negative char would shift to a negative first digit
    // and yield a character outside "0" to "3".
    for (unsigned char c : bytes) {
        out += '\\';
        out += static_cast<char>('0' + (c >> 6));
        out += static_cast<char>('0' + ((c >> 3) & 7));
        out += static_cast<char>('0' + (c & 7));
    }
    return out;
}

// Starts from the values of a visitor who is not logged in and overwrites some of them for the
// state asked for. An unrecognised state, or a plain login page, keeps the starting values. Only
// the identity comes from the router, and it is empty when there is no such item; the links name
// files of the page set, so that following them in a preview leads to its other pages.
PageVars previewVars(Router& r, const std::string& state) {
    ItemP id = r.single("/system/identity");
    PageVars v = {
        {"identity", id ? id->get("name") : ""},
        {"hostname", kPortalHostName},
        {"server-name", "hotspot1"},
        {"server-address", "10.5.50.1:80"},
        {"link-login", "login.html"},
        {"link-login-only", "login.html"},
        {"link-logout", "logout.html"},
        {"link-status", "status.html"},
        {"link-redirect", "status.html"},
        {"link-redirect-esc", "status.html"},
        {"link-advert", "status.html"},
        {"link-orig", kPortalDestination},
        {"link-orig-esc", queryEscape(kPortalDestination)},
        {"mac", "AA:BB:CC:12:34:56"},
        {"mac-esc", "AA%3ABB%3ACC%3A12%3A34%3A56"},
        {"username", ""},
        {"login-by", ""},
        {"error", ""},
        {"error-orig", ""},
        {"logged-in", "no"},
        {"trial", "no"},
        {"chap-id", "\\001"},
        {"chap-challenge",
         "\\123\\045\\067\\201\\002\\377\\020\\030\\040\\050\\060\\070\\100\\110\\120\\130"},
        {"popup", "true"},
        {"refresh-timeout", "1m"},
        {"refresh-timeout-secs", "60"},
        {"interface-name", "bridge-hotspot"},
        {"host-ip", "10.5.50.23"},
        {"ip", "10.5.50.23"},
        {"uptime", ""},
        {"session-time-left", ""},
        {"session-time-left-secs", ""},
        {"bytes-in", "0"},
        {"bytes-out", "0"},
        {"packets-in", "0"},
        {"packets-out", "0"},
        {"bytes-in-nice", "0 B"},
        {"bytes-out-nice", "0 B"},
        {"remain-bytes-total", ""},
        {"blocked", "no"},
        {"plain-passwd", "yes"},
        {"http-status", "200 OK"},
        {"session-id", ""},
        {"var", ""},
    };
    // A failed login shows the message and the name that was tried, while logged-in stays "no".
    if (state == "error") {
        v["error"] = v["error-orig"] = "invalid username or password";
        v["username"] = "a7k2mp";
    } else if (state == "alogin" || state == "logout" || state == "status") {
        // These values have to agree with each other, since a page may show several forms of the
        // same one: 47m26s is 47 * 60 + 26 = 2846 seconds, and 2483107 bytes divided by 1048576 is
        // 2.4 MiB.
        v["logged-in"] = "yes";
        v["username"] = "a7k2mp";
        v["login-by"] = "http-chap";
        v["uptime"] = "12m34s";
        v["session-time-left"] = "47m26s";
        v["session-time-left-secs"] = "2846";
        v["bytes-in"] = "2483107";
        v["bytes-out"] = "48213558";
        v["bytes-in-nice"] = "2.4 MiB";
        v["bytes-out-nice"] = "46.0 MiB";
        v["remain-bytes-total"] = "953.6 MiB";
        v["session-id"] = "*1A";
    }
    return v;
}

namespace {

// What the check finds in one page or style sheet.
struct pageScan {
    // Kept in the order found, so a reference that occurs twice is listed twice.
    std::vector<std::string> missing;  // "file → reference"
    // A set, so a host used by many pages is reported once, and in sorted order.
    std::set<std::string> hosts;
};

// The host (with its port) of an absolute or scheme-relative URL; "" when it names none.
std::string urlHost(std::string_view url) {
    size_t at = url.find("//");
    std::string_view rest = url.substr(at + 2);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t user = rest.rfind('@'); user != std::string_view::npos) rest = rest.substr(user + 1);
    return std::string(rest);
}

// Collects src, href and url(...) values from one text, then sorts them into outside hosts, files
// that are present and files that are missing. rel is the text's own name within the folder and
// files holds names relative to the same folder. Results are added to out, which gathers those of
// all pages.
void scanReferences(const std::string& rel, const std::string& text,
                    const std::set<std::string>& files, pageScan& out) {
    // The value may not contain "#", so an attribute with a fragment does not match at all.
    // Exactly one of the two groups takes part in a match, depending on the quotes; the other
    // comes back empty.
    static const RE2 attr("(?i)(?:src|href)\\s*=\\s*(?:\"([^\"'#]*)\"|'([^\"'#]*)')");
    static const RE2 url("(?i)url\\(\\s*['\"]?([^'\")]*)['\"]?\\s*\\)");
    std::vector<std::string> values;
    // FindAndConsume moves this view past each match, which is why it is set back to the whole
    // text before the second pattern runs.
    re2::StringPiece in(text);
    std::string dq, sq;
    while (RE2::FindAndConsume(&in, attr, &dq, &sq)) values.push_back(dq.empty() ? sq : dq);
    in = re2::StringPiece(text);
    std::string u;
    while (RE2::FindAndConsume(&in, url, &u)) values.push_back(u);
    for (const std::string& raw : values) {
        std::string v = trimSpace(raw);
        if (v.empty()) continue;
        bool skip = false;
        // Values starting with a page variable are known only once the router fills them in, and
        // the other prefixes name no file in the folder.
        for (const char* p : {"$(", "data:", "mailto:", "javascript:", "tel:"})
            skip = skip || v.rfind(p, 0) == 0;
        if (skip) continue;
        if (v.rfind("http://", 0) == 0 || v.rfind("https://", 0) == 0 || v.rfind("//", 0) == 0) {
            std::string host = urlHost(v);
            if (!host.empty()) out.hosts.insert(host);
            continue;
        }
        // The query and fragment are not part of a file's name: "style.css?v=2" is looked up as
        // "style.css".
        std::string path = v.substr(0, v.find('?'));
        path = path.substr(0, path.find('#'));
        // A leading "/" counts from the top of the page folder, anything else from the folder of
        // the referring file. In "css/style.css", "../img/bg.png" becomes "css/../img/bg.png"
        // before cleanPath.
        std::string target =
            path.rfind("/", 0) == 0 ? cleanPath(path) : cleanPath(parentOf(rel) + "/" + path);
        // Addresses such as "/login" or "/status" are answered by the router itself and have no
        // file. "login.html" does not end in "login", so it is still looked up.
        if (target.empty() || target.ends_with("login") || target.ends_with("logout") ||
            target.ends_with("status"))
            continue;
        if (!files.count(target)) out.missing.push_back(rel + " \u2192 " + path);
    }
}

// The tags of a page, as a router would replace them, against what the page language knows.
void scanTags(const std::string& rel, const std::string& text, std::vector<checkItem>& items) {
    static const RE2 tag("\\$\\(([^)]*)\\)");
    re2::StringPiece in(text);
    std::string inner;
    // Goes up on each "if" and down on each "endif"; anything but 0 at the end is reported.
    int balance = 0;
    bool jquery = false;
    std::set<std::string> unknown;
    while (RE2::FindAndConsume(&in, tag, &inner)) {
        std::string t = trimSpace(inner);
        // An empty "$()" cannot name a variable, so it counts as script.
        if (t.empty()) {
            jquery = true;
            continue;
        }
        // Only the first word matters: "if trial == 'yes'" is taken as "if", so the quotes in the
        // condition are not mistaken for a jQuery selector.
        std::string word = t.substr(0, t.find_first_of(" \t\r\n\f\v"));
        if (word == "if") balance++;
        if (word == "endif") balance--;
        // Has to come before the guess below, so that a name the page language knows is never
        // reported.
        if (knownPageVars(word)) continue;
        // Quotes, dots and "#" are typical of selectors such as $('.box'); a word without them
        // that is not one of these script names is reported as an unknown variable.
        if (word.find_first_of("'\".#") != std::string::npos || word == "this" ||
            word == "document" || word == "window" || word == "function")
            jquery = true;
        else
            unknown.insert(word);
    }
    if (balance != 0)
        items.push_back({"error",
                         rel + ": $(if \u2026) and $(endif) are not balanced. The router "
                               "will cut parts of the page.",
                         {}});
    if (jquery)
        items.push_back({"warn",
                         rel + " uses jQuery-style $(\u2026) inside the HTML. MikroTik "
                               "replaces $(\u2026) in .html files, so use jQuery(\u2026) "
                               "or move the code into a .js file.",
                         {}});
    if (!unknown.empty())
        items.push_back(
            {"warn",
             rel + " uses unknown variables: " + join({unknown.begin(), unknown.end()}, ", ") +
                 ". They will be replaced with nothing.",
             {}});
}

// Adds findings on three points: where the form posts, whether the voucher field has the expected
// name, and how the password travels. text is the content of login.html, files the relative names
// in the folder. papAllowed matters only when the page shows no sign of CHAP.
void checkLoginPage(const std::string& text, const std::set<std::string>& files, bool papAllowed,
                    std::vector<checkItem>& items) {
    static const RE2 form("(?i)<form[^>]*action\\s*=\\s*(?:\"([^\"']*)\"|'([^\"']*)')");
    std::string dq, sq;
    if (RE2::PartialMatch(text, form, &dq, &sq)) {
        std::string action = dq.empty() ? sq : dq;
        // The closing bracket is left out on purpose of the search text, so that both
        // $(link-login) and $(link-login-only) are accepted.
        if (action.find("$(link-login") == std::string::npos)
            items.push_back({"warn",
                             "The login form posts to " + quoteText(action) +
                                 ". Use $(link-login-only) so it works on any router address.",
                             {}});
        else
            items.push_back({"ok", "The login form posts to " + action + ".", {}});
    } else {
        items.push_back(
            {"error", "login.html has no <form>. Customers have no way to enter a voucher.", {}});
    }
    // The three spellings cover double quotes, single quotes and no quotes around the value.
    if (text.find("name=\"username\"") != std::string::npos ||
        text.find("name='username'") != std::string::npos ||
        text.find("name=username") != std::string::npos)
        items.push_back({"ok", "The username field is named \"username\".", {}});
    else
        items.push_back({"error",
                         "No input named \"username\". MikroTik expects the voucher code in a "
                         "field called username.",
                         {}});
    // The lowered copy serves only the md5 search, since scripts write the name as hexMD5;
    // variable names are searched in the text as it stands.
    std::string low = text;
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text.find("chap-id") != std::string::npos && low.find("md5") != std::string::npos) {
        items.push_back({"ok",
                         "CHAP login (hexMD5 with $(chap-id)) is supported, so the password is "
                         "not sent in clear text.",
                         {}});
        // Both are needed: the page must mention md5.js, and the file must lie directly in the
        // page folder, as names in files are relative to it.
        if (text.find("md5.js") == std::string::npos || !files.count("md5.js"))
            items.push_back(
                {"warn",
                 "login.html uses hexMD5 but md5.js is not in the folder or not linked.",
                 {}});
    } else if (papAllowed) {
        items.push_back({"info",
                         "The page uses plain-text (PAP) login. It works because http-pap is "
                         "enabled in the server profile.",
                         {}});
    } else {
        items.push_back({"warn",
                         "The page sends the password in plain text but the hotspot profile does "
                         "not allow http-pap. Enable http-pap in the server profile or use CHAP "
                         "(md5.js).",
                         {}});
    }
}

// Tells checkLoginPage whether a plain-text login can work.
bool papAllowed(Router& r) {
    ItemP profile;
    for (const ItemP& s : r.itemsOf(*menuAt("/ip/hotspot")))
        if (ItemP p = r.byName("/ip/hotspot/profile", s->get("profile"))) profile = p;
    // With no server leading to a profile, the one named hsprof1 is tried; if that is absent too,
    // the answer is false.
    if (!profile) profile = r.byName("/ip/hotspot/profile", "hsprof1");
    return profile && profile->get("login-by").find("http-pap") != std::string::npos;
}

}  // namespace

// Loads the folder first, since each check needs the full set of names, then adds findings in a
// fixed order: required and optional pages, tags, login form, references, outside hosts, storage.
// A folder without files ends early with a single error and leaves anyFiles unset.
hsCheck checkHotspotDir(Router& r, const std::string& folderIn) {
    hsCheck res;
    const std::string folder = cleanPath(folderIn);
    std::map<std::string, std::string> texts;  // relative name to content, sorted
    std::set<std::string> names;
    for (const ItemP& row : r.filesUnder(folder)) {
        const std::string& name = row->get("name");
        // An entry whose name equals the folder has nothing after it, and the substr below would
        // throw for a start beyond its end.
        if (isFolder(*row) || name == folder) continue;
        // Drops the folder and its slash: "hotspot/css/a.css" becomes "css/a.css".
        std::string rel = folder.empty() ? name : name.substr(folder.size() + 1);
        std::string data = fileBytes(*row);
        // Every file counts towards the storage needed, but only the texts of pages and style
        // sheets are kept.
        res.size += static_cast<int64_t>(data.size());
        // Must stay ahead of the move below only in so far as rel is used there as well; data's
        // size has to be taken before it is moved away.
        names.insert(rel);
        if (rel.ends_with(".html") || rel.ends_with(".css")) texts[rel] = std::move(data);
    }
    if (names.empty()) {
        res.items.push_back({"error", "The folder " + folder + " has no files.", {}});
        res.size = 0;
        return res;
    }
    res.anyFiles = true;
    res.files.assign(names.begin(), names.end());

    auto& items = res.items;
    const bool hasLogin = names.count("login.html") > 0;
    if (hasLogin)
        items.push_back({"ok", "login.html found.", {}});
    else
        items.push_back(
            {"error", "login.html is missing. The router needs it to show the login page.", {}});
    for (const char* page : {"alogin.html", "status.html", "logout.html", "error.html",
                             "redirect.html", "rlogin.html"}) {
        if (names.count(page)) continue;
        std::string p = page;
        // The three pages of an ordinary login, session and logout earn a warning, the others only
        // a note.
        bool warn = p == "status.html" || p == "alogin.html" || p == "logout.html";
        items.push_back({warn ? "warn" : "info",
                         p + " is missing. Customers will see a plain page at that step.",
                         {}});
    }
    const bool pap = papAllowed(r);

    pageScan scan;
    for (const auto& [rel, text] : texts) {
        // Tags are checked in .html files only, as the router does not replace them in style
        // sheets; references are followed in both.
        if (rel.ends_with(".html")) scanTags(rel, text, items);
        scanReferences(rel, text, names, scan);
    }
    // hasLogin ensures that the entry exists, because each .html name was also stored in texts;
    // otherwise the lookup would add an empty page.
    if (hasLogin) checkLoginPage(texts["login.html"], names, pap, items);

    if (scan.missing.empty()) {
        items.push_back(
            {"ok", "Every local image, stylesheet and script the pages reference is present.", {}});
    } else {
        // At most eight are spelled out: with 11 missing, the list shows 8 and then "…and 3 more".
        std::vector<std::string> shown(
            scan.missing.begin(),
            scan.missing.begin() + static_cast<long>(std::min<size_t>(8, scan.missing.size())));
        if (scan.missing.size() > 8)
            shown.push_back(fmt::format("\u2026and {} more", scan.missing.size() - 8));
        items.push_back(
            {"error", "Missing files referenced by the pages: " + join(shown, "; "), {}});
    }
    if (!scan.hosts.empty()) {
        std::vector<std::string> hosts(scan.hosts.begin(), scan.hosts.end());
        items.push_back({"warn",
                         fmt::format("The pages load {} external host(s) before the customer has "
                                     "logged in. Add them to the walled garden or bundle the "
                                     "files locally: {}",
                                     hosts.size(), join(hosts, ", ")),
                         hosts});
    }
    // An estimate from the model's nominal storage, not a measurement: up to 16 MB a quarter
    // counts as free, above that 55 percent. A 16 MB board gives 4 MiB, so pages over 2 MiB draw a
    // warning and pages over 4 MiB an error; a 128 MB board gives about 70.4 MiB.
    const double storage = static_cast<double>(r.model.HddMB) * 1048576.0;
    const int64_t free = static_cast<int64_t>(r.model.HddMB <= 16 ? storage / 4 : storage * 0.55);
    const std::string total = humanBytes(static_cast<double>(res.size));
    const std::string freeText = humanBytes(static_cast<double>(free));
    // The larger bound has to be tested first, or pages that do not fit would only get the warning
    // for more than half.
    if (res.size > free)
        items.push_back({"error",
                         "The pages take " + total + " but a " + r.model.Board +
                             " has only about " + freeText + " free storage.",
                         {}});
    else if (res.size > free / 2)
        items.push_back({"warn",
                         "The pages take " + total + ", more than half of the " + r.model.Board +
                             "'s free storage (" + freeText + ").",
                         {}});
    else
        items.push_back(
            {"ok", "Total size " + total + " fits comfortably on a " + r.model.Board + ".", {}});
    return res;
}

}  // namespace nelvar
