// The Telnet and SSH consoles as the service manager's handlers.
#pragma once

namespace nelvar {

// Gives the "telnet" and "ssh" services their connection handlers; called once by
// initProcess, after the service handlers are set up.
void registerConsoles();

}  // namespace nelvar
