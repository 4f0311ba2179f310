#include "core/file_share.h"

#include <utility>

namespace nelvar {

namespace {

// Per thread, because the command and the hooks it runs share the thread, and a command
// never waits for the lock with a buffer of another command in hand.
thread_local PreparedContents::Ready prepared;

}  // namespace

PreparedContents::PreparedContents(std::string_view menuPath, std::string_view verb,
                                   const Args& args) {
    Ready mine;
    if (menuPath == "/file" && (verb == "add" || verb == "set"))
        if (auto c = args.find("contents"); c != args.end() && c->second.size() >= Item::kShareFrom) {
            mine.shared = std::make_shared<Item::SharedValue>(
                Item::SharedValue{nullptr, "contents", c->second});
            mine.source = &c->second;
            mine.value = c->second;
        }
    outer_ = std::exchange(prepared, std::move(mine));
}

PreparedContents::~PreparedContents() { prepared = std::move(outer_); }

bool takePreparedValue(const std::string& arg, std::string& out) {
    if (prepared.source != &arg) return false;
    prepared.source = nullptr;
    out = std::move(prepared.value);
    return true;
}

void adoptContents(Item& row) {
    if (!prepared.shared || row.has("_b64")) return;
    auto v = row.find("contents");
    // A hook may have changed the bytes on the way in; the save then copies what is there.
    if (v == row.end() || v->second != prepared.shared->bytes) return;
    prepared.shared->owner = &row;
    // A buffer has one owner: a second row set to the same bytes is copied by its save.
    row.shared = std::move(prepared.shared);
}

}  // namespace nelvar
