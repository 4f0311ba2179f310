#include "core/init.h"

#include <mutex>

#include "core/schema.h"

namespace nelvar {

void initProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
        buildSchema();
    });
}

}  // namespace nelvar
