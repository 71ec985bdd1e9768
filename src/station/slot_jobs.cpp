#include "station/slot_jobs.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/log_boxes.h"
#include "foundation/result_messages.h"
#include "foundation/slot_claim.h"
#include "foundation/slot_display.h"
#include "foundation/station_state.h"
#include "platform/clock.h"
#include "station/programming_job.h"
#include "station/slot_buttons.h"

namespace station {

namespace {

// The square of a job that cannot have what it needs from the system (a lock, a thread).
constexpr ResultCode kResultOpenFile = 2;

bool ValidSlot(int slot) { return slot >= 0 && slot < kSlotCount; }

// One starter per slot: it hands the slot's thread over from the old job to the new one.
struct SlotStarter {
  std::mutex lock;
  std::atomic<uint64_t> starts{0};
  std::atomic<int> running{0};
  // Says "the board has gone" to the jobs started since the slot's board last left.
  std::stop_source removed;
  // Signalled whenever a job of the slot ends.
  std::mutex endedLock;
  std::condition_variable_any ended;
};
std::array<SlotStarter, kSlotCount> g_starters;

void JobEnded(SlotStarter& starter) {
  {
    std::lock_guard g(starter.endedLock);
    starter.running.fetch_sub(1);
  }
  starter.ended.notify_all();
}

// What a new job's thread is given by its starter once the thread exists: the slot's job
// before it, which it waits for, the token that tells it that its board has gone, and the
// binding of the slot that it works for.
struct HandOff {
  std::jthread previous;
  std::stop_token removed;
  uint64_t binding = 0;
};

void RunJob(int slot, SlotStarter& starter, std::future<HandOff> given, std::stop_token stop) {
  HandOff handOff = given.get();  // the starter gives it before it lets go of the slot
  if (handOff.previous.joinable()) handOff.previous.join();
  const ScopedSlotClaim claim(slot, handOff.binding);
  if (!stop.stop_requested() && !handOff.removed.stop_requested()) {
    PrepareSlotForJob(slot);
    ThreadProgramDevice(slot, stop, handOff.removed);
  }
  JobEnded(starter);
}

// A job thread the system cannot give ends nothing but the start: the main log says so and the
// slot shows a failure. The failure's picture gives the main controls back only while no
// slot is busy, as at the end of a job.
void ReportJobThreadFailure(int slot, const std::system_error& e) {
  PrintLog("create ThreadProgramDevice thread failed! (%s)\r\n", e.what());
  SetSlotState(slot, kSlotFailed, kResultOpenFile);
}

}  // namespace

bool StartSlotJob(int slot) {
  if (!ValidSlot(slot)) return false;
  SlotStarter& starter = g_starters[slot];
  StationState& s = state();
  std::lock_guard g(starter.lock);
  // The new thread is made first and given the slot's job only then: when it cannot be made,
  // the job that runs goes on as it was (not asked to stop, still in its place to be waited
  // for) and the slot's counts stay as they were.
  std::promise<HandOff> handOff;
  std::jthread job;
  try {
    job = std::jthread([slot, &starter, given = handOff.get_future()](std::stop_token stop) mutable {
      RunJob(slot, starter, std::move(given), stop);
    });
  } catch (const std::system_error& e) {
    ReportJobThreadFailure(slot, e);
    return false;
  }
  std::jthread& current = s.jobThreads[slot];
  current.request_stop();
  starter.running.fetch_add(1);
  starter.starts.fetch_add(1);
  if (starter.removed.stop_requested()) starter.removed = std::stop_source();
  handOff.set_value({std::move(current), starter.removed.get_token(), SlotBinding(slot)});
  current = std::move(job);
  return true;
}

bool EndSlotJobOfRemovedBoard(int slot, int64_t boundMs) {
  if (!ValidSlot(slot)) return true;
  SlotStarter& starter = g_starters[slot];
  {
    std::lock_guard g(starter.lock);
    starter.removed.request_stop();
  }
  std::unique_lock l(starter.endedLock);
  return starter.ended.wait_for(l, plat::CurrentWaitToken(), std::chrono::milliseconds(boundMs),
                                [&] { return starter.running.load() == 0; });
}

bool SlotBoardGoneTold(int slot) {
  if (!ValidSlot(slot)) return false;
  SlotStarter& starter = g_starters[slot];
  std::lock_guard g(starter.lock);
  return starter.removed.stop_requested();
}

void StopSlotJob(int slot, bool wait) {
  if (!ValidSlot(slot)) return;
  SlotStarter& starter = g_starters[slot];
  std::jthread job;
  {
    std::lock_guard g(starter.lock);
    std::jthread& current = state().jobThreads[slot];
    current.request_stop();
    if (wait) job = std::move(current);
  }
  if (job.joinable()) job.join();
}

void StopAllSlotJobs() {
  for (int i = 0; i < kSlotCount; ++i) StopSlotJob(i, false);
  for (int i = 0; i < kSlotCount; ++i) StopSlotJob(i, true);
}

bool SlotJobRunning(int slot) { return ValidSlot(slot) && g_starters[slot].running.load() > 0; }

uint64_t SlotJobStarts(int slot) { return ValidSlot(slot) ? g_starters[slot].starts.load() : 0; }

}  // namespace station
