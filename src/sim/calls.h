// The simulation as the router core drives it.
#pragma once

namespace nelvar {

// Fills the core's simulation calls; once at process start.
void registerSimCalls();

// Fills the store hooks through which the configuration ends or follows sessions; once at
// process start, after the configuration's own hooks.
void registerSessionHooks();

}  // namespace nelvar
