// The router log and the kick callbacks of open management connections.
#include <fmt/format.h>

#include "core/clock.h"
#include "core/console.h"
#include "core/router.h"

namespace nelvar {

namespace {

const std::string kLog = "/log";
constexpr size_t kLogRows = 1000;

}  // namespace

void Router::logMsg(const std::string& topics, const std::string& message) {
    auto row = std::make_shared<Item>();
    (*row)[".id"] = newID(kLog);
    (*row)["time"] = fmtStamp(now());
    row->put("topics", topics);
    row->put("message", message);
    Table& t = table(kLog);
    t.add(row);
    if (t.Items.size() > kLogRows) t.dropFront(t.Items.size() - kLogRows);
    notify(kLog, *row);
    // The console may be slow (a terminal, a pipe nobody reads): the line leaves later, not
    // under the router lock.
    if (Opt.Verbose) conPost(fmt::format("  [log] {} {}\n", topics, message));
}

int Router::onKick(std::function<void()> cb) {
    std::lock_guard<std::mutex> l(mu);
    int id = nextK++;
    kickers[id] = std::move(cb);
    return id;
}

void Router::offKick(int id) {
    std::lock_guard<std::mutex> l(mu);
    kickers.erase(id);
}

std::vector<std::function<void()>> Router::kickCopies() const {
    std::vector<std::function<void()>> out;
    out.reserve(kickers.size());
    for (const auto& [id, cb] : kickers) out.push_back(cb);
    return out;
}

}  // namespace nelvar
