// Puts a test entry into a process-wide registry and restores what was there before.
#pragma once

#include <string>
#include <utility>

namespace nelvar {

// An empty entry takes the key out of the registry for the length of the test.
template <class Map>
class HookGuard {
  public:
    HookGuard(Map& reg, std::string key, typename Map::mapped_type h)
        : reg_(reg), key_(std::move(key)) {
        if (auto it = reg_.find(key_); it != reg_.end()) saved_ = it->second, had_ = true;
        if (h)
            reg_[key_] = std::move(h);
        else
            reg_.erase(key_);
    }
    ~HookGuard() {
        if (had_)
            reg_[key_] = saved_;
        else
            reg_.erase(key_);
    }
    HookGuard(const HookGuard&) = delete;
    HookGuard& operator=(const HookGuard&) = delete;

  private:
    Map& reg_;
    std::string key_;
    typename Map::mapped_type saved_{};
    bool had_ = false;
};

}  // namespace nelvar
