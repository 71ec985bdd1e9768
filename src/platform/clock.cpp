/*
 * Holds the process-wide clock and the per-thread tokens that the header's free functions read.
 * ScopedStopToken saves the thread's three tokens, installs new ones and restores them on
 * destruction. When a removal token is given, it merges stop and removal into one wait token
 * through its own stop_source. ScopedUncutWaits first records the stop it holds back, then
 * installs a scope whose stop token is empty. RealClock sleeps on a condition variable that only
 * the stop token can wake, while FastClock adds each sleep to an offset that both of its readings
 * include.
 */
#include "platform/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace plat {

namespace {
int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
int64_t SystemSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

RealClock g_real;
// Atomic so that clock() may be read on any thread while a test installs or removes its clock.
std::atomic<Clock*> g_clock{&g_real};
thread_local std::stop_token t_stop;     // the thread's stop
thread_local std::stop_token t_removed;  // its device's removal
thread_local std::stop_token t_waits;    // either of them: what ends its waits
thread_local std::stop_token t_held;     // the stop an uncut scope holds back
}  // namespace

std::stop_token CurrentStopToken() { return t_stop; }
bool StopRequested() { return t_stop.stop_requested(); }
std::stop_token CurrentWaitToken() { return t_waits; }
bool DeviceRemoved() { return t_removed.stop_requested(); }
bool StopHeldBack() { return t_held.stop_requested(); }

ScopedStopToken::ScopedStopToken(std::stop_token token, std::stop_token removed)
    : previousStop_(t_stop), previousRemoved_(t_removed), previousWaits_(t_waits) {
  // A merged source is needed only when there are two tokens to watch; with one, the stop token
  // itself ends the waits. A callback emplaced on a token already asked fires at once, so waits_
  // starts out stopped in that case.
  if (removed.stop_possible()) {
    onStop_.emplace(token, Forward{&waits_});
    onRemoved_.emplace(removed, Forward{&waits_});
    t_waits = waits_.get_token();
  } else {
    t_waits = token;
  }
  t_stop = std::move(token);
  t_removed = std::move(removed);
}

ScopedStopToken::~ScopedStopToken() {
  t_stop = std::move(previousStop_);
  t_removed = std::move(previousRemoved_);
  t_waits = std::move(previousWaits_);
}

// An inner scope finds the stop masked already and keeps the outer one's.
ScopedUncutWaits::Held::Held() : previous(t_held) {
  if (t_stop.stop_possible()) t_held = t_stop;
}

ScopedUncutWaits::ScopedUncutWaits(Masked masked)
    : scope_(std::stop_token{}, masked == Masked::StopAndRemoval ? std::stop_token{} : t_removed) {}

ScopedUncutWaits::~ScopedUncutWaits() { t_held = std::move(held_.previous); }

int64_t RealClock::NowMs() { return SteadyMs(); }
int64_t RealClock::WallSeconds() { return SystemSeconds(); }

bool RealClock::Sleep(int64_t ms, std::stop_token stop) {
  // A sleep of zero or less does not wait, and only reports whether a stop has already been asked.
  if (ms <= 0) return !stop.stop_requested();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The mutex and condition variable are local and nobody notifies them, and the predicate never
  // holds, so the wait ends only when the time runs out or the stop is asked.
  cv.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
  return !stop.stop_requested();
}

int64_t FastClock::NowMs() { return SteadyMs() + offsetMs_.load(); }
// The offset is in milliseconds and is truncated to whole seconds: 1500 ms slept adds 1 s.
int64_t FastClock::WallSeconds() { return SystemSeconds() + offsetMs_.load() / 1000; }

bool FastClock::Sleep(int64_t ms, std::stop_token stop) {
  // Negative lengths do not move the clock back. The yield lets other threads run between the
  // back-to-back sleeps of a test loop.
  if (ms > 0) offsetMs_.fetch_add(ms);
  std::this_thread::yield();
  return !stop.stop_requested();
}

int64_t FastClock::PeerPatienceMs(int64_t timeoutMs) {
  const int64_t p = patienceMs_.load();
  // The larger of the two wins: a 2000 ms time-out with the default patience gives 60000 ms.
  return timeoutMs > p ? timeoutMs : p;
}

int64_t FastClock::SleptMs() const { return offsetMs_.load(); }
void FastClock::Advance(int64_t ms) { offsetMs_.fetch_add(ms); }

Clock& clock() { return *g_clock.load(); }
void SetClock(Clock* c) { g_clock.store(c ? c : &g_real); }

}  // namespace plat
