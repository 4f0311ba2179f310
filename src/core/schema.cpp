#include "core/schema.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "core/platform.h"

namespace nelvar {

// Made before any other static of the program: the schema is built into them while the
// others are still being made (see earlyBuild below).
__attribute__((init_priority(101))) std::unordered_map<std::string, const Menu*> menus;
__attribute__((init_priority(101))) std::vector<const Menu*> menuList;
__attribute__((init_priority(101))) std::set<std::string> cmdPrefixes;

__attribute__((init_priority(101))) const std::set<std::string> specialCommandHelp = {
    "/system/reboot",     "/system/shutdown",       "/system/reset-configuration",
    "/system/backup/save", "/system/backup/load",   "/system/check-installation",
    "/ping",              "/tool/ping",             "/tool/traceroute",
    "/tool/bandwidth-test", "/tool/fetch",          "/export",
    "/import",            "/password",              "/quit",
    "/beep",              "/sim/power-on",          "/sim/generate-vouchers",
    "/sim/change-model",  "/sim/factory-defaults",
};

const std::vector<std::string> defaultListCommands = {
    "add", "comment", "disable", "enable", "export", "find", "get",
    "print", "remove", "set", "unset", "listen", "getall"};
const std::vector<std::string> defaultSingleCommands = {"export", "get", "print",
                                                        "set", "listen", "getall"};

namespace {

std::deque<Menu>& storage() {
    static std::deque<Menu> s;
    return s;
}

// Each piece of s between the separators, in order; s itself when it holds none.
template <class F>
void eachPiece(std::string_view s, char sep, F&& f) {
    for (;;) {
        size_t p = s.find(sep);
        f(s.substr(0, p));
        if (p == std::string_view::npos) return;
        s.remove_prefix(p + 1);
    }
}

std::vector<std::string> pieces(std::string_view s, char sep) {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(std::count(s.begin(), s.end(), sep)) + 1);
    eachPiece(s, sep, [&](std::string_view w) { out.emplace_back(w); });
    return out;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

bool Menu::hasCmd(const std::string& w) const {
    return std::find(Cmds.begin(), Cmds.end(), w) != Cmds.end();
}

bool Menu::hasProperty(const std::string& name) const {
    return name == ".id" || field(name) ||
           std::any_of(Flags.begin(), Flags.end(),
                       [&](const FlagDef& f) { return f.Field == name; });
}

// Runs for each of the schema's thousands of fields at every start: the field's text is read
// where it lies, not cut into strings.
Field parseField(std::string_view spec) {
    Field f;
    size_t p1 = spec.find('|');
    f.Name = spec.substr(0, p1);
    if (p1 == std::string_view::npos) return f;
    size_t p2 = spec.find('|', p1 + 1);
    f.Def =
        spec.substr(p1 + 1, p2 == std::string_view::npos ? std::string_view::npos : p2 - p1 - 1);
    if (p2 == std::string_view::npos) return f;
    eachPiece(spec.substr(p2 + 1), ',', [&f](std::string_view w) {
        if (w == "ro")
            f.RO = true;
        else if (w == "req")
            f.Req = true;
        else if (w == "hide")
            f.Hide = true;
        else if (w == "bool" || w == "int" || w == "dur" || w == "bytes" || w == "ip" ||
                 w == "prefix" || w == "text")
            f.Kind = w;
        else if (w.starts_with("ref=")) {
            f.Ref = w.substr(4);
            f.Kind = "ref";
        } else if (w.starts_with("extra=")) {
            f.Extra = pieces(w.substr(6), '/');
        } else if (w.starts_with("enum=")) {
            f.Enum = pieces(w.substr(5), '/');
            f.Kind = "enum";
        }
    });
    return f;
}

std::vector<FlagDef> flags(const std::string& spec) {
    std::vector<FlagDef> out;
    if (spec.empty()) return out;
    for (const auto& e : pieces(spec, ',')) {
        FlagDef d;
        size_t c = e.find(':');
        d.Ch = e.substr(0, c);
        std::string rest = c == std::string::npos ? "" : e.substr(c + 1);
        size_t eq = rest.find('=');
        if (eq != std::string::npos) {
            d.Field = rest.substr(0, eq);
            d.Val = rest.substr(eq + 1);
            d.Name = upper(d.Val);
        } else {
            d.Field = rest;
            d.Val = "true";
            d.Name = upper(rest);
        }
        out.push_back(std::move(d));
    }
    return out;
}

MenuOpt fl(std::vector<std::string> specs) {
    return [specs = std::move(specs)](Menu& m) {
        m.Fields.reserve(m.Fields.size() + specs.size());
        for (const auto& s : specs) m.Fields.push_back(parseField(s));
    };
}
MenuOpt single() { return [](Menu& m) { m.Single = true; }; }
MenuOpt view(std::string store, std::string typeVal) {
    return [store, typeVal](Menu& m) {
        m.View = store;
        m.TypeVal = typeVal;
    };
}
MenuOpt cols(const std::string& names) {
    return [names](Menu& m) { m.Cols = pieces(names, ','); };
}
MenuOpt flg(const std::string& spec) {
    return [spec](Menu& m) { m.Flags = flags(spec); };
}
MenuOpt uniq(std::string name) {
    return [name](Menu& m) { m.Unique = name; };
}
MenuOpt cmds(const std::string& words) {
    return [words](Menu& m) { m.Cmds = pieces(words, ','); };
}
MenuOpt noadd() { return [](Menu& m) { m.NoAdd = true; }; }
MenuOpt norm() { return [](Menu& m) { m.NoRemove = true; }; }
MenuOpt noset() { return [](Menu& m) { m.NoSet = true; }; }
MenuOpt dyn() {
    return [](Menu& m) {
        m.Dyn = true;
        m.NoAdd = true;
        m.NoSave = true;
    };
}
void Menu::index() {
    fmap.clear();
    fmap.reserve(Fields.size());
    for (const auto& f : Fields) fmap[f.Name] = &f;
}

MenuOpt stdf() { return [](Menu& m) { m.std_ = true; }; }
MenuOpt ordered() { return [](Menu& m) { m.Ordered = true; }; }
MenuOpt detail() { return [](Menu& m) { m.Detail = true; }; }

const Menu* M(const std::string& path, const std::string& title, std::vector<MenuOpt> opts) {
    Menu& m = storage().emplace_back();
    m.Path = path;
    m.Title = title;
    for (auto& o : opts) o(m);
    if (m.std_) {
        m.Fields.push_back(parseField("comment|"));
        m.Fields.push_back(parseField("disabled|false|bool"));
    }
    // Every router reads the schema and none changes it: it takes no more memory than it needs.
    m.Fields.shrink_to_fit();
    m.index();
    menuList.push_back(&m);
    menus[path] = &m;
    return &m;
}

const Menu* menuAt(const std::string& path) {
    auto it = menus.find(path);
    return it == menus.end() ? nullptr : it->second;
}

void buildSchema() {
    static std::once_flag once;
    std::call_once(once, [] {
        cmdPrefixes.insert("");
        catalogSystem();
        catalogInterfaces();
        catalogIP();
        catalogRest();
        for (const Menu* m : menuList) {
            std::string p = m->Path;
            while (!p.empty() && p.front() == '/') p.erase(0, 1);
            while (!p.empty() && p.back() == '/') p.pop_back();
            auto segs = pieces(p, '/');
            std::string acc;
            for (size_t j = 0; j + 1 < segs.size(); j++) {
                acc += "/" + segs[j];
                cmdPrefixes.insert(acc);
            }
            cmdPrefixes.insert(m->Path);
        }
        for (const char* d : {"/system", "/tool", "/ip", "/ipv6", "/routing", "/interface", "/ppp",
                              "/queue", "/sim"})
            cmdPrefixes.insert(d);
        // A stand-alone command's folder may hold no menu (/system/backup), yet the console
        // must walk into it.
        for (const std::string& cmd : specialCommandHelp)
            for (size_t slash = cmd.find('/', 1); slash != std::string::npos;
                 slash = cmd.find('/', slash + 1))
                cmdPrefixes.insert(cmd.substr(0, slash));
    });
}

namespace {

// The schema is the same at every start and reads nothing but its own tables, so it is built
// in a thread of its own from the moment its tables exist, while the rest of the program's
// statics are made: built in line, it was a tenth of a start. buildSchema() waits for it.
struct EarlyBuild {
    EarlyBuild() {
        // Made now, so that it is destroyed after the exit has waited for the build below.
        storage();
        bool started = false;
        try {
            std::thread([] {
                warmHeap(512 << 10);
                buildSchema();
            }).detach();
            started = true;
        } catch (const std::system_error&) {
            // built by the first caller instead
        }
        // A program that ends before it asks for the schema must not destroy the tables
        // under the build.
        if (started) std::atexit([] { buildSchema(); });
        // The rest of the start allocates on this thread's heap; warmed while the build runs.
        warmHeap(512 << 10);
    }
};
__attribute__((init_priority(102))) EarlyBuild earlyBuild;

}  // namespace

nlohmann::ordered_json menuJSON(const Menu& m) {
    using json = nlohmann::ordered_json;
    auto strs = [](const std::vector<std::string>& v) { return json(v); };
    json j = json::object();
    j["path"] = m.Path;
    j["title"] = m.Title;
    if (m.Single) j["single"] = true;
    if (!m.View.empty()) j["view"] = m.View;
    if (!m.TypeVal.empty()) j["type"] = m.TypeVal;
    json fs = json::array();
    for (const auto& f : m.Fields) {
        json jf = json::object();
        jf["n"] = f.Name;
        if (!f.Def.empty()) jf["d"] = f.Def;
        jf["k"] = f.Kind;
        if (f.RO) jf["ro"] = true;
        if (f.Req) jf["req"] = true;
        if (f.Hide) jf["hide"] = true;
        if (!f.Ref.empty()) jf["ref"] = f.Ref;
        if (!f.Extra.empty()) jf["extra"] = strs(f.Extra);
        if (!f.Enum.empty()) jf["enum"] = strs(f.Enum);
        fs.push_back(std::move(jf));
    }
    j["fields"] = std::move(fs);
    if (!m.Cols.empty()) j["cols"] = strs(m.Cols);
    if (!m.Flags.empty()) {
        json a = json::array();
        for (const auto& f : m.Flags) a.push_back({{"c", f.Ch}, {"n", f.Name}, {"f", f.Field}, {"v", f.Val}});
        j["flags"] = std::move(a);
    }
    if (!m.Unique.empty()) j["unique"] = m.Unique;
    if (m.NoAdd) j["noAdd"] = true;
    if (m.NoRemove) j["noRemove"] = true;
    if (m.NoSet) j["noSet"] = true;
    if (m.Dyn) j["dyn"] = true;
    if (m.Detail) j["detail"] = true;
    if (m.Ordered) j["ordered"] = true;
    if (!m.Cmds.empty()) j["cmds"] = strs(m.Cmds);
    return j;
}

}  // namespace nelvar
