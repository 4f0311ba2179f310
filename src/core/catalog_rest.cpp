#include "core/schema.h"

namespace nelvar {

void catalogRest() {}

}  // namespace nelvar
