// The loaded package between the jobs that read it and the loads that replace it.
#include "foundation/package_use.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "support/test_env.h"

namespace {

using station::PackageHold;
using station::PackageLoad;
using station::PackageUse;

TEST(PackageUse, ALoadWaitsForTheJobsAndKeepsNewJobsOut) {
  PackageUse use;
  ASSERT_TRUE(use.Hold());
  ASSERT_TRUE(use.Hold());
  EXPECT_FALSE(use.TryBeginLoad()) << "the window's thread never waits for a job";

  std::atomic<bool> loading{false};
  std::jthread loader([&] {
    std::jthread job;
    {
      PackageLoad load(use);
      loading = load.begun();
      // A job that starts now waits until the load is done.
      job = std::jthread([&] {
        PackageHold hold(use);
        EXPECT_TRUE(hold.held());
        EXPECT_FALSE(loading.load()) << "a job never reads a package being replaced";
      });
      EXPECT_FALSE(use.TryBeginLoad());
      loading = false;
    }
  });
  use.Release();
  EXPECT_FALSE(loading.load()) << "one job still holds the package";
  use.Release();
  loader.join();
  EXPECT_EQ(use.holders(), 0);
  EXPECT_TRUE(use.TryBeginLoad());
  use.EndLoad();
}

// From the moment a load is asked for, a job that comes for the package waits for the load,
// not only once the load has begun: otherwise jobs keep taking the package while the load waits
// for the ones before them, and it may wait for ever.
TEST(PackageUse, AnAskedLoadGoesBeforeTheJobsThatComeAfterIt) {
  PackageUse use;
  ASSERT_TRUE(use.Hold());
  use.AskLoad();
  EXPECT_TRUE(use.LoadPending());
  EXPECT_FALSE(use.TryBeginLoad()) << "a try never overtakes an asked load";
  // A job whose wait is cut short at once shows whether it would have waited.
  std::stop_source cut;
  cut.request_stop();
  const bool tookIt = use.Hold(cut.get_token());
  if (tookIt) use.Release();
  EXPECT_FALSE(tookIt) << "a job that comes after the ask waits";

  std::atomic<bool> loaded{false};
  std::atomic<bool> heldBeforeTheLoad{false};
  std::jthread secondJob([&] {
    PackageHold hold(use);
    EXPECT_TRUE(hold.held());
    if (!loaded.load()) heldBeforeTheLoad = true;
  });
  std::jthread loader([&] {
    ASSERT_TRUE(use.BeginAskedLoad());
    loaded = true;
    use.EndLoad();
  });
  use.Release();  // the first job lets go: the load runs, then the second job
  loader.join();
  secondJob.join();
  EXPECT_FALSE(heldBeforeTheLoad.load()) << "a job took the package while a load was asked for";
  EXPECT_FALSE(use.LoadPending());
  EXPECT_EQ(use.holders(), 0);
}

// The window's thread tries a load and never waits: the try is refused while anything else has
// the package or wants it, each on its own: a job that holds it, a load asked for with no job
// holding (its wait is over at once, so it comes next), a load that runs.
TEST(PackageUse, ATryIsRefusedByAJobAnAskedLoadOrARunningLoad) {
  struct Case {
    const char* name;
    void (*take)(PackageUse&);
    void (*giveBack)(PackageUse&);
  };
  const Case cases[] = {
      {"a job holds the package", [](PackageUse& u) { ASSERT_TRUE(u.Hold()); }, [](PackageUse& u) { u.Release(); }},
      {"a load is asked for", [](PackageUse& u) { u.AskLoad(); }, [](PackageUse& u) { u.WithdrawLoad(); }},
      {"a load runs", [](PackageUse& u) { ASSERT_TRUE(u.BeginLoad()); }, [](PackageUse& u) { u.EndLoad(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageUse use;
    c.take(use);
    const bool begun = use.TryBeginLoad();
    if (begun) use.EndLoad();
    EXPECT_FALSE(begun);
    c.giveBack(use);
    EXPECT_TRUE(use.TryBeginLoad()) << "nothing else has the package any more";
    use.EndLoad();
  }
}

// A stop ends a load's wait and withdraws its ask (jobs go on), even when the jobs let go at
// the same moment; a job's stopped wait holds nothing either.
TEST(PackageUse, StoppedWaitsHoldNothing) {
  PackageUse use;
  ASSERT_TRUE(use.Hold());
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(use.BeginLoad(stop.get_token()));
  EXPECT_FALSE(use.LoadPending()) << "the stopped load's ask is withdrawn";
  use.Release();
  const bool begun = use.BeginLoad(stop.get_token());
  if (begun) use.EndLoad();
  EXPECT_FALSE(begun) << "nobody holds the package, but the station closes";
  EXPECT_TRUE(use.Hold(stop.get_token())) << "no load is asked for any more";
  use.Release();

  use.AskLoad();
  use.WithdrawLoad();
  EXPECT_TRUE(use.Hold(stop.get_token())) << "a withdrawn ask keeps no job waiting";
  use.Release();

  ASSERT_TRUE(use.BeginLoad());
  EXPECT_FALSE(use.Hold(stop.get_token()));
  EXPECT_EQ(use.holders(), 0);
  use.EndLoad();
}

}  // namespace
