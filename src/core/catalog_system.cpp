#include "core/schema.h"

namespace nelvar {

void catalogSystem() {}

}  // namespace nelvar
