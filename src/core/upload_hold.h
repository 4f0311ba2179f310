// The memory that bodies in flight hold, bounded across every session and every router of the
// process. Uploads (FTP, SCP and the web's large request bodies after a login) share one
// bound; a caller may keep another kind of body to a bound of its own, so that neither kind
// can keep the other out. A body that would pass its bound is refused with its protocol's
// "try later" answer instead of being taken into memory, so that parallel bodies cannot grow
// the process without end.
#pragma once

#include <atomic>
#include <cstddef>

namespace nelvar {

inline constexpr size_t kUploadMemory = 256u << 20;

// What a file of n bytes holds at most on its way into the file store: the bytes as they
// came, and beside them its stored form (base64 at worst) twice, the row's own and the copy
// that saves share.
size_t filePeak(size_t n);

// A bound, and what the holds against it hold now, in all.
class MemoryBudget {
  public:
    explicit MemoryBudget(size_t bound) : bound_(bound) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;
    size_t bound() const { return bound_; }
    size_t held() const { return held_.load(); }

  private:
    friend class UploadHold;
    const size_t bound_;
    std::atomic<size_t> held_{0};
};

// The bound of uploads in flight, kUploadMemory.
MemoryBudget& uploadBudget();

// One body's share of a bound; given back when it ends.
class UploadHold {
  public:
    explicit UploadHold(MemoryBudget& budget = uploadBudget()) : budget_(budget) {}
    ~UploadHold();
    UploadHold(const UploadHold&) = delete;
    UploadHold& operator=(const UploadHold&) = delete;

    // Raises the share to n bytes (a smaller n changes nothing); false, with the share as
    // it was, when the holds against the bound would then hold more than it.
    bool raise(size_t n);
    // Gives the whole share back early, for a body that holds nothing more.
    void release();
    size_t held() const { return held_; }

  private:
    MemoryBudget& budget_;
    size_t held_ = 0;
};

// What the uploads in flight hold now, in all.
inline size_t uploadsHeld() { return uploadBudget().held(); }

}  // namespace nelvar
