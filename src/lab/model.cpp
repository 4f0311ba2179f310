// The lab's lists and their file: ids, lab.json, the start of the lab and its loop.
#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/console.h"
#include "core/jsonout.h"
#include "core/persist.h"
#include "core/platform.h"
#include "core/router.h"
#include "core/saved_contents.h"
#include "http/web.h"
#include "lab/lab.h"
#include "lab/tick.h"
#include "sim/sim.h"

namespace nelvar {

const std::vector<std::pair<std::string, std::string>> labKinds = {
    {"pc", "PC"},         {"laptop", "Laptop"},  {"phone", "Phone"},
    {"tablet", "Tablet"}, {"tv", "Smart TV"},    {"printer", "Printer"},
    {"camera", "Camera"}, {"iot", "Smart plug"}, {"server", "Server"},
};

// The pointer leads into labKinds and stays valid as long as that list does. Kinds outside it,
// such as "router", "switch" and "internet", give null.
const std::string* labKindLabel(const std::string& kind) {
    for (const auto& [k, label] : labKinds)
        if (k == kind) return &label;
    return nullptr;
}

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Numbers are written in their shortest form: a whole coordinate as an integer.
ojson number(double v) {
    // Below 9e15 a double holds whole numbers exactly and they fit an int64_t, so the cast loses
    // nothing: 520.0 is written as 520, while 520.5 stays a double.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15)
        return static_cast<int64_t>(v);
    return v;
}

ojson endJSON(const LabEnd& e) { return ojson{{"dev", e.Dev}, {"port", e.Port}}; }

// A missing key or a value of another type reads as "", so a hand-edited file with a wrong type
// does not make the reader throw. num and flag work the same way with 0 and false.
std::string str(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double num(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_number() ? it->get<double>() : 0;
}

// Fractions are cut toward zero, so 3.9 gives 3. A value beyond 1e12 either way gives 0 instead of
// the nearest limit, which also keeps the cast defined.
int64_t whole(const json& o, const char* key) {
    double v = num(o, key);
    if (!std::isfinite(v) || v > 1e12 || v < -1e12) return 0;
    return static_cast<int64_t>(v);
}

bool flag(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

// An absent end gives empty device and port names; the link itself is still kept by decode.
LabEnd readEnd(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_object()) return {};
    return {str(*it, "dev"), str(*it, "port")};
}

// The ids a lab makes: a prefix and a number; the default uplink has the bare "inet".
bool validDeviceID(const std::string& id) {
    // The whole id has to match: "r2", "sw10" and "inet" pass, "r" and "r2/a" do not. A router's
    // id also names a folder under "lab", so separators and dots must not get in.
    static const RE2 re("(?:r|sw|inet|d)[0-9]+|inet");
    return RE2::FullMatch(id, re);
}

// A device or a cable takes a few hundred bytes of lab.json: a lab of tens of thousands fits.
constexpr uint64_t kLabFileBound = 64 << 20;

// Local time to the second, so two calls within one second give the same text.
std::string stamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// Keeps a copy of lab.json beside it before the lab writes over what a user made: the text
// for the console that says where, or why there is none.
std::string keepCopy(const std::string& path) {
    std::string name = "lab.json.bad-" + stamp();
    std::string aside = (fs::path(path).parent_path() / name).string();
    std::error_code ec;
    // Overwriting is allowed because two copies made in the same second share a name. Failures
    // land in ec and end up in the returned text, so start carries on without a copy.
    fs::copy_file(path, aside, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (ec) return "no copy of it could be kept (" + ec.message() + ")";
    return "the original is kept as " + name;
}

}  // namespace

Lab::Lab(Router& p, const Options& opt)
    : primary(p), opts(opt), dir(opt.Data), path((fs::path(opt.Data) / "lab.json").string()) {}

// The lab's tasks hold a bare this, so they have to be joined before the members go away.
Lab::~Lab() { stop(); }

std::shared_ptr<Lab> newLab(Router& primary, const Options& opt) {
    return std::make_shared<Lab>(primary, opt);
}

LabDeviceP Lab::deviceByID(const std::string& id) const {
    for (const LabDeviceP& d : Devices)
        if (d->ID == id) return d;
    return nullptr;
}

// One counter serves all prefixes and is saved as "seq", so numbers are not shared between kinds:
// after "r2" the next switch is "sw3". In a new lab Seq is 0 and "r1" is the primary, so the first
// router added becomes "r2" unless a folder of that name exists.
std::string Lab::nextID(const std::string& prefix) {
    for (;;) {
        ++Seq;
        std::string id = prefix + std::to_string(Seq);
        if (deviceByID(id)) continue;
        // A folder left by an earlier lab (a hand edit, a failed removal) is not reused.
        if (prefix == "r") {
            std::error_code ec;
            if (fs::exists(fs::path(dir) / "lab" / id, ec)) continue;
        }
        return id;
    }
}

// The primary is stored with index 0 whatever instance the process runs as, so its real number is
// compared separately. With opts.Instance 3 and a primary in the list, index 3 counts as used
// although no device carries it.
bool Lab::usedIndex(int i) const {
    bool hasPrimary = false;
    for (const LabDeviceP& d : Devices) {
        if (d->Kind == "router" && d->Index == i) return true;
        if (d->Primary) hasPrimary = true;
    }
    return hasPrimary && i == opts.Instance;
}

// Start compares this text with the file byte for byte, so it must depend on the saved fields
// alone and keep a fixed order of keys. Empty, zero and false values are left out, and decode
// reads a missing key back as just that value.
std::string Lab::encode() const {
    ojson devs = ojson::array();
    for (const LabDeviceP& d : Devices) {
        ojson o{{"id", d->ID},
                {"kind", d->Kind},
                {"name", d->Name},
                {"x", number(d->X)},
                {"y", number(d->Y)}};
        if (!d->Model.empty()) o["model"] = d->Model;
        if (d->Index) o["index"] = d->Index;
        if (d->Ports) o["ports"] = d->Ports;
        if (!d->MAC.empty()) o["mac"] = d->MAC;
        if (d->Primary) o["primary"] = true;
        if (d->Off) o["off"] = true;
        devs.push_back(std::move(o));
    }
    ojson links = ojson::array();
    for (const LabLink& l : Links) {
        ojson o{{"id", l.ID}, {"a", endJSON(l.A)}, {"b", endJSON(l.B)}, {"kind", l.Kind}};
        if (!l.Color.empty()) o["color"] = l.Color;
        links.push_back(std::move(o));
    }
    ojson doc{{"devices", std::move(devs)}, {"links", std::move(links)}, {"seq", Seq}};
    return encodeJSON(doc, 1, true);
}

// The caller holds mu. Both failures return before the lists are cleared, so false leaves the lab
// as it was. With true, a non-empty notes means something was dropped or renumbered and the file
// no longer matches the lists.
bool Lab::decode(const std::string& text, std::vector<std::string>& notes, std::string& err) {
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        err = "not valid JSON";
        return false;
    }
    if (!doc.is_object()) {
        err = "not a JSON object";
        return false;
    }
    Devices.clear();
    Links.clear();
    // A missing, negative or too small value does no harm, since nextID steps over ids already in
    // use.
    Seq = std::max<int64_t>(0, whole(doc, "seq"));
    std::set<std::string> ids;
    if (auto it = doc.find("devices"); it != doc.end() && it->is_array()) {
        for (const json& o : *it) {
            if (!o.is_object()) continue;
            auto d = std::make_shared<LabDevice>();
            d->ID = str(o, "id");
            if (!validDeviceID(d->ID)) {
                notes.push_back("device id \"" + d->ID + "\" is not one the lab makes, left out");
                continue;
            }
            // The first device with an id wins, in file order; insert reports false for a later
            // one.
            if (!ids.insert(d->ID).second) {
                notes.push_back("device " + d->ID + " appears twice, the second left out");
                continue;
            }
            d->Kind = str(o, "kind");
            d->Name = str(o, "name");
            d->X = num(o, "x");
            d->Y = num(o, "y");
            d->Model = str(o, "model");
            // Clamped so that it fits an int: 5000000 becomes 1000000. For a router that is not
            // the primary, a result below 1 is replaced in the pass at the end.
            d->Index = static_cast<int>(std::clamp<int64_t>(whole(o, "index"), -1, 1000000));
            int64_t ports = whole(o, "ports");
            // 0 is kept and stands for the default of 8, and 4 to 48 are kept as given. Anything
            // else, such as 3 or 60, becomes 8 without a note.
            d->Ports = ports == 0 ? 0 : (ports >= 4 && ports <= 48 ? static_cast<int>(ports) : 8);
            d->MAC = str(o, "mac");
            d->Primary = flag(o, "primary");
            d->Off = flag(o, "off");
            Devices.push_back(std::move(d));
        }
    }
    std::set<std::string> linkIDs;
    if (auto it = doc.find("links"); it != doc.end() && it->is_array()) {
        for (const json& o : *it) {
            if (!o.is_object()) continue;
            LabLink l;
            l.ID = str(o, "id");
            // Links without an id all read as "", so the second of them counts as a duplicate.
            if (!linkIDs.insert(l.ID).second) {
                notes.push_back("link " + l.ID + " appears twice, the second left out");
                continue;
            }
            l.A = readEnd(o, "a");
            l.B = readEnd(o, "b");
            l.Kind = str(o, "kind");
            l.Color = str(o, "color");
            Links.push_back(std::move(l));
        }
    }
    // Routers whose ports would clash with another router's or the process's own get the
    // lowest free index, as a new router would.
    std::set<int> taken;
    // Goes in list order, with taken holding the indexes settled so far, so the earlier of two
    // clashing routers keeps its number.
    for (const LabDeviceP& d : Devices) {
        if (d->Kind != "router" || d->Primary) continue;
        if (d->Index < 1 || d->Index == opts.Instance || taken.count(d->Index)) {
            int i = 1;
            // Passes over numbers that another router validly holds but has not yet settled, so a
            // repair does not push that one out. With instance 0 and indexes 2, 2 and 1, the
            // second router finds 1 claimed and 2 taken and gets 3; the third keeps 1.
            while (i == opts.Instance || taken.count(i) ||
                   std::any_of(Devices.begin(), Devices.end(), [&](const LabDeviceP& o) {
                       return o != d && o->Kind == "router" && !o->Primary && o->Index == i &&
                              !taken.count(i) && o->Index >= 1 && o->Index != opts.Instance;
                   }))
                i++;
            notes.push_back(fmt::format("router {} had index {}, now {}", d->ID, d->Index, i));
            d->Index = i;
        }
        taken.insert(d->Index);
    }
    return true;
}

// Reads the file, fills the lists under mu, makes sure there is a primary and an entry for it,
// boots the other routers without the lock, saves if anything differs and starts the loop last.
void Lab::start() {
    std::vector<std::string> notes;
    // Something other than a readable file at lab.json (a folder, a FIFO, a link, a file the
    // router may not read) is moved aside before anything is saved over it, and said.
    std::string text, why;
    const PlainRead read = readPlainFile(path, text, why, kLabFileBound);
    const bool ok = read == PlainRead::ok;
    if (read == PlainRead::notPlain || read == PlainRead::failed) {
        std::string err;
        const std::string aside = keepAside(path, err);
        conWrite(fmt::format("  ! lab.json cannot be read ({}); {}; the lab starts anew\n", why,
                             aside.empty() ? "it could not be moved aside: " + err
                                           : "it is kept as " + aside));
    }
    // Stays true unless ether1 is found and its cable is not "true". It decides whether a new lab
    // gets the cable from the primary to the uplink.
    bool haveUplinkCable = true;
    std::string identity;
    {
        // What is needed from the primary is copied out before mu is taken, because the lab lock
        // is never held together with a router lock.
        std::lock_guard<std::mutex> l(primary.mu);
        identity = primary.single("/system/identity")->get("name");
        if (primary.sim)
            if (ItemP p = primary.sim->portOf("ether1"))
                haveUplinkCable = p->get("cable") == "true";
    }
    int routers = 0;
    std::vector<LabDeviceP> toBoot;
    {
        std::lock_guard<std::mutex> l(mu);
        if (ok) {
            std::string err;
            // The copy is made here because the save further down writes over the file. The lab
            // then goes on from empty lists, as on a first start.
            if (!decode(text, notes, err)) {
                conWrite(fmt::format("  ! lab.json unreadable ({}); {}\n", err, keepCopy(path)));
                Devices.clear();
                Links.clear();
                Seq = 0;
            } else if (!notes.empty()) {
                // The copy is taken before the repaired lab is saved, and dirty makes sure that
                // save happens.
                const std::string kept = keepCopy(path);
                for (const std::string& n : notes) conWrite("  ! lab.json: " + n + "\n");
                conWrite("  ! lab.json: " + kept + "\n");
                dirty = true;
            }
        }
        LabDeviceP prim;
        for (const LabDeviceP& d : Devices)
            if (d->Primary) prim = d;
        // Reached with a new lab and with a file that marks no device as primary. In the second
        // case the saved devices stay, except one called "r1", whose id the primary needs.
        if (!prim) {
            prim = std::make_shared<LabDevice>();
            prim->ID = "r1";
            prim->Kind = "router";
            prim->Name = identity;
            prim->X = 520;
            prim->Y = 300;
            prim->Primary = true;
            // A saved device r1 that is no primary would clash with it.
            std::erase_if(Devices, [](const LabDeviceP& d) { return d->ID == "r1"; });
            Devices.insert(Devices.begin(), prim);
            // A lab that already has an "inet" gets neither a second uplink nor the cable, so its
            // own wiring stays as saved.
            if (!deviceByID("inet")) {
                auto inet = std::make_shared<LabDevice>();
                inet->ID = "inet";
                inet->Kind = "internet";
                inet->Name = "Internet";
                inet->X = 520;
                inet->Y = 90;
                Devices.push_back(inet);
                if (haveUplinkCable)
                    Links.push_back(
                        LabLink{"l-wan", {"r1", "ether1"}, {"inet", "net"}, "cable", "blue"});
            }
            dirty = true;
        }
        // Only one device stands for the primary.
        for (const LabDeviceP& d : Devices)
            if (d != prim) d->Primary = false;
        // Aliasing without ownership: start-up owns the primary router and outlives the lab.
        prim->r = std::shared_ptr<Router>(std::shared_ptr<Router>(), &primary);
        // Model, web and index come from the running primary on each start, whatever the file
        // said. A changed model therefore shows up in the comparison with the file below and is
        // saved.
        prim->Model = primary.model.Key;
        prim->web = primary.web;
        prim->Index = 0;
        for (const LabDeviceP& d : Devices)
            if (d->Kind == "router" && !d->Primary) toBoot.push_back(d);
    }
    // mu is not held while routers boot. One that fails is reported and stays in the list without
    // a running router, and the rest still start.
    for (const LabDeviceP& d : toBoot) {
        std::string err = bootRouter(d, false);
        if (!err.empty())
            conWrite(fmt::format("  ! lab router {} could not start: {}\n", d->Name, err));
    }
    {
        std::lock_guard<std::mutex> l(mu);
        for (const LabDeviceP& d : Devices)
            if (d->Kind == "router" && d->r) routers++;
        // The count includes the primary, so a lab with no other running router prints nothing.
        if (routers > 1)
            conWrite(fmt::format(
                "  - network lab: {} routers, {} devices, {} cables (Network Lab in the console)\n",
                routers, Devices.size(), Links.size()));
    }
    // A start that changed nothing leaves the file alone: no write and no wait for the disk
    // on every start.
    bool same;
    {
        std::lock_guard<std::mutex> l(mu);
        // Comparing the text finds what dirty does not flag, such as a changed primary model or a
        // file formatted by hand.
        same = ok && !dirty && encode() == text;
    }
    if (!same) save();
    tasks_.spawn([this] {
        nameTask("lab");
        loop();
    });
}

// saveMu_ is held from encoding to the end of the write, so two savers cannot put an older text
// over a newer one. mu is held just while encoding, so the lab does not wait for the disk.
void Lab::save() {
    std::lock_guard<std::mutex> s(saveMu_);
    std::string text;
    {
        std::lock_guard<std::mutex> l(mu);
        text = encode();
        // Cleared in the same locked step that takes the text: a change made during the write sets
        // it again and goes into the next save.
        dirty = false;
    }
    std::error_code ec;
    fs::create_directories(dir.empty() ? "." : dir, ec);
    std::string err = writeFileAtomic(path, text, 0600);
    if (err.empty()) {
        lastSaveErr_.clear();
        return;
    }
    {
        std::lock_guard<std::mutex> l(mu);
        // Marks the lab changed again, so the loop retries after its next tick. The same error is
        // then printed once and not every second; a successful save clears it, and a later failure
        // is reported again.
        dirty = true;
    }
    if (err != lastSaveErr_) conWrite("  ! lab.json could not be saved: " + err + "\n");
    lastSaveErr_ = err;
}

// The flag is set before any router is told to stop, so labRoute already refuses changing calls.
// The routers are called after mu is released, because a router lock must not be taken under it.
void Lab::stopTakingWork() {
    std::vector<std::shared_ptr<Router>> routers;
    {
        std::lock_guard<std::mutex> l(mu);
        stopping = true;
        for (const LabDeviceP& d : Devices)
            if (d->Kind == "router" && d->r) routers.push_back(d->r);
    }
    for (const auto& r : routers) r->stopTakingWork();
}

// The primary is saved here too, since its device entry points at it. The list is copied first,
// and each router's lock is released before its save begins.
void Lab::saveAll() {
    save();
    std::vector<std::shared_ptr<Router>> routers;
    {
        std::lock_guard<std::mutex> l(mu);
        for (const LabDeviceP& d : Devices)
            if (d->Kind == "router" && d->r) routers.push_back(d->r);
    }
    for (const auto& r : routers) {
        {
            std::lock_guard<std::mutex> l(r->mu);
            r->markDirty();
        }
        r->save();
    }
}

// The order matters: closing quit_ ends the loop and makes waiting extra ticks do nothing, joining
// waits for a tick still running, and only then are routers stopped, so no tick of these tasks
// meets one half gone. The primary belongs to start-up and is left running.
void Lab::stop() {
    quit_->close();
    tasks_.closeAndJoin();
    std::vector<LabDeviceP> routers;
    {
        std::lock_guard<std::mutex> l(mu);
        for (const LabDeviceP& d : Devices)
            if (d->Kind == "router" && !d->Primary && d->r) routers.push_back(d);
    }
    for (const LabDeviceP& d : routers) stopRouter(d);
}

// A failing tick is printed and dropped, so the loop goes on with the next one.
void Lab::guardedTick() {
    try {
        tick();
    } catch (const std::exception& e) {
        conWrite(std::string("  ! lab error: ") + e.what() + "\n");
    } catch (...) {
        conWrite("  ! lab error: unknown failure\n");
    }
}

void Lab::tickSoon() {
    // Counted before the task is spawned, so the tick it runs already finds the change in the
    // count.
    changes.fetch_add(1);
    tasks_.spawn([this] {
        if (!quit_->closed()) guardedTick();
    });
}

// With changes at 7 and viewChanges at 5, the caller waits until a view records 7 or more; changes
// asked for after that first read do not lengthen the wait. When the limit passes, the latest view
// is returned as it is, and it may be null.
std::shared_ptr<const std::string> Lab::currentView(std::chrono::milliseconds limit) {
    const uint64_t want = changes.load();
    std::unique_lock<std::mutex> l(vmu);
    vcv.wait_for(l, limit, [&] { return viewChanges >= want; });
    return view;
}

void Lab::loop() {
    auto next = std::chrono::steady_clock::now() + 1s;
    while (!quit_->waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now()))) {
        auto now = std::chrono::steady_clock::now();
        // Overdue ticks are dropped, not queued.
        next += 1s;
        // If the tick due at 10 s lasts until 13.5 s, the one due at 11 runs at once; next would
        // be 12, which is past, so it becomes 14.5 and the ticks for 12 and 13 are dropped.
        if (next < now) next = now + 1s;
        guardedTick();
        bool write;
        {
            std::lock_guard<std::mutex> l(mu);
            write = dirty;
        }
        // The increment stands left of the "or", so each tick is counted whether or not the lab is
        // dirty. Every 30th tick saves even an unmarked lab, which catches changes made without
        // markDirty.
        if (++ticks_ % 30 == 0 || write) save();
    }
}

}  // namespace nelvar
