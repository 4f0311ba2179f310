// The lab inside one process: its file, its ids, its routers and what the tick makes of the
// cables between them.
#include "lab/lab.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/boot.h"
#include "core/lab_view.h"
#include "core/models.h"
#include "core/no_random.h"
#include "core/router.h"
#include "core/scratch_dir.h"
#include "core/services.h"
#include "http/http.h"
#include "http/web.h"
#include "sim/sim.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Fixture with one primary router and one lab, both living in the same scratch directory.
// bootPrimary builds the lab but does not start it, so a test can first place a lab.json or change
// the primary's tables, then call lab->start(). After that, until() moves the lab along by calling
// tick() itself and judges the published view.
class LabTest : public ::testing::Test {
  protected:
    void bootPrimary(int instance = 40) {
        BootOptions bo;
        bo.opt.Data = scratch.str();
        bo.opt.Instance = instance;
        bo.opt.Bind = "127.0.0.1";
        bo.opt.NoMNDP = true;
        bo.opt.Identity = "MikroTik-24";
        bo.model = lookupModel("rb4011");
        bo.quiet = true;
        primary = boot(bo);
        ASSERT_TRUE(primary);
        {
            std::lock_guard<std::mutex> l(primary->mu);
            // The settings table belongs to a router that is already running, so the change needs
            // its mutex. The block ends before newLab, which therefore runs with that lock
            // released.
            primary->single("/sim/settings")->put("boot-time", "0s");
        }
        lab = newLab(*primary, bo.opt);
    }
    // The lab was built on *primary, so it is stopped and dropped before the primary stops.
    // GoogleTest runs TearDown after a fatal failure too, hence the null checks for a test that
    // ended before either object existed.
    void TearDown() override {
        if (lab) lab->stop();
        lab.reset();
        if (primary) primary->stop();
    }
    // The stream is a temporary: the file is flushed and closed at the end of the statement,
    // before the caller can start the lab. The name may contain a subfolder, which must already
    // exist.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(scratch.path() / name) << text;
    }
    // Takes vmu just long enough to parse the published text, so the caller gets its own copy.
    // Before a view has been published the result is null JSON. Do not call it while holding vmu.
    json state() {
        std::lock_guard<std::mutex> l(lab->vmu);
        return lab->view ? json::parse(*lab->view) : json();
    }
    // A missing id gives null JSON, which tests use to check that a device is gone. The value
    // returned is not const, so indexing that null, as in device(st, id)["online"], yields another
    // null that compares unequal to true instead of throwing. st itself must be an object, since
    // indexing a const null throws.
    json device(const json& st, const std::string& id) {
        for (const json& d : st["devices"])
            if (d["id"] == id) return d;
        return json();
    }
    // Runs ticks until the condition holds on the view, at most limit.
    template <class F>
    bool until(F ok, std::chrono::seconds limit = 30s) {
        // The deadline is looked at between rounds, so a slow tick or the 200 ms pause can overrun
        // the limit a little. The condition is called with no lab lock held by this thread, which
        // lets it lock a router's mutex itself.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            lab->tick();
            if (ok(state())) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
    // Runs a console command as admin. An error's message takes the place of the output, so an
    // empty string means the command succeeded and printed nothing.
    std::string exec(Router& r, const std::string& path, Args args) {
        Ctx ctx = Ctx::forUser("admin", "api");
        Out o = r.Exec(path, std::move(args), {}, ctx);
        return o.err ? o.err->Msg : o.text;
    }

    // Members are destroyed in reverse order, so the directory, declared first, outlasts the
    // router and the lab that write into it.
    testing::ScratchDir scratch;
    std::shared_ptr<Router> primary;
    std::shared_ptr<Lab> lab;
};

TEST_F(LabTest, FirstStartWritesTheDefaultLab) {
    bootPrimary();
    lab->start();
    // The whole text is compared, which pins key order, the one-space indent and the absence of a
    // final newline. The name and model come from what bootPrimary passed in; seq stays 0 although
    // two devices and a cable exist.
    EXPECT_EQ(scratch.read("lab.json"),
              "{\n \"devices\": [\n  {\n   \"id\": \"r1\",\n   \"kind\": \"router\",\n"
              "   \"name\": \"MikroTik-24\",\n   \"x\": 520,\n   \"y\": 300,\n"
              "   \"model\": \"rb4011\",\n   \"primary\": true\n  },\n  {\n   \"id\": \"inet\",\n"
              "   \"kind\": \"internet\",\n   \"name\": \"Internet\",\n   \"x\": 520,\n"
              "   \"y\": 90\n  }\n ],\n \"links\": [\n  {\n   \"id\": \"l-wan\",\n   \"a\": {\n"
              "    \"dev\": \"r1\",\n    \"port\": \"ether1\"\n   },\n   \"b\": {\n"
              "    \"dev\": \"inet\",\n    \"port\": \"net\"\n   },\n   \"kind\": \"cable\",\n"
              "   \"color\": \"blue\"\n  }\n ],\n \"seq\": 0\n}");
    EXPECT_EQ(scratch.mode("lab.json"), 0600u);
    // Ids come from one counter that only device ids hold back.
    std::lock_guard<std::mutex> l(lab->mu);
    // nextID is called under lab->mu. Starting from seq 0, the three calls draw 1, 2 and 3
    // whatever the prefix, so the last is r3 rather than r2.
    EXPECT_EQ(lab->nextID("sw"), "sw1");
    EXPECT_EQ(lab->nextID("d"), "d2");
    EXPECT_EQ(lab->nextID("r"), "r3");
}

// Every start read the file and wrote it back, with a wait for the disk; now only a start
// that changed something writes.
TEST_F(LabTest, AStartThatChangesNothingLeavesTheFileAlone) {
    bootPrimary();
    lab->start();
    lab->stop();
    const fs::path file = scratch.path() / "lab.json";
    const std::string saved = scratch.read("lab.json");
    // Moving the timestamp back an hour makes a rewrite visible even where file times are coarse;
    // two writes in quick succession could otherwise carry the same time.
    const auto old = fs::last_write_time(file) - std::chrono::hours(1);
    fs::last_write_time(file, old);
    lab = newLab(*primary, primary->Opt);
    lab->start();
    EXPECT_EQ(fs::last_write_time(file), old);
    lab->stop();

    // The saved primary is of another model than the one that started: written again.
    std::string other = saved;
    // The first match is the model of r1. Comparing with the full saved text below shows that the
    // model was put back and that nothing else in the file moved.
    other.replace(other.find("rb4011"), 6, "hex-s0");
    write("lab.json", other);
    lab = newLab(*primary, primary->Opt);
    lab->start();
    EXPECT_EQ(scratch.read("lab.json"), saved);
}

TEST_F(LabTest, NoUplinkCableWhenEther1IsUnplugged) {
    bootPrimary();
    {
        // This has to happen between bootPrimary and start, because start is what builds the
        // default lab and decides on its cable.
        std::lock_guard<std::mutex> l(primary->mu);
        for (const ItemP& p : primary->T["/sim/port"].Items)
            if (p->get("interface") == "ether1") p->put("cable", "false");
    }
    lab->start();
    json f = json::parse(scratch.read("lab.json"));
    // Both default devices are still made; just the cable l-wan is left out.
    EXPECT_EQ(f["devices"].size(), 2u);
    EXPECT_TRUE(f["links"].empty());
}

TEST_F(LabTest, HandEditedFileIsMendedAndKeptAside) {
    // Of the five devices, three ids survive: inet, sw4 and d7. The id ../x is dropped, the two
    // sw4 entries become one with 8 ports instead of 49, and d7 stays despite its text x. With r1
    // added that makes four. Of the two links, the second repeats l1, names an unknown device and
    // has no b end, so one remains.
    write("lab.json", R"({"devices":[{"id":"inet","kind":"internet","name":"Up"},
        {"id":"../x","kind":"router"},{"id":"sw4","kind":"switch","ports":49},
        {"id":"sw4","kind":"switch"},{"id":"d7","kind":"pc","x":"oops"}],
        "links":[{"id":"l1","a":{"dev":"d7","port":"eth"},"b":{"dev":"sw4","port":"p1"}},
        {"id":"l1","a":{"dev":"x","port":"y"}}],"seq":9,"extra":1})");
    bootPrimary();
    lab->start();
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> l(lab->mu);
        for (const LabDeviceP& d : lab->Devices) ids.push_back(d->ID);
        EXPECT_EQ(lab->Links.size(), 1u);
        EXPECT_EQ(lab->deviceByID("sw4")->Ports, 8);
        // The counter from the file is kept at 9 and not lowered to the highest number in use,
        // which is 7 from d7.
        EXPECT_EQ(lab->Seq, 9);
    }
    // r1 goes first; an existing uplink gets no second one and no cable.
    EXPECT_EQ(ids, (std::vector<std::string>{"r1", "inet", "sw4", "d7"}));
    bool aside = false;
    // rfind with position 0 can match at the start alone, so it serves as a prefix test. What
    // follows the prefix differs from run to run and is not checked.
    for (const auto& e : fs::directory_iterator(scratch.path()))
        if (e.path().filename().string().rfind("lab.json.bad-", 0) == 0) aside = true;
    EXPECT_TRUE(aside);
}

TEST_F(LabTest, UnreadableFileIsKeptAsideAndTheLabStartsOver) {
    write("lab.json", "{not json");
    // A router folder that the unreadable file can no longer account for. Starting over must not
    // delete it, as it may hold the state of a router the user still wants.
    fs::create_directories(scratch.path() / "lab" / "r5");
    bootPrimary();
    lab->start();
    EXPECT_TRUE(fs::exists(scratch.path() / "lab" / "r5"));
    json f = json::parse(scratch.read("lab.json"));
    EXPECT_EQ(f["devices"][0]["id"], "r1");
    // The count proves that the content check in the loop really ran, and that one start sets
    // aside one copy, not several.
    int kept = 0;
    for (const auto& e : fs::directory_iterator(scratch.path()))
        if (e.path().filename().string().rfind("lab.json.bad-", 0) == 0) {
            kept++;
            std::ifstream in(e.path());
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");
        }
    EXPECT_EQ(kept, 1);
}

// A folder or a FIFO at lab.json is moved aside whole before the lab saves: the start neither
// waits on the FIFO nor loses what the folder holds.
TEST_F(LabTest, NoFileAtLabJsonIsMovedAsideAndTheLabStartsOver) {
    fs::create_directories(scratch.path() / "lab.json");
    // The file inside is found again under the new name further down, which shows that the folder
    // was moved with its contents and not emptied or recreated.
    write("lab.json/keep.txt", "mine");
    bootPrimary();
    ::testing::internal::CaptureStdout();
    lab->start();
    // This ends the capture begun before start; GoogleTest allows one stdout capture at a time, so
    // the two calls must stay paired.
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("lab.json cannot be read (a folder); it is kept as "), std::string::npos)
        << said;
    EXPECT_EQ(json::parse(scratch.read("lab.json"))["devices"][0]["id"], "r1");
    int kept = 0;
    for (const auto& e : fs::directory_iterator(scratch.path()))
        if (e.path().filename().string().rfind("lab.json.bad-", 0) == 0) {
            kept++;
            EXPECT_EQ(scratch.read(e.path().filename().string() + "/keep.txt"), "mine");
        }
    EXPECT_EQ(kept, 1);
}

TEST_F(LabTest, AFIFOAtLabJsonHoldsUpNothing) {
    ASSERT_EQ(::mkfifo((scratch.path() / "lab.json").c_str(), 0600), 0);
    bootPrimary();
    // Opening a FIFO for reading normally blocks until a writer appears. Starting the lab on
    // another thread lets the test notice that after 10 seconds instead of waiting along with it.
    auto started = std::async(std::launch::async, [&] { lab->start(); });
    ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A regular file here and a FIFO under the other name together show that the FIFO was renamed
    // and a new file written, not that data was written into the FIFO.
    EXPECT_TRUE(fs::is_regular_file(scratch.path() / "lab.json"));
    bool aside = false;
    for (const auto& e : fs::directory_iterator(scratch.path()))
        if (e.path().filename().string().rfind("lab.json.bad-", 0) == 0)
            aside = fs::is_fifo(e.path());
    EXPECT_TRUE(aside);
}

TEST_F(LabTest, AFailedSaveIsToldOnceAndTriedAgain) {
    bootPrimary();
    lab->start();
    // A folder where the file should go makes every write fail, as a full disk would.
    fs::remove(scratch.path() / "lab.json");
    // The inner folder keeps lab.json from being empty, so a plain remove cannot clear it either.
    // That is why remove_all is needed before the save that succeeds.
    fs::create_directories(scratch.path() / "lab.json" / "in-the-way");
    // Each round makes one change, tries to save it twice and returns what was printed. The rename
    // itself still answers ok, because the change is held in memory whether or not the disk takes
    // it.
    auto rename = [&](const std::string& name) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(lab->rename("inet", name)["ok"], true);
        lab->save();
        lab->save();
        return ::testing::internal::GetCapturedStdout();
    };
    std::string said = rename("Uplink");
    EXPECT_EQ(said.rfind("  ! lab.json could not be saved: ", 0), 0u) << said;
    // One newline means one message for the whole round, although save was called twice.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    {
        std::lock_guard<std::mutex> l(lab->mu);
        // The flag must survive a failed save, or the change would count as written and never
        // reach the disk.
        EXPECT_TRUE(lab->dirty);
    }
    // The same trouble is not told again; once writing works, the change is there.
    EXPECT_EQ(rename("Uplink 2"), "");
    fs::remove_all(scratch.path() / "lab.json");
    lab->save();
    // Index 1 is the internet device, after r1. Its name is the one from the second round, so the
    // save wrote the current state and not the one that first failed.
    EXPECT_EQ(json::parse(scratch.read("lab.json"))["devices"][1]["name"], "Uplink 2");
    std::lock_guard<std::mutex> l(lab->mu);
    EXPECT_FALSE(lab->dirty);
}

TEST_F(LabTest, TheViewReadAfterAChangeShowsIt) {
    bootPrimary();
    lab->start();
    auto shows = [&](const std::shared_ptr<const std::string>& v, const std::string& id) {
        return v && !device(json::parse(*v), id).is_null();
    };
    // A tick in progress (this thread holding the tick lock) holds back the one the change
    // asks for.
    std::promise<void> held, go;
    // Two promises fix the order: held reports that this thread owns tmu, and go lets it carry on.
    // The extra 300 ms keep the lock held while the second currentView call begins its wait.
    std::thread busy([&] {
        std::lock_guard<std::mutex> l(lab->tmu);
        held.set_value();
        go.get_future().wait();
        std::this_thread::sleep_for(300ms);
    });
    held.get_future().wait();
    std::string sw = lab->add("switch", "", "", true, 4, 0, 0)["id"];
    // The 100 ms run out while the tick lock is still held, so the call comes back without the
    // switch instead of blocking until a new view exists.
    EXPECT_FALSE(shows(lab->currentView(100ms), sw));
    go.set_value();
    EXPECT_TRUE(shows(lab->currentView(30s), sw));
    busy.join();
    // With nothing changed since, the view is handed out at once.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(shows(lab->currentView(30s), sw));
    // With a limit of 30 seconds, finishing in under one shows that the call returned at once and
    // did not wait for its time to run out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(LabTest, OperationsRefuseWithTheirTexts) {
    bootPrimary();
    lab->start();
    // Folds an answer into one string, the error text or "ok", so refusals and successes can be
    // compared in the same way.
    auto err = [](const nlohmann::ordered_json& a) {
        return a.contains("error") ? a["error"].get<std::string>() : std::string("ok");
    };
    EXPECT_EQ(err(lab->add("router", "", "", true, 0, 0, 0)), "unknown model ");
    EXPECT_EQ(err(lab->add("toaster", "", "", true, 0, 0, 0)), "unknown device toaster");
    {
        std::lock_guard<std::mutex> l(lab->mu);
        // A refused add must not use up a number: seq is still 0, so the switch added next becomes
        // sw1.
        EXPECT_EQ(lab->Seq, 0);
    }
    auto sw = lab->add("switch", "", "", true, 2, 10, 20);
    EXPECT_EQ(sw["id"], "sw1");
    auto pr1 = lab->add("printer", "", "", true, 0, 0, 0);
    auto pr2 = lab->add("printer", "", "", true, 0, 0, 0);
    auto phone = lab->add("phone", "", "", true, 0, 0, 0);
    {
        std::lock_guard<std::mutex> l(lab->mu);
        // Two ports were asked for and the switch has 8, the same count that replaces 49 in the
        // hand-edited file.
        EXPECT_EQ(lab->deviceByID("sw1")->Ports, 8);
        // The number in a name counts devices of that kind and is separate from the id counter,
        // which sw1 and the first printer have already moved to 2.
        EXPECT_EQ(lab->deviceByID(pr2["id"])->Name, "Printer 2");
        std::string mac = lab->deviceByID(phone["id"])->MAC;
        // The rest of the address is random and so is the choice of prefix, so the test accepts
        // each of the five.
        EXPECT_TRUE(mac.rfind("3C:28:6D", 0) == 0 || mac.rfind("A4:50:46", 0) == 0 ||
                    mac.rfind("F0:D7:AA", 0) == 0 || mac.rfind("C0:EE:FB", 0) == 0 ||
                    mac.rfind("60:AB:67", 0) == 0)
            << mac;
    }
    std::string p1 = pr1["id"], p2 = pr2["id"], ph = phone["id"];
    // The rows run in order on one lab, and later ones rely on cables made earlier: r1 ether2 to
    // sw1 p1 succeeds, after which both ends refuse another. The last two rows both plug into
    // inet's net port, which already carries r1's cable, so that port takes several. Beware the
    // names: the variables p1 and p2 are printer ids, while the quoted "p1" is a switch port.
    struct Case {
        std::string a, ap, b, bp, want;
    } cases[] = {
        {"r1", "ether2", "nope", "p1", "no such device"},
        {"sw1", "p1", "sw1", "p2", "a cable needs two different devices"},
        {"r1", "ether99", "sw1", "p1", "no such port"},
        {ph, "wifi", "sw1", "p1",
         "Wi-Fi connects to a radio (wlan/wifi), cables to Ethernet ports"},
        {"r1", "ether2", "sw1", "p1", "ok"},
        {"r1", "ether2", "sw1", "p2", "that port already has a cable: remove it first"},
        {p1, "eth", "sw1", "p3", "ok"},
        {p1, "eth", "sw1", "p4", "that port already has a cable: remove it first"},
        {"sw1", "p5", p1, "eth", "that port already has a cable: remove it first"},
        {p2, "eth", "sw1", "p1", "that port already has a cable: remove it first"},
        {p2, "eth", "inet", "net", "ok"},
        {"sw1", "p6", "inet", "net", "ok"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(err(lab->link(c.a, c.ap, c.b, c.bp, "")), c.want) << c.a << " " << c.b;
    EXPECT_EQ(err(lab->rename("sw1", "")), "enter a name");
    EXPECT_EQ(err(lab->rename("zz", "x")), "no such device");
    EXPECT_EQ(err(lab->remove("r1", true)), "the main router stays in the lab");
    EXPECT_EQ(err(lab->remove("zz", true)), "no such device");
    EXPECT_EQ(err(lab->power("zz", "off")), "no such device");
    EXPECT_EQ(err(lab->rename("r1", "Core")), "ok");
    {
        // Renaming the lab device also has to reach the router's own identity, which is guarded by
        // the router's mutex and not the lab's.
        std::lock_guard<std::mutex> l(primary->mu);
        EXPECT_EQ(primary->single("/system/identity")->get("name"), "Core");
    }
    EXPECT_EQ(err(lab->remove("sw1", false)), "ok");
    std::lock_guard<std::mutex> l(lab->mu);
    // Both ends are checked because sw1 was the first end of its cable to inet and the second end
    // of those to r1 and the printer.
    for (const LabLink& k : lab->Links) EXPECT_NE(k.A.Dev, "sw1");
    for (const LabLink& k : lab->Links) EXPECT_NE(k.B.Dev, "sw1");
}

TEST_F(LabTest, CabledRoutersLeaseNeighbourAndServeAnEndDevice) {
    bootPrimary();
    lab->start();
    // r1 must have its own way out first, since r2 is later expected to be online through it.
    ASSERT_TRUE(until([&](const json& st) {
        return device(st, "r1")["online"] == true && device(st, "r1")["via"] == "internet";
    })) << state().dump();
    // The spaces and capitals are deliberate: the model is stored as hap-ac2, so the name is
    // trimmed and lowercased before the lookup.
    auto r2 = lab->add("router", " HAP-AC2 ", "", true, 0, 0, 0);
    ASSERT_EQ(r2["id"], "r2") << r2.dump();
    std::shared_ptr<Router> rr;
    {
        std::lock_guard<std::mutex> l(lab->mu);
        // The pointer is copied under the lab's mutex and used after that is released, with the
        // router's own mutex taken separately. The copy also keeps the object alive when r2 is
        // removed later.
        rr = lab->deviceByID("r2")->r;
        EXPECT_EQ(lab->deviceByID("r2")->Index, 1);
        EXPECT_EQ(lab->deviceByID("r2")->Model, "hap-ac2");
    }
    ASSERT_TRUE(rr);
    {
        std::lock_guard<std::mutex> l(rr->mu);
        EXPECT_EQ(rr->single("/system/identity")->get("name"), "MikroTik-R2");
        for (const ItemP& p : rr->T["/sim/port"].Items) EXPECT_EQ(p->get("cable"), "false");
        rr->single("/sim/settings")->put("boot-time", "0s");
    }
    // The own LAN script runs in the add.
    {
        std::lock_guard<std::mutex> l(rr->mu);
        std::vector<std::string> addrs;
        for (const ItemP& it : rr->T["/ip/address"].Items) addrs.push_back(it->get("address"));
        EXPECT_NE(std::find(addrs.begin(), addrs.end(), "192.168.89.1/24"), addrs.end());
    }
    ASSERT_EQ(lab->link("r2", "ether1", "r1", "ether2", "")["ok"], true);
    ASSERT_TRUE(until(
        [&](const json& st) {
            // Until r2 shows up, d is null, the loop has nothing to walk and the round counts as
            // not yet. An uplink with an empty addr does not count either: the cable is seen but
            // no address has been leased.
            json d = device(st, "r2");
            for (const json& u : d["uplinks"])
                if (u["mode"] == "router" && u["from"] == "r1" &&
                    !u["addr"].get<std::string>().empty())
                    return d["via"] == "via MikroTik-24" && d["online"] == true;
            return false;
        },
        20s))
        << state().dump();
    // Both sides list the other as a neighbour, on their own port.
    auto neighbours = [&](Router& r) {
        std::vector<std::string> out;
        std::lock_guard<std::mutex> l(r.mu);
        // Rows without the _lab mark are skipped, so neighbours from another source cannot upset
        // the exact comparison.
        for (const ItemP& it : r.T["/ip/neighbor"].Items)
            if (it->get("_lab") == "1")
                out.push_back(it->get("interface") + "=" + it->get("identity"));
        return out;
    };
    EXPECT_EQ(neighbours(*primary), (std::vector<std::string>{"ether2,bridge-lan=MikroTik-R2"}));
    EXPECT_EQ(neighbours(*rr), (std::vector<std::string>{"ether1=MikroTik-24"}));
    // The lab cable is the lab's own: the console refuses to pull it.
    std::string ether1;
    {
        // unplug addresses the port by its .id, so that is looked up first. The lock ends with
        // this block and is not held while exec runs the command.
        std::lock_guard<std::mutex> l(rr->mu);
        for (const ItemP& p : rr->T["/sim/port"].Items)
            if (p->get("interface") == "ether1") ether1 = p->get(".id");
    }
    EXPECT_EQ(exec(*rr, "/sim/port/unplug", {{"numbers", ether1}}),
              "ether1 is cabled in the Network Lab: change that cable on the lab canvas");

    auto pc = lab->add("pc", "", "", true, 0, 0, 0);
    ASSERT_EQ(lab->link(pc["id"], "eth", "r1", "ether3", "")["ok"], true);
    std::string pcID = pc["id"];
    ASSERT_TRUE(until([&](const json& st) {
        return device(st, pcID)["status"]["status"] == "connected";
    })) << state().dump();
    json pcState = device(state(), pcID)["status"];
    EXPECT_EQ(pcState["via"], "r1");
    EXPECT_EQ(pcState["online"], true);
    EXPECT_EQ(lab->clientCall("client", pcID, json::object(), true)["router"], "r1");

    // Powering a switch-like device off drops its link; removing r2 frees its ports and folder.
    ASSERT_EQ(lab->power(pcID, "off")["ok"], true);
    ASSERT_TRUE(
        until([&](const json& st) { return device(st, pcID)["status"]["status"] == "off"; }));
    ASSERT_EQ(lab->remove("r2", true)["ok"], true);
    // The folder is gone as soon as remove returns, with no tick in between; the view and the
    // primary's neighbour row are given ticks to catch up.
    EXPECT_FALSE(fs::exists(scratch.path() / "lab" / "r2"));
    ASSERT_TRUE(until([&](const json& st) {
        return device(st, "r2").is_null() && neighbours(*primary).empty();
    }));
    // A new router takes a new id, and the freed index.
    auto r3 = lab->add("router", "hap-ac2", "", false, 0, 0, 0);
    // The number 2 is not handed out again. Between r2 and r6 the test made a cable, a pc and
    // another cable, which matches the three numbers skipped. The index, unlike the id, is reused.
    EXPECT_EQ(r3["id"], "r6") << r3.dump();
    std::lock_guard<std::mutex> l(lab->mu);
    EXPECT_EQ(lab->deviceByID("r6")->Index, 1);
}

TEST_F(LabTest, EmptyPasswordOfALabRouterCountsOnlyFromThisPC) {
    bootPrimary();
    primary->emptyPasswordLocalOnly = true;
    // checkUser returns a value when it refuses, so an empty result means the login is accepted.
    auto ok = [&](const std::string& pw, const std::string& from) {
        return !primary->checkUser("admin", pw, "api", from).has_value();
    };
    EXPECT_TRUE(ok("", "127.0.0.1"));
    EXPECT_TRUE(ok("", "::1"));
    EXPECT_FALSE(ok("", "10.1.2.3"));
    EXPECT_FALSE(ok("", "192.0.2.7"));
    EXPECT_EQ(exec(*primary, "/user/set", {{"numbers", "admin"}, {"password", "x"}}), "");
    // Once a password is set the address no longer matters: "x" works from elsewhere, and the
    // empty password fails even from loopback.
    EXPECT_TRUE(ok("x", "10.1.2.3"));
    EXPECT_FALSE(ok("", "127.0.0.1"));
}

// The primary hands a request under /r/<id>/ to the lab router as it came, with the client's
// own address: a client elsewhere stays elsewhere, and the empty admin password stays shut.
TEST_F(LabTest, ForwardingKeepsTheClientsAddress) {
    bootPrimary();
    primary->web->setLab(lab);
    // If add answers with an error there is no id, and the default turns that into an empty string
    // for the assertion below to catch.
    const std::string id = lab->add("router", "hap-ac2", "", false, 0, 0, 0).value("id", "");
    ASSERT_FALSE(id.empty());
    auto status = [&](const std::string& peer) {
        // The request goes straight to the handler without a socket, so peer is entirely the
        // test's choice. The two calls below differ in nothing else, so the address alone decides
        // between 401 and 200.
        Request req;
        req.method = "GET";
        req.target = req.path = "/r/" + id + "/rest/system/identity";
        req.peer = peer;
        req.headers = {{"Authorization", "Basic YWRtaW46"}};  // admin, empty password
        req.readBody = [](size_t, std::string&, Request::BodyWork) {
            return Request::BodyStatus::ok;
        };
        Response w;
        primary->web->handler("www")(req, w);
        return w.status;
    };
    EXPECT_EQ(status("192.0.2.7:5555"), 401);
    EXPECT_EQ(status("127.0.0.1:5555"), 200);
}

// A lab router's stored pages reach the browser on the primary's origin, under /r/<id>/: they
// run in the same sandbox as the primary's own, and nothing there becomes a service worker.
TEST_F(LabTest, ALabRoutersPagesRunSandboxedOnThePrimarysOrigin) {
    bootPrimary();
    primary->web->setLab(lab);
    const std::string id = lab->add("router", "hap-ac2", "", false, 0, 0, 0).value("id", "");
    ASSERT_FALSE(id.empty());
    std::shared_ptr<Router> rr;
    {
        std::lock_guard<std::mutex> l(lab->mu);
        rr = lab->deviceByID(id)->r;
    }
    ASSERT_TRUE(rr);
    // The condition ignores the view and reads the router's state directly. This router's
    // boot-time was not set to 0s as the primary's was, so it may take several rounds to be
    // running.
    ASSERT_TRUE(until([&](const json&) {
        std::lock_guard<std::mutex> l(rr->mu);
        return rr->state == "running";
    }));
    {
        std::lock_guard<std::mutex> l(rr->mu);
        rr->sim->updateLinks();
    }
    auto call = [&](const std::string& method, const std::string& path, Headers headers = {},
                    const std::string& body = "") {
        Request req;
        req.method = method;
        req.target = req.path = "/r/" + id + path;
        req.peer = "127.0.0.1:5555";
        req.headers = std::move(headers);
        // The body is captured by copy, so the reader stored in the request does not depend on the
        // parameter it came from.
        req.readBody = [body](size_t, std::string& out, Request::BodyWork) {
            out = body;
            return Request::BodyStatus::ok;
        };
        Response w;
        primary->web->handler("winbox")(req, w);
        return w;
    };
    auto get = [&](const std::string& path, Headers headers = {}) {
        return call("GET", path, std::move(headers));
    };
    Response w = get("/login");
    ASSERT_EQ(w.status, 200) << w.body;
    // The page may run scripts and submit forms but lacks allow-same-origin, so the browser gives
    // it an opaque origin and keeps it from the primary's cookies and storage. A script file needs
    // no such permissions and gets the bare sandbox.
    EXPECT_EQ(w.get("Content-Security-Policy"),
              "sandbox allow-forms allow-scripts allow-popups allow-modals");
    EXPECT_EQ(get("/md5.js").get("Content-Security-Policy"), "sandbox");
    // Browsers send this header when they fetch a service worker script. /login answered 200 just
    // above, so it is the header that turns the answer into 403.
    for (const char* path : {"/login", "/md5.js", "/hotspot/md5.js", "/"})
        EXPECT_EQ(get(path, {{"Service-Worker", "script"}}).status, 403) << path;
    // A post of the sandboxed page that came without the cookie goes back to the lab router.
    w = call("POST", "/login",
             {{"Origin", "null"}, {"Content-Type", "application/x-www-form-urlencoded"}},
             "username=x");
    // The action is relative, so the browser resolves it under /r/<id>/. With /login the form
    // would go to the primary instead of the lab router.
    EXPECT_NE(w.body.find("<form method=\"post\" action=\"login\">"), std::string::npos) << w.body;
}

// A new device's addresses are drawn at random: without random bytes neither an end device
// nor a router comes, rather than one with addresses anyone could guess.
TEST_F(LabTest, NoRandomBytesNoNewDevice) {
    bootPrimary();
    size_t before;
    {
        std::lock_guard<std::mutex> l(lab->mu);
        before = lab->Devices.size();
    }
    json pc, router;
    {
        // Random bytes are withheld until this block ends, so both adds fall under it and the
        // checks after it do not.
        testing::NoRandomBytes none;
        pc = lab->add("pc", "", "", false, 0, 0, 0);
        router = lab->add("router", "hap-ac2", "", false, 0, 0, 0);
    }
    // The two texts differ, which shows that each kind of device was stopped in its own path.
    EXPECT_EQ(pc.dump(), R"({"error":"no random source"})");
    EXPECT_EQ(router.dump(), R"({"error":"no random source for the router's MAC addresses"})");
    std::lock_guard<std::mutex> l(lab->mu);
    // A refused add must leave no half-made device in the list.
    EXPECT_EQ(lab->Devices.size(), before);
}

TEST(LabPrefix, AddressInNetwork) {
    struct {
        const char *addr, *net;
        bool want;
    } cases[] = {
        {"192.168.88.254", "192.168.88.0/24", true},
        {"192.168.89.1", "192.168.88.1/24", false},
        {"192.168.88.5", "192.168.88.5", false},
        {"word", "192.168.88.0/24", false},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"fd00::1", "fd00::/64", true},
        {"10.1.2.3", "::/0", false},
        {"10.0.0.1", "10.0.0.0/33", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipInPrefix(c.addr, c.net), c.want) << c.addr << " " << c.net;
}

}  // namespace
}  // namespace nelvar
