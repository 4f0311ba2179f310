#include "hostwifi/hostwifi.h"

namespace nelvar {

std::shared_ptr<HostWifi> newHostWifi(Router& r) { return std::make_shared<HostWifi>(r); }

}  // namespace nelvar
