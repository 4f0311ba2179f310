/*
 * Turns the program's arguments into an Options record and decides whether the process goes on or
 * ends with a text and a status. One table of definitions drives it all: parseOptions looks names
 * up there, setValue checks and stores values through each definition's accessor, and usageText
 * reads the defaults through the same accessors. A new option therefore needs just one more entry
 * in the table. readCommandLine runs the parser first, then answers a request for the model list,
 * and looks the model up last.
 */
#include "app/cmdline.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <optional>

#include "core/models.h"

namespace nelvar {

namespace {

// The highest instance number whose default ports all stay below 65536.
constexpr int maxInstance = (65535 - 8729) / 10;

enum class Kind { Text, Int, Switch };

// Only the accessor that matches kind is set; calling one of the others would throw
// std::bad_function_call. The bounds min and max are inclusive and count for Int alone.
struct OptDef {
    std::string name;
    Kind kind;
    std::string help;
    std::function<std::string&(Options&)> text{};
    std::function<int&(Options&)> num{};
    std::function<bool&(Options&)> flag{};
    int min = 0, max = 0;
};

// The accessor captures a pointer to member and not an object, so the same definition serves the
// caller's Options and the default ones that usageText shows.
OptDef textOpt(std::string name, std::string help, std::string Options::*field) {
    return {std::move(name), Kind::Text, std::move(help),
            [field](Options& o) -> std::string& { return o.*field; }};
}

OptDef switchOpt(std::string name, std::string help, bool Options::*field) {
    OptDef d{std::move(name), Kind::Switch, std::move(help)};
    d.flag = [field](Options& o) -> bool& { return o.*field; };
    return d;
}

// Takes a function where the other two take a member pointer, because the ports live in a map and
// have no field of their own. The lower bound stays 0, so negative numbers are refused.
OptDef intOpt(std::string name, std::string help, std::function<int&(Options&)> num, int max) {
    OptDef d{std::move(name), Kind::Int, std::move(help)};
    d.num = std::move(num);
    d.max = max;
    return d;
}

// Built on the first call and constant from then on, so the pointers that findOpt hands out stay
// valid for the life of the process.
const std::vector<OptDef>& optionDefs() {
    static const std::vector<OptDef> defs = [] {
        std::vector<OptDef> d = {
            textOpt("data", "data directory (default: nelvar-data next to the program)",
                    &Options::Data),
            textOpt("model",
                    "router model key, see -list-models (e.g. hap-ac2, hap-ax2, hex, rb5009, "
                    "ccr1036, crs326, chr)",
                    &Options::Model),
            switchOpt("list-models", "print the available router models and exit",
                      &Options::ListModels),
            textOpt("identity", "router identity on first start (default MikroTik)",
                    &Options::Identity),
            textOpt("password",
                    "admin password used for a fresh configuration (default: empty, like a new "
                    "router)",
                    &Options::Password),
            textOpt("bind", "IP address to listen on", &Options::Bind),
            textOpt("ros-version", "RouterOS version string to report", &Options::Version),
            intOpt(
                "instance",
                "instance number for running several routers on one PC (shifts ports and "
                "data dir)",
                [](Options& o) -> int& { return o.Instance; }, maxInstance),
            switchOpt("no-browser", "do not open the GUI window automatically",
                      &Options::NoBrowser),
            switchOpt("reset", "reset configuration to factory defaults on start", &Options::Reset),
            switchOpt("verbose", "print router log to the console", &Options::Verbose),
            switchOpt("no-discovery", "disable MNDP neighbor discovery", &Options::NoMNDP),
        };
        // Adds a port option for each service: a service named "api" gives -api-port. The accessor
        // holds its own copy of the name, since it outlives the loop, and its map lookup creates a
        // missing entry as 0, so it also works on Options that parseOptions never filled.
        for (const auto& svc : serviceOrder)
            d.push_back(intOpt(
                svc + "-port",
                fmt::format("override {} port (default {})", svc, defaultPort(svc, 0)),
                [svc](Options& o) -> int& { return o.portOpts[svc]; }, 65535));
        return d;
    }();
    return defs;
}

// Names match in full and by case, without abbreviations; null means that there is no such option.
const OptDef* findOpt(const std::string& name) {
    for (const auto& d : optionDefs())
        if (d.name == name) return &d;
    return nullptr;
}

// Other words, such as "yes" or "on", give no value, and setValue reports them.
std::optional<bool> parseBool(const std::string& s) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == t) return true;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == f) return false;
    return std::nullopt;
}

// A whole decimal number with an optional sign.
std::optional<long long> parseWhole(const std::string& s) {
    const char* b = s.data();
    const char* e = b + s.size();
    // from_chars accepts a minus sign but no plus, so the plus is skipped by hand. Without the
    // second check "+-5" would pass as -5.
    if (b != e && *b == '+') {
        b++;
        if (b == e || *b == '-') return std::nullopt;
    }
    long long v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    // An empty text or a number too large for long long sets ec; "80x" stops before the end and is
    // refused by the comparison of p with e.
    if (ec != std::errc() || p != e) return std::nullopt;
    return v;
}

// Sets one option from its text; an error text when the value does not fit.
std::optional<std::string> setValue(const OptDef& d, Options& o, const std::string& value) {
    switch (d.kind) {
        case Kind::Text:
            d.text(o) = value;
            return std::nullopt;
        case Kind::Switch:
            if (auto b = parseBool(value)) {
                d.flag(o) = *b;
                return std::nullopt;
            }
            return fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, d.name);
        case Kind::Int: {
            auto v = parseWhole(value);
            if (!v)
                return fmt::format("invalid value \"{}\" for flag -{}: parse error", value, d.name);
            // The range is checked on the wide value before the cast; 4294967376 would otherwise
            // be cut down to port 80.
            if (*v < d.min || *v > d.max)
                return fmt::format("invalid value \"{}\" for flag -{}: must be between {} and {}",
                                   value, d.name, d.min, d.max);
            d.num(o) = static_cast<int>(*v);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

ParseResult failure(const std::string& problem) { return {2, problem + "\n" + usageText(), true}; }

}  // namespace

std::string usageText() {
    const Options defaults;
    std::string out = "Usage: nelvar [options]\n";
    for (const auto& d : optionDefs()) {
        // Each option gets a fresh copy, because the accessors need a writable object and a port
        // accessor may insert into its map.
        Options o = defaults;
        std::string head = "  -" + d.name;
        // Stays empty for switches and for texts whose default is empty, so no default is added to
        // their help.
        std::string shown;
        if (d.kind == Kind::Text) {
            head += " string";
            if (!d.text(o).empty()) shown = fmt::format("\"{}\"", d.text(o));
        } else if (d.kind == Kind::Int) {
            head += " int";
            shown = std::to_string(d.num(o));
        }
        std::string help = d.help;
        // Help texts that explain their default in words keep that explanation alone.
        if (!shown.empty() && help.find("(default") == std::string::npos)
            help += " (default " + shown + ")";
        out += head + "\n    \t" + help + "\n";
    }
    return out;
}

// Reading ends at the first word that is not an option. Options before a bad one are already
// stored in o when the failure is returned, so o counts only when the exit code is -1.
ParseResult parseOptions(const std::vector<std::string>& argv, Options& o) {
    for (const auto& svc : serviceOrder) o.portOpts.emplace(svc, 0);
    for (size_t i = 0; i < argv.size(); i++) {
        const std::string& s = argv[i];
        if (s.size() < 2 || s[0] != '-') break;
        // One dash and two mean the same: "-data" and "--data" both name data.
        size_t dashes = s[1] == '-' ? 2 : 1;
        if (s == "--") break;
        std::string name = s.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return failure("bad flag syntax: " + s);

        std::optional<std::string> value;
        // Cuts at the first "=", so "-password=a=b" gives the value "a=b". "-password=" gives an
        // empty value, which differs from none and does not take the next word.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const OptDef* d = findOpt(name);
        if (!d) {
            // Reached only for names the table lacks. Asking for help is no error: status 0 and
            // standard output.
            if (name == "h" || name == "help") return {0, usageText(), false};
            return failure("flag provided but not defined: -" + name);
        }
        if (!value) {
            // A switch never takes the next word: "-reset false" turns reset on and then stops
            // reading at "false", while "-reset=false" turns it off. The other kinds take the next
            // word even when it begins with a dash.
            if (d->kind == Kind::Switch)
                value = "true";
            else if (i + 1 < argv.size())
                value = argv[++i];
            else
                return failure("flag needs an argument: -" + name);
        }
        if (auto problem = setValue(*d, o, *value)) return failure(*problem);
        // Remembers that the option was typed, which its value cannot tell when it equals the
        // default.
        o.given[name] = true;
    }
    return {};
}

CommandLine readCommandLine(const std::vector<std::string>& argv) {
    CommandLine cl;
    ParseResult r = parseOptions(argv, cl.opt);
    if (r.exitCode >= 0) {
        cl.exitCode = r.exitCode;
        (r.toStderr ? cl.err : cl.out) = r.output;
        return cl;
    }
    // Comes before the lookup, so the list can be printed even when -model names an unknown key.
    if (cl.opt.ListModels) {
        cl.exitCode = 0;
        cl.out = modelListText();
        return cl;
    }
    cl.model = lookupModel(cl.opt.Model);
    // The complaint goes to standard error and the list of valid keys to standard output, with
    // status 1 where a malformed command line gives 2.
    if (!cl.model) {
        cl.exitCode = 1;
        cl.err = "unknown model " + cl.opt.Model + "\n";
        cl.out = modelListText();
    }
    return cl;
}

}  // namespace nelvar
