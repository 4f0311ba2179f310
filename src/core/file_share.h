// Large /file content that a command writes is copied into the buffer the saves share while
// no lock is held. Without it the first save after the command copies those megabytes under
// the router lock, and every other command of the router waits for the copy.
#pragma once

#include <memory>
#include <string_view>

#include "core/types.h"

namespace nelvar {

// For as long as it lives, the content of the /file add or set about to run on this thread,
// made ready before the router lock is taken: the buffer the saves share and the row's own
// copy, so that neither copies megabytes under the lock. Nothing for any other command or
// small content.
class PreparedContents {
  public:
    PreparedContents(std::string_view menuPath, std::string_view verb, const Args& args);
    ~PreparedContents();
    PreparedContents(const PreparedContents&) = delete;
    PreparedContents& operator=(const PreparedContents&) = delete;

    struct Ready {
        std::shared_ptr<Item::SharedValue> shared;  // the buffer the saves will share
        const std::string* source = nullptr;        // the argument it was copied from
        std::string value;                          // a copy for the row, taken once
    };

  private:
    Ready outer_;
};

// The row's own copy of the argument arg, made before the lock, moved into out: true once
// for the very argument that was prepared, when its field takes text as given.
bool takePreparedValue(const std::string& arg, std::string& out);

// Hands a /file row the buffer of this thread's command when the row holds exactly those
// bytes as its contents; called under the router lock by the hooks that write the row.
void adoptContents(Item& row);

}  // namespace nelvar
