#include "script/job.h"

#include "core/router.h"

namespace nelvar {

// The refusals stand as every caller relies on them; running the source itself comes with
// the script interpreter, until then a job ends as soon as it is admitted.
Err Router::runJob(const std::string&, const std::string&, const std::string&,
                   const std::function<void(std::string_view)>&, int) {
    std::lock_guard<std::mutex> l(mu);
    if (state != "running") return trap("router is not running");
    if (jobs.size() > 64) return trap("too many scripts running");
    return std::nullopt;
}

}  // namespace nelvar
