#pragma once
// The loaded installation package is read by every running job and replaced by the loaders
// ("open", "reload", the boot-loader reload, the single-mode files). A job holds the package
// for each of its passes. A load is asked for first: from the ask on, a job that comes for the
// package waits until the load is done, and the load waits until the jobs that hold the
// package let it go. A change on the window's thread, which must never wait for a job, is
// refused while jobs hold the package or a load is asked for or runs.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "platform/clock.h"

namespace station {

class PackageUse {
 public:
  // A job takes the package; waits while a load is asked for or runs. False when `stop` was
  // asked first.
  bool Hold(std::stop_token stop = plat::CurrentWaitToken());
  void Release();
  // A load is asked for: from now on a job that comes to take the package waits until the load
  // is done. Each ask is spent by one BeginAskedLoad or WithdrawLoad.
  void AskLoad();
  // An asked load that will not run: the jobs that waited for it go on.
  void WithdrawLoad();
  // The asked load waits until no job holds the package and no other load runs, then has it
  // alone until EndLoad. False when `stop` is asked (even when the jobs let go at the same
  // moment): the ask is withdrawn then, and the jobs that waited for it go on.
  bool BeginAskedLoad(std::stop_token stop = plat::CurrentStopToken());
  // Asks and waits in one step.
  bool BeginLoad(std::stop_token stop = plat::CurrentStopToken());
  // The same without waiting: false at once when a job holds the package or a load is asked
  // for or runs.
  bool TryBeginLoad();
  void EndLoad();
  int holders() const;
  // True while a load is asked for or runs.
  bool LoadPending() const;
  // How many loads have ended so far: a holder that sees the number move has a package that
  // was replaced (or emptied by a load that failed) since it last looked.
  uint64_t LoadsEnded() const;

 private:
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  int holders_ = 0;
  int asked_ = 0;
  bool loading_ = false;
  uint64_t loadsEnded_ = 0;
};

// Holds the package for a scope; `held()` is false when the wait was stopped.
class PackageHold {
 public:
  explicit PackageHold(PackageUse& use, std::stop_token stop = plat::CurrentWaitToken())
      : use_(use), held_(use.Hold(stop)) {}
  ~PackageHold() {
    if (held_) use_.Release();
  }
  PackageHold(const PackageHold&) = delete;
  PackageHold& operator=(const PackageHold&) = delete;
  bool held() const { return held_; }

 private:
  PackageUse& use_;
  bool held_;
};

// A load for a scope: waits (or, with `tryOnly`, does not wait) for the jobs to let go.
class PackageLoad {
 public:
  explicit PackageLoad(PackageUse& use, bool tryOnly = false, std::stop_token stop = plat::CurrentStopToken())
      : use_(use), begun_(tryOnly ? use.TryBeginLoad() : use.BeginLoad(stop)) {}
  ~PackageLoad() {
    if (begun_) use_.EndLoad();
  }
  PackageLoad(const PackageLoad&) = delete;
  PackageLoad& operator=(const PackageLoad&) = delete;
  bool begun() const { return begun_; }

 private:
  PackageUse& use_;
  bool begun_;
};

}  // namespace station
