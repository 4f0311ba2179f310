// The router log and the kick callbacks of open management connections.
#include <fmt/format.h>

#include "core/clock.h"
#include "core/console.h"
#include "core/router.h"

namespace nelvar {

namespace {

const std::string kLog = "/log";
constexpr size_t kLogRows = 1000;
// Messages quote what peers send; a row never holds more than this.
constexpr size_t kLogMessageBytes = 4096;

// The message cut at the limit, on a character boundary.
std::string_view capped(std::string_view msg) {
    if (msg.size() <= kLogMessageBytes) return msg;
    size_t end = kLogMessageBytes;
    while (end > 0 && (static_cast<unsigned char>(msg[end]) & 0xC0) == 0x80) end--;
    return msg.substr(0, end);
}

}  // namespace

void Router::logMsg(const std::string& topics, const std::string& message) {
    auto row = std::make_shared<Item>();
    (*row)[".id"] = newID(kLog);
    (*row)["time"] = fmtStamp(now());
    row->put("topics", topics);
    row->put("message", std::string(capped(message)));
    Table& t = table(kLog);
    t.add(row);
    if (t.Items.size() > kLogRows) t.dropFront(t.Items.size() - kLogRows);
    notify(kLog, *row);
    // The console may be slow (a terminal, a pipe nobody reads): the line leaves later, not
    // under the router lock.
    if (Opt.Verbose) conPost(fmt::format("  [log] {} {}\n", topics, row->get("message")));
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
