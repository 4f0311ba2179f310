#include "core/schema.h"

namespace nelvar {

void catalogInterfaces() {}

}  // namespace nelvar
