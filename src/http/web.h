// The HTTP side of a router, shared by the www, www-ssl and winbox services.
#pragma once

#include <memory>

namespace nelvar {

struct Router;
struct MNDP;
struct Lab;

struct Web {
    Router& r;
    std::shared_ptr<MNDP> mndp;
    std::shared_ptr<Lab> lab;  // set on the primary router once the lab exists
};

std::shared_ptr<Web> newWeb(Router& r, std::shared_ptr<MNDP> mndp);

}  // namespace nelvar
