/*
 * Times each wait of the clock, by the fast clock or by real time, and adds its asked length and
 * real duration to a tally by asked length, which a mutex guards so job threads can sleep and
 * report at once.
 */
#include "support/counting_clock.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace benchsupport {

bool FastClockAsked() {
  const char* v = std::getenv("BENCH_FAST_CLOCK");
  return v && std::strcmp(v, "1") == 0;
}

bool CountingClock::Sleep(int64_t ms, std::stop_token stop) {
  auto wait = [&] { return fast_ ? fastClock_.SleepMs(ms, stop) : RealClock::Sleep(ms, stop); };
  // Waits of zero or fewer milliseconds pass through untallied, so they never add to the calls or
  // seconds.
  if (ms <= 0) return wait();
  const auto t0 = std::chrono::steady_clock::now();
  const bool whole = wait();
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The lock is taken only after the wait, so threads that sleep at once never hold each other up.
  std::lock_guard g(m_);
  WaitTally& t = byLength_[ms];
  ++t.calls;
  t.askedMs += ms;
  t.waitedS += waited;
  return whole;
}

std::map<int64_t, WaitTally> CountingClock::ByLength() const {
  std::lock_guard g(m_);
  return byLength_;
}

WaitTally CountingClock::Total() const {
  std::lock_guard g(m_);
  WaitTally total;
  // Sums every length's tally, so an empty map gives all zeros.
  for (const auto& [ms, t] : byLength_) total += t;
  return total;
}

void CountingClock::Reset() {
  std::lock_guard g(m_);
  byLength_.clear();
}

}  // namespace benchsupport
