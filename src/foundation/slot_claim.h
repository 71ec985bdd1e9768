#pragma once
// Which binding of its slot a job works for. Each time a board is bound to a slot (the slot is
// given a device path), the slot's binding number goes up. A job takes the number as it is
// started and makes it its thread's claim on the slot. Once the slot has been bound again the
// claim is lost: the job opens no board of that slot and changes nothing of it any more
// (picture, labels, MAC and SN edits, log text, result, Busy and hardware-setting pending
// flags, error, debug and history log files), so that a job that outlived its board never
// reaches or paints over the board that came after it. A thread without a claim (the
// window's, the binder's, a loader's) changes every slot.
//
// Every routine that changes a slot holds a SlotChange while it does. A new binding waits
// until no change of the slot by a claiming thread is under way, so such a change is either
// done before the slot is bound again or not made at all.
#include <cstdint>
#include <mutex>

namespace station {

// The slot's binding number (0 for a slot out of range).
uint64_t SlotBinding(int slot);

// A new binding of the slot: its number goes up.
void NewSlotBinding(int slot);

// Makes `binding` of `slot` the calling thread's claim for the lifetime of the object.
class ScopedSlotClaim {
 public:
  ScopedSlotClaim(int slot, uint64_t binding);
  ~ScopedSlotClaim();
  ScopedSlotClaim(const ScopedSlotClaim&) = delete;
  ScopedSlotClaim& operator=(const ScopedSlotClaim&) = delete;

 private:
  int previousSlot_;
  uint64_t previousBinding_;
};

// Held around one change of `slot`: allowed() is false when the calling thread's claim on the
// slot is for an older binding of it, and then the change must not be made.
class SlotChange {
 public:
  explicit SlotChange(int slot);
  SlotChange(const SlotChange&) = delete;
  SlotChange& operator=(const SlotChange&) = delete;
  bool allowed() const { return allowed_; }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  bool allowed_ = true;
};

}  // namespace station
