/*
 * Destruction runs stop() before any member goes, while the tables still exist.
 */
#include "core/router.h"

#include "core/platform.h"
#include "core/services.h"

namespace nelvar {

Router::Router() = default;

Router::~Router() { stop(); }

}  // namespace nelvar
