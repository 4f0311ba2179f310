// Process initialisation: the schema, the catalogues and every registry, filled once
// in a fixed order before any router or task exists.
#pragma once

namespace nelvar {

void initProcess();

}  // namespace nelvar
