#pragma once
// Real time that keeps an account of its waits: every SleepMs is waited in full (or until its
// stop), and its asked length and the real time it took are added to a tally by asked length.
// A benchmark installs one for its run to tell the station's fixed waits from its work.
//
// With BENCH_FAST_CLOCK=1 in the environment the waits pass at once, as on the tests' fast
// clock: a quick run that shows a benchmark still works, whose times are not the station's.
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/clock.h"

namespace benchsupport {

struct WaitTally {
  int64_t calls = 0;
  int64_t askedMs = 0;   // what the callers asked for
  double waitedS = 0;    // real seconds spent inside the waits
  WaitTally& operator+=(const WaitTally& o) {
    calls += o.calls;
    askedMs += o.askedMs;
    waitedS += o.waitedS;
    return *this;
  }
};

// True when BENCH_FAST_CLOCK=1 asks for waits that pass at once.
bool FastClockAsked();

class CountingClock : public plat::RealClock {
 public:
  explicit CountingClock(bool fast = FastClockAsked()) : fast_(fast) {}
  int64_t NowMs() override { return fast_ ? fastClock_.NowMs() : RealClock::NowMs(); }
  int64_t PeerPatienceMs(int64_t timeoutMs) override {
    return fast_ ? fastClock_.PeerPatienceMs(timeoutMs) : timeoutMs;
  }
  // The waits so far, by asked length in milliseconds.
  std::map<int64_t, WaitTally> ByLength() const;
  WaitTally Total() const;
  void Reset();

 protected:
  bool Sleep(int64_t ms, std::stop_token stop) override;

 private:
  const bool fast_;
  plat::FastClock fastClock_;
  mutable std::mutex m_;
  std::map<int64_t, WaitTally> byLength_;
};

// Installs a CountingClock as the process-wide clock for the lifetime of the object.
class ScopedCountingClock {
 public:
  ScopedCountingClock() { plat::SetClock(&clock_); }
  ~ScopedCountingClock() { plat::SetClock(nullptr); }
  ScopedCountingClock(const ScopedCountingClock&) = delete;
  ScopedCountingClock& operator=(const ScopedCountingClock&) = delete;
  CountingClock& get() { return clock_; }

 private:
  CountingClock clock_;
};

}  // namespace benchsupport
