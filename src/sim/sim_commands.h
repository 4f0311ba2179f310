// The commands that drive the simulated network: cables, clients, leases, hotspot pages and
// vouchers.
#pragma once

namespace nelvar {

// Registers them; at process start.
void registerSimCommands();

}  // namespace nelvar
