// The test backend: an existing interface of the PC plays the access point, so that phones in
// network namespaces (or on a real LAN) can join a simulated router without Windows.
#include <sstream>

#include "core/platform.h"
#include "core/values.h"
#include "hostwifi/backend.h"

namespace nelvar {

namespace {

// Switches no radio: start only checks the interface and reports its first IPv4 address, stop does
// nothing, and the neighbour table serves as the list of phones.
class fakeAP : public apBackend {
  public:
    explicit fakeAP(std::string dev) : dev_(std::move(dev)) {}

    bool clients(std::vector<HostClient>& out, std::string&) override {
        // A table without matching rows gives an empty list and still true, which the controller
        // takes as every phone having left.
        out = linuxNeighbours(neighbourTableText(), dev_);
        return true;
    }
    std::string device() override { return dev_; }
    HostWifiCaps probe() override {
        HostWifiCaps c;
        c.Supported = true;
        c.Method = "test interface " + dev_;
        c.Devices = {dev_};
        c.CaptiveWhy =
            "The test interface does not hold back devices: phones get the login page but can "
            "browse before logging in.";
        return c;
    }
    std::string restoreHint() override { return ""; }
    std::string start(const apConfig&, std::string& ip) override {
        // Tested apart from the address, so that a missing interface and one without IPv4 give
        // different errors.
        if (!hasInterface(dev_)) return dev_ + ": no such network interface";
        for (const HostAddr4& a : allHostIPv4())
            if (a.iface == dev_) {
                ip = fmtIPv4(a.ip);
                return "";
            }
        return dev_ + " has no IPv4 address";
    }
    std::string stop() override { return ""; }

  private:
    std::string dev_;
};

}  // namespace

// Each row splits on blanks into address, hardware type, flags, MAC, mask and device, which are
// fields 0 to 5.
std::vector<HostClient> linuxNeighbours(std::string_view table, const std::string& dev) {
    std::vector<HostClient> out;
    std::istringstream in{std::string(table)};
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> fields;
        for (std::string w; f >> w;) fields.push_back(w);
        // The size test must come first, as it guards fields[5]. Flags of 0x0 or an all-zero MAC
        // mean the neighbour has not been resolved.
        if (fields.size() <= 5 || fields[5] != dev || fields[2] == "0x0" ||
            fields[3] == "00:00:00:00:00:00")
            continue;
        HostClient c;
        c.MAC = fields[3];
        // The cast matters because toupper is undefined for negative char values.
        for (char& ch : c.MAC) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        c.IP = fields[0];
        out.push_back(std::move(c));
    }
    return out;
}

std::unique_ptr<apBackend> newFakeAP(const std::string& dev) {
    return std::make_unique<fakeAP>(dev);
}

}  // namespace nelvar
