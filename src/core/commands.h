// The built-in commands: the one registration step that fills the stand-alone and extra
// menu command registries, once per process before the first router exists.
#pragma once

namespace nelvar {

void registerCommands();

}  // namespace nelvar
