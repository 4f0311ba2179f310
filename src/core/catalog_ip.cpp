#include "core/schema.h"

namespace nelvar {

void catalogIP() {}

}  // namespace nelvar
