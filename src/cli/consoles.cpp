#include "cli/consoles.h"

#include <mutex>

#include "cli/ssh.h"
#include "cli/telnet.h"
#include "core/router.h"
#include "core/services.h"

namespace nelvar {

void registerConsoles() {
    serviceHandlers["telnet"] = [](Router& r, const ConnP& c, const ConnInfo& info) {
        handleTelnet(r, c, info.peer, info.login);
    };
    serviceHandlers["ssh"] = [](Router& r, const ConnP& c, const ConnInfo& info) {
        HostKeysF keys;
        {
            std::lock_guard<std::mutex> l(r.mu);
            if (r.svc) keys = r.svc->keys;
        }
        // On a fresh data folder the keys may still be in the making; only SSH waits for them.
        handleSSH(r, c, info.peer, keys.valid() ? keys.get() : std::vector<HostKey>{}, info.login);
    };
}

}  // namespace nelvar
