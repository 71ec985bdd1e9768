/*
 * Coordinates jobs that read the package and loaders that replace it, using counters under one
 * mutex. A condition_variable_any is waited on with a stop token, so either side can give up on a
 * stop request. holders_ counts jobs, asked_ counts loads asked for, and loading_ marks a running
 * load. Each change that can free a waiter notifies all waiters.
 */
#include "foundation/package_use.h"

namespace station {

bool PackageUse::Hold(std::stop_token stop) {
  std::unique_lock l(m_);
  // The stop-aware wait returns the predicate's value, so false means a stop came before the
  // package was free.
  if (!cv_.wait(l, stop, [&] { return !loading_ && asked_ == 0; })) return false;
  ++holders_;
  return true;
}

void PackageUse::Release() {
  {
    std::lock_guard g(m_);
    if (holders_ > 0) --holders_;
  }
  cv_.notify_all();
}

void PackageUse::AskLoad() {
  std::lock_guard g(m_);
  // No notify is needed, because no waiter waits for asked_ to rise.
  ++asked_;
}

void PackageUse::WithdrawLoad() {
  {
    std::lock_guard g(m_);
    if (asked_ > 0) --asked_;
  }
  cv_.notify_all();
}

bool PackageUse::BeginAskedLoad(std::stop_token stop) {
  {
    std::unique_lock l(m_);
    // A stop ends the wait even when the jobs let go at the same moment: the load is not begun.
    if (cv_.wait(l, stop, [&] { return !loading_ && holders_ == 0; }) && !stop.stop_requested()) {
      if (asked_ > 0) --asked_;
      loading_ = true;
      return true;
    }
  }
  // A begin that fails gives back its ask, and WithdrawLoad's notify wakes the jobs that waited in
  // Hold.
  WithdrawLoad();
  return false;
}

bool PackageUse::BeginLoad(std::stop_token stop) {
  AskLoad();
  return BeginAskedLoad(stop);
}

bool PackageUse::TryBeginLoad() {
  std::lock_guard g(m_);
  // The check and setting loading_ happen under one lock, so two callers cannot both begin.
  if (loading_ || asked_ > 0 || holders_ > 0) return false;
  loading_ = true;
  return true;
}

void PackageUse::EndLoad() {
  {
    std::lock_guard g(m_);
    loading_ = false;
    ++loadsEnded_;
  }
  cv_.notify_all();
}

bool PackageUse::LoadPending() const {
  std::lock_guard g(m_);
  return loading_ || asked_ > 0;
}

uint64_t PackageUse::LoadsEnded() const {
  std::lock_guard g(m_);
  return loadsEnded_;
}

int PackageUse::holders() const {
  std::lock_guard g(m_);
  return holders_;
}

}  // namespace station
