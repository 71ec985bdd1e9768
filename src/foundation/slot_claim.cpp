/*
 * Keeps each thread's claim on a slot in a thread-local record and checks it against the slot's
 * binding counter. NewSlotBinding and SlotChange take the same changeLock, so no new binding lands
 * while an allowed change runs.
 */
#include "foundation/slot_claim.h"

#include "foundation/station_state.h"

namespace station {

namespace {

struct Claim {
  int slot = -1;  // none
  uint64_t binding = 0;
};
thread_local Claim t_claim;

bool Valid(int slot) { return slot >= 0 && slot < kSlotCount; }

}  // namespace

uint64_t SlotBinding(int slot) { return Valid(slot) ? state().slots[slot].binding.load() : 0; }

void NewSlotBinding(int slot) {
  if (!Valid(slot)) return;
  DeviceSlot& dev = state().slots[slot];
  std::lock_guard g(dev.changeLock);
  dev.binding.fetch_add(1);
}

ScopedSlotClaim::ScopedSlotClaim(int slot, uint64_t binding)
    : previousSlot_(t_claim.slot), previousBinding_(t_claim.binding) {
  t_claim = {slot, binding};
}

ScopedSlotClaim::~ScopedSlotClaim() { t_claim = {previousSlot_, previousBinding_}; }

SlotChange::SlotChange(int slot) {
  // A thread claiming another slot, or none, is allowed without taking the lock.
  if (!Valid(slot) || t_claim.slot != slot) return;
  DeviceSlot& dev = state().slots[slot];
  lock_ = std::unique_lock(dev.changeLock);
  allowed_ = dev.binding.load() == t_claim.binding;
  if (!allowed_) lock_.unlock();
}

}  // namespace station
