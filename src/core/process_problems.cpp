#include "core/process_problems.h"

#include <algorithm>
#include <mutex>

#include "core/console.h"

namespace nelvar {

namespace {

// Few: each is one kind of thing that cannot work in this process, told once.
constexpr size_t kMaxProblems = 64;

std::mutex problemsMu;
std::vector<std::string>& problems() {
    static std::vector<std::string> kept;
    return kept;
}

}  // namespace

void processProblem(const std::string& message) {
    {
        std::lock_guard<std::mutex> l(problemsMu);
        std::vector<std::string>& kept = problems();
        if (kept.size() >= kMaxProblems ||
            std::find(kept.begin(), kept.end(), message) != kept.end())
            return;
        kept.push_back(message);
    }
    // Posted, not written: whoever meets the problem may hold a router's lock.
    conPost("  ! " + message + "\n");
}

std::vector<std::string> processProblemsSince(size_t& next) {
    std::lock_guard<std::mutex> l(problemsMu);
    const std::vector<std::string>& kept = problems();
    std::vector<std::string> out;
    if (next < kept.size()) out.assign(kept.begin() + static_cast<ptrdiff_t>(next), kept.end());
    next = kept.size();
    return out;
}

}  // namespace nelvar
