// The memory that uploads in flight hold, bounded across every session and every router of
// the process: FTP and SCP uploads and the web's large request bodies. An upload that would
// pass the bound is refused with its protocol's "try later" answer instead of being taken
// into memory, so that parallel uploads cannot grow the process without end.
#pragma once

#include <cstddef>

namespace nelvar {

inline constexpr size_t kUploadMemory = 256u << 20;

// What a file of n bytes holds at most on its way into the file store: the bytes as they
// came, and beside them its stored form (base64 at worst) twice, the row's own and the copy
// that saves share.
size_t filePeak(size_t n);

// One upload's share of the bound; given back when it ends.
class UploadHold {
  public:
    UploadHold() = default;
    ~UploadHold();
    UploadHold(const UploadHold&) = delete;
    UploadHold& operator=(const UploadHold&) = delete;

    // Raises the share to n bytes (a smaller n changes nothing); false, with the share as
    // it was, when the uploads in flight would then hold more than the bound.
    bool raise(size_t n);
    // Gives the whole share back early, for an upload that holds nothing more.
    void release();
    size_t held() const { return held_; }

  private:
    size_t held_ = 0;
};

// What the uploads in flight hold now, in all.
size_t uploadsHeld();

}  // namespace nelvar
