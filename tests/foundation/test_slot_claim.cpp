// A slot's claims: a new binding of a slot waits until a change of the slot that a job has
// begun is done, so that the change is made for the binding it was checked against.
#include "foundation/slot_claim.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/station_state.h"
#include "support/test_env.h"

namespace station {
namespace {

// Whether thread `tid` of this process sleeps in the kernel (state S of its stat line), as a
// thread does that waits for a lock another thread holds.
bool Sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t name = line.rfind(')');
  return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
}

// A job's thread is in a change of its slot when the binder binds the slot again: the binding
// is not made while the change goes on (the binder's thread is found waiting, never done), and
// is made once it has ended, after which the job's claim is lost.
TEST(SlotClaim, ANewBindingWaitsForAChangeInProgress) {
  ScopedStation station;
  constexpr int kSlot = 3;
  const uint64_t before = SlotBinding(kSlot);
  const ScopedSlotClaim claim(kSlot, before);
  std::atomic<pid_t> binder{0};
  std::atomic<bool> changeEnded{false}, bound{false}, boundAfterTheChange{false};
  std::jthread binding;
  {
    SlotChange change(kSlot);
    ASSERT_TRUE(change.allowed());
    binding = std::jthread([&] {
      binder = static_cast<pid_t>(::syscall(SYS_gettid));
      NewSlotBinding(kSlot);
      boundAfterTheChange = changeEnded.load();
      bound = true;
    });
    // Inside the change: the binder's thread has either made the binding already or waits for
    // the change's lock; which of the two it is decides the test, not how long it took.
    ASSERT_TRUE(testenv::Eventually([&] { return bound || (binder != 0 && Sleeping(binder)); }, 60));
    EXPECT_FALSE(bound) << "the slot was bound again while a change of it was under way";
    EXPECT_EQ(SlotBinding(kSlot), before);
    changeEnded = true;
  }
  binding.join();
  EXPECT_TRUE(boundAfterTheChange);
  EXPECT_EQ(SlotBinding(kSlot), before + 1);
  EXPECT_FALSE(SlotChange(kSlot).allowed());
}

}  // namespace
}  // namespace station
