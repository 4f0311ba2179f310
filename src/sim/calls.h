// The simulation as the router core drives it.
#pragma once

namespace nelvar {

// Fills the core's simulation calls; once at process start.
void registerSimCalls();

}  // namespace nelvar
