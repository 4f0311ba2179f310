#include "http/web.h"

namespace nelvar {

std::shared_ptr<Web> newWeb(Router& r, std::shared_ptr<MNDP> mndp) {
    return std::make_shared<Web>(Web{r, std::move(mndp), nullptr});
}

}  // namespace nelvar
