#include "core/router.h"

namespace nelvar {

Router::Router() = default;
Router::~Router() = default;

}  // namespace nelvar
