// A router made from the factory configuration of a model, as start-up makes one.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "core/router.h"

namespace nelvar {

inline std::unique_ptr<Router> factoryRouter(const std::string& key, bool withDefaults,
                                             std::array<uint8_t, 6> mac = {0x48, 0xA9, 0x8A, 0x12,
                                                                           0x34, 0xC0}) {
    auto r = std::make_unique<Router>();
    r->model = *lookupModel(key);
    r->model.Serial = "HE10ABCDEF1";
    r->Ver = "7.18.2 (stable)";
    std::copy(mac.begin(), mac.end(), r->baseMAC);
    std::lock_guard<std::mutex> l(r->mu);
    r->factoryDefaultsMode("secret", withDefaults);
    return r;
}

}  // namespace nelvar
