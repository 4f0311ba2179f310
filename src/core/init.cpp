#include "core/init.h"

#include <mutex>

#include "config/models.h"
#include "core/files.h"
#include "core/schema.h"
#include "script/ros_interp.h"
#include "wireguard/keys.h"

namespace nelvar {

void initProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
        wgInitCrypto();
        buildModels();
        buildSchema();
        registerFileHooks();
        registerScripting();
    });
}

}  // namespace nelvar
