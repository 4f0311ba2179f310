// The network lab: the primary router and the further devices wired to it.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/options.h"

namespace nelvar {

struct Router;

struct Lab {
    Router& primary;
    Options opt;
    std::string file;  // lab.json in the primary router's data folder

    // Boots the saved further routers and starts the lab's loop.
    void start();
    // Saves everything at the end of the process: the lab file, then every router of the
    // lab, marked changed first so that each writes its configuration.
    void saveAll();
};

// The MAC addresses (upper case, colon-separated) of the lab's routers, filled by the lab's
// tick; discovery asks it so that a router does not list its lab neighbours twice.
class MACSet {
  public:
    void add(const std::string& mac) {
        std::lock_guard<std::mutex> l(mu_);
        macs_.insert(mac);
    }
    bool has(const std::string& mac) const {
        std::lock_guard<std::mutex> l(mu_);
        return macs_.count(mac) > 0;
    }

  private:
    mutable std::mutex mu_;
    std::set<std::string> macs_;
};
extern MACSet labMACs;

std::shared_ptr<Lab> newLab(Router& primary, const Options& opt);

}  // namespace nelvar
