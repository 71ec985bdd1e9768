/*
 * Tests of a slot's display in the main dialog. SetSlotState picks the button picture, enabled
 * flag and MAC and SN texts for each state, and resizes the button. ShowProgressPercent shows the
 * share of the loaded image a busy slot has sent, taken from its remaining-byte counters. Claims,
 * bindings and pass holds decide whether a load may change a slot. Every test starts from a fresh
 * station fixture, and the tests read back only what the dialog and station state hold afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/image_buffers.h"
#include "foundation/slot_claim.h"
#include "foundation/slot_display.h"
#include "programming/slot_params.h"
#include "support/test_env.h"

namespace {

using namespace station;

// Each test gets its own StationFixture; s() and main() reach its station state and its main
// dialog.
class SlotDisplay : public ::testing::Test {
 protected:
  void TearDown() override { FreeFwEntryBuffers(); }  // the entry table outlives the test's state
  StationState& s() { return *fx.station; }
  ui::Dialog& main() { return fx.station->mainDlg; }
  testenv::StationFixture fx;
};

// One row of the state table: the state and code given to SetSlotState, then the button picture,
// selected picture, enabled flag, MAC and SN texts and button width that should follow.
struct StateCase {
  const char* name;
  int state;
  int code;
  int picture;
  int selectedPicture;
  bool enabled;
  const char* mac;  // nullptr: left as it was
  const char* sn;
  int width;
};

class SlotStates : public SlotDisplay, public ::testing::WithParamInterface<StateCase> {};

// Every field is first set to a stale value, so each expectation shows that SetSlotState wrote it;
// a row with nullptr shows that the field was left alone.
TEST_P(SlotStates, ShowsPictureButtonAndFields) {
  const StateCase& c = GetParam();
  const int slot = 5;
  s().MacTable[slot] = "00:11:22:33:44:55";
  s().SnTable[slot] = "SN0005";
  main().SetText(SlotMacId(slot), "stale mac");
  main().SetText(SlotSnId(slot), "stale sn");
  main().SetPicture(SlotButtonId(slot), 999);
  // The opposite of the expected flag, so a pass means the flag was set and not just kept.
  main().SetEnabled(SlotButtonId(slot), !c.enabled);
  // A 1x1 rect at 40,60, so the width and the height of 100 show the resize, and x and y show the
  // button was not moved.
  main().SetRect(SlotButtonId(slot), {40, 60, 1, 1});

  SetSlotState(slot, c.state, c.code);

  EXPECT_EQ(main().Picture(SlotButtonId(slot)), c.picture);
  EXPECT_EQ(s().slotButtons[slot].selected.load(), c.selectedPicture);
  EXPECT_EQ(main().Enabled(SlotButtonId(slot)), c.enabled);
  EXPECT_EQ(main().Text(SlotMacId(slot)), c.mac ? c.mac : "stale mac");
  EXPECT_EQ(main().Text(SlotSnId(slot)), c.sn ? c.sn : "stale sn");
  const ui::Rect r = main().GetRect(SlotButtonId(slot));
  EXPECT_EQ(r, (ui::Rect{40, 60, c.width, 100})) << "sized to the picture, left where it was";
}

// Failed rows follow 153 plus the code: 0 gives 153, 7 gives 160 and 24 gives 177. Only the
// connected row has a selected picture and an enabled button.
INSTANTIATE_TEST_SUITE_P(
    AllStates, SlotStates,
    ::testing::Values(
        StateCase{"initial", 0, 0, 141, 0, false, "", "-", 100},
        StateCase{"removed", 1, 0, 141, 0, false, "", "-", 100},
        StateCase{"connected", 2, 0, 139, 140, true, "00:11:22:33:44:55", "SN0005", 100},
        StateCase{"running", 3, 0, 142, 0, false, nullptr, nullptr, 100},
        StateCase{"failedZero", 4, 0, 153, 0, false, "", "-", 100},
        StateCase{"failedSeven", 4, 7, 160, 0, false, "", "-", 100},
        StateCase{"failedLast", 4, 24, 177, 0, false, "", "-", 100},
        StateCase{"singleModeDone", 5, 0, 183, 0, false, nullptr, nullptr, 105}),
    [](const auto& info) { return std::string(info.param.name); });

// Both tables are empty for slot 2, so placeholder texts appear, and the focus picture matches the
// connected picture 139.
TEST_F(SlotDisplay, ConnectedWithoutTextsShowsPlaceholders) {
  SetSlotState(2, kSlotConnected, 0);
  EXPECT_EQ(main().Text(SlotMacId(2)), "FF:FF:FF:FF:FF:FF");
  EXPECT_EQ(main().Text(SlotSnId(2)), "-");
  EXPECT_EQ(s().slotButtons[2].focus.load(), 139);
}

TEST_F(SlotDisplay, RemovalForgetsTheBoardAndAsksForHardwareSettingAgain) {
  s().MacTable[1] = "00:11:22:33:44:55";
  s().SnTable[1] = "SN1";
  s().HwsettingPending[1] = 0;
  SetSlotState(1, kSlotRemoved, 0);
  EXPECT_EQ(s().MacTable[1], "");
  EXPECT_EQ(s().SnTable[1], "");
  EXPECT_EQ(s().HwsettingPending[1].load(), 1);

  // Only the removal forgets: a failure keeps the texts for the next run of the same board.
  s().MacTable[2] = "00:11:22:33:44:66";
  s().HwsettingPending[2] = 0;
  // A failure with code 3 keeps the MAC and leaves the pending hardware-setting flag at 0, unlike
  // the removal above.
  SetSlotState(2, kSlotFailed, 3);
  EXPECT_EQ(s().MacTable[2], "00:11:22:33:44:66");
  EXPECT_EQ(s().HwsettingPending[2].load(), 0);
}

// The running state leaves control 1067 disabled; the failure enables all three controls again.
TEST_F(SlotDisplay, FailureReenablesTheChoiceControls) {
  for (int id : {1064, 1067, 1068}) main().SetEnabled(id, false);
  SetSlotState(0, kSlotRunning, 0);
  EXPECT_FALSE(main().Enabled(1067));
  SetSlotState(0, kSlotFailed, 11);
  for (int id : {1064, 1067, 1068}) EXPECT_TRUE(main().Enabled(id)) << id;
}

// States 6 and -1 match no known state, so the picture, text and width stay as the
// single-mode-done state left them.
TEST_F(SlotDisplay, UnknownStateOnlyRefreshes) {
  SetSlotState(4, kSlotSingleDone, 0);
  main().SetText(SlotMacId(4), "kept");
  SetSlotState(4, 6, 9);
  SetSlotState(4, -1, 9);
  EXPECT_EQ(main().Picture(SlotButtonId(4)), 183);
  EXPECT_EQ(main().Text(SlotMacId(4)), "kept");
  EXPECT_EQ(main().GetRect(SlotButtonId(4)).w, 105);
}

TEST_F(SlotDisplay, OnlyInitialStateBindsTheButton) {
  SetSlotState(7, kSlotConnected, 0);
  EXPECT_FALSE(s().slotButtons[7].bound.load());
  SetSlotState(7, kSlotInitial, 0);
  EXPECT_TRUE(s().slotButtons[7].bound.load());
}

// Slot 9 passes through connected, failed and removed, and the removal clears only slot 9's
// tables; slot 8's MAC and every other button stay as the initial state set them.
TEST_F(SlotDisplay, ASlotTouchesNoOtherSlot) {
  for (int i = 0; i < kSlotCount; ++i) SetSlotState(i, kSlotInitial, 0);
  s().MacTable[8] = "00:00:00:00:00:08";
  SetSlotState(9, kSlotConnected, 0);
  SetSlotState(9, kSlotFailed, 2);
  SetSlotState(9, kSlotRemoved, 0);
  for (int i = 0; i < kSlotCount; ++i) {
    if (i == 9) continue;
    EXPECT_EQ(main().Picture(SlotButtonId(i)), 141) << i;
    EXPECT_EQ(main().Text(SlotSnId(i)), "-") << i;
  }
  EXPECT_EQ(s().MacTable[8], "00:00:00:00:00:08");
}

// Slots -1 and 12 lie outside the dialog, so the failure must not enable control 1067 again as a
// real failure does, and slots 0 and 11 keep their pictures.
TEST_F(SlotDisplay, SlotsOutsideTheDialogAreIgnored) {
  for (int i = 0; i < kSlotCount; ++i) SetSlotState(i, kSlotInitial, 0);
  main().SetEnabled(1067, false);
  SetSlotState(12, kSlotFailed, 1);
  SetSlotState(-1, kSlotRemoved, 0);
  ShowProgressPercent(12, 1);
  EXPECT_EQ(ShowSlotMac(-1, 0, s().MacTable), 1);
  EXPECT_FALSE(main().Enabled(1067));
  EXPECT_EQ(main().Picture(SlotButtonId(11)), 141);
  EXPECT_EQ(main().Picture(SlotButtonId(0)), 141);
}

// A job that holds its slot's passes keeps a load off the slot while the slot is not busy, for
// the binding the job works for only, and until the job lets the hold go.
TEST_F(SlotDisplay, ALoadFindsTheSlotOfAJobBetweenPassesHeld) {
  struct Case {
    const char* name;
    bool boundBefore;  // the slot was bound again before the job took the hold
    bool boundAfter;   // ... or while it holds it
    bool held;         // what the load finds
  } const cases[] = {
      {"held", false, false, true},
      {"bound again before the hold", true, false, false},
      {"bound again while held", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t binding = SlotBinding(0);
    if (c.boundBefore) NewSlotBinding(0);
    std::optional<SlotPassesHold> hold;
    {
      // The claim ends with this scope, so only the hold taken under it, for the binding read
      // above, is left when the load looks.
      const ScopedSlotClaim job(0, binding);
      hold.emplace(0);
    }
    // A new binding after the hold was taken makes the hold count for nothing, as it does when the
    // binding changed before the claim.
    if (c.boundAfter) NewSlotBinding(0);
    {
      const IdleSlotChange load(0);
      EXPECT_EQ(load.passesHeld(), c.held);
      EXPECT_EQ(load.allowed(), !c.held);
    }
    hold.reset();
    EXPECT_TRUE(IdleSlotChange(0).allowed()) << "the job's end gives the slot back";
  }
}

TEST_F(SlotDisplay, ShowSlotMacAnswersWhatItDid) {
  std::array<std::string, kSlotCount> macs;
  macs[3] = "AA:BB:CC:DD:EE:FF";
  EXPECT_EQ(ShowSlotMac(3, 1, macs), 0);
  EXPECT_EQ(main().Text(SlotMacId(3)), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(ShowSlotMac(3, 0, macs), 1);
  EXPECT_EQ(main().Text(SlotMacId(3)), "");
}

// Each thread drives only its own slot. Every slot must end on its own failure picture, 153 plus
// its slot, so no thread's writes reach another slot.
TEST_F(SlotDisplay, TwelveThreadsEachDriveTheirOwnSlot) {
  std::vector<std::thread> threads;
  for (int slot = 0; slot < kSlotCount; ++slot)
    threads.emplace_back([slot] {
      for (int round = 0; round < 200; ++round) {
        SetSlotState(slot, kSlotConnected, 0);
        SetSlotState(slot, kSlotRunning, 0);
        ShowProgressPercent(slot, 1);
        SetSlotState(slot, kSlotFailed, slot);
      }
    });
  for (auto& t : threads) t.join();
  for (int slot = 0; slot < kSlotCount; ++slot) {
    EXPECT_EQ(main().Picture(SlotButtonId(slot)), 153 + slot);
    EXPECT_EQ(main().Text(SlotPercentId(slot)), "0");
  }
}

// ---- percentage ----

class Percentage : public SlotDisplay {
 protected:
  // 1000 bytes loaded: 600 in an entry, 200 in a boot piece, 200 in one partition piece.
  void LoadImage() {
    (*s().fwEntries)[FW_KERNEL].Size = 600;
    s().images.boot[kBootCode].length = 200;
    s().images.partitionPieces.resize(1);
    s().images.partitionPieces[0].length = 200;
  }
  // A flag of 1 shows the percentage; the disabled test below shows that 0 writes "Disable"
  // instead.
  std::string Shown(int slot) {
    ShowProgressPercent(slot, 1);
    return main().Text(SlotPercentId(slot));
  }
};

TEST_F(Percentage, DisabledSlotSaysSoInTheLargeFont) {
  ShowProgressPercent(0, 0);
  EXPECT_EQ(main().Text(SlotPercentId(0)), "Disable");
  EXPECT_EQ(main().Snapshot(SlotPercentId(0))->font, kLargeFont);
}

TEST_F(Percentage, CountsSentBytesOfEveryLoadedPiece) {
  LoadImage();
  DeviceSlot& d = s().slots[3];
  d.Busy = 1;
  d.Remaining.entries[FW_KERNEL] = 300;
  d.Remaining.boot[kBootCode] = 23;
  d.PartRemaining = {10};
  // 300 + 23 + 10 = 333 bytes remain of 1000, so 667 are sent, which is 66.7%, shown as 66.
  EXPECT_EQ(Shown(3), "66") << "667 of 1000 sent: truncated, not rounded";

  // With every counter cleared nothing remains, so all 1000 bytes count as sent.
  d.Remaining = {};
  d.PartRemaining.clear();
  EXPECT_EQ(Shown(3), "100");
}

// The counters a job's pass starts from are those it fills from the loaded image: before
// anything goes out the slot shows 0, and each kind of piece the send routine counts down
// moves the percentage by its share of the image.
TEST_F(Percentage, FollowsTheCountersAJobFillsFromTheImage) {
  // 1000 bytes loaded, in every kind of piece a job fills a counter for.
  s().images.boot[kBootFsbl].length = 100;
  (*s().fwEntries)[FW_KERNEL_DT].Size = 200;
  s().images.partitionPieces.resize(2);
  s().images.partitionPieces[0].length = 200;
  s().images.partitionPieces[1].length = 100;
  s().images.mbrImages.resize(1);
  s().images.mbrImages[0].length = 50;
  s().images.singleMode[2].length = 100;
  s().images.norImage.length = 250;
  const int slot = 7;
  s().slots[slot].Busy = 1;
  // FillDeviceParams fills the counters from the image just set up, so the whole 1000 bytes
  // remain.
  FillDeviceParams(slot);
  EXPECT_EQ(Shown(slot), "0") << "nothing sent yet";

  RemainingBytes& rem = s().slots[slot].Remaining;
  struct Sent {
    const char* piece;
    std::function<void()> send;
    const char* shown;
  };
  // The steps add up: 100 sent gives 10, +200 gives 30, +100 of the first partition gives 40, the
  // other 200 partition bytes give 60, +50 gives 65, +100 gives 75 and the last 250 give 100.
  const Sent sent[] = {
      {"boot piece", [&] { rem.boot[kBootFsbl] = 0; }, "10"},
      {"firmware entry", [&] { rem.entries[FW_KERNEL_DT] = 0; }, "30"},
      {"half of the first partition piece", [&] { rem.partitions[0] = 100; }, "40"},
      {"both partition pieces", [&] { rem.partitions = {0, 0}; }, "60"},
      {"MBR image", [&] { rem.mbr[0] = 0; }, "65"},
      {"single-mode image", [&] { rem.singleMode[2] = 0; }, "75"},
      {"NOR image", [&] { rem.norImage = 0; }, "100"},
  };
  // The steps run in order and each builds on the ones before, so the expected texts are running
  // totals.
  for (const Sent& step : sent) {
    SCOPED_TRACE(step.piece);
    step.send();
    EXPECT_EQ(Shown(slot), step.shown);
  }
}

TEST_F(Percentage, EveryLoadedBufferCountsTowardTheTotal) {
  // One byte left of a total made of one of each kind of buffer, except the USB hardware
  // setting, which is not part of the image.
  s().images.usbHwsetting.length = 1000000;
  (*s().fwEntries)[FW_FWTBL].Size = 1;
  for (auto& b : s().images.boot) b.length = 1;
  s().images.norImage.length = 1;
  for (auto& b : s().images.singleMode) b.length = 1;
  s().images.partitionPieces.resize(2);
  for (auto& p : s().images.partitionPieces) p.length = 1;
  s().images.mbrImages.resize(1);
  s().images.mbrImages[0].length = 1;
  s().images.entryList.resize(2);
  for (auto& e : s().images.entryList) e.length = 1;
  // 1 + 7 + 1 + 4 + 2 + 1 + 2 = 18 bytes, 9 of them left.
  DeviceSlot& d = s().slots[0];
  d.Busy = 1;
  d.Remaining.boot = {1, 1, 1, 1, 1, 1, 1};
  d.Remaining.norImage = 1;
  d.Remaining.mbr = {1};
  // 7 boot bytes, 1 NOR byte and 1 MBR byte remain, 9 of 18, so half is sent.
  EXPECT_EQ(Shown(0), "50");
}

TEST_F(Percentage, IdleSlotShowsZeroEvenWithAnOpenDevice) {
  LoadImage();
  // An open device handle alone does not count: the slot is not busy, so it shows 0.
  s().slots[2].DeviceHandle = 7;
  s().slots[2].Busy = 0;
  EXPECT_EQ(Shown(2), "0");
}

TEST_F(Percentage, SingleModeWithFactoryCountsOnlyTheEmptyEntryList) {
  LoadImage();
  s().slots[1].Busy = 1;
  // With only 1069 checked and no counters set, the whole image counts as sent and the slot shows
  // 100.
  s().optionsDlg.SetChecked(1069, true);
  EXPECT_EQ(Shown(1), "100") << "single mode alone counts the whole image";
  // With 1070 checked as well, only the entry list counts, and it is empty here, so the slot shows
  // 0.
  s().optionsDlg.SetChecked(1070, true);
  EXPECT_EQ(Shown(1), "0");
}

TEST_F(Percentage, CountersBeyondTheImageStayWithinZeroAndHundred) {
  LoadImage();
  DeviceSlot& d = s().slots[4];
  d.Busy = 1;
  // More bytes remain than the image holds, so the sent share would be below zero; it is held at
  // 0.
  d.Remaining.entries[FW_KERNEL] = int64_t{1} << 62;  // counters of an image no longer loaded
  EXPECT_EQ(Shown(4), "0");
  // A negative remainder would give more than the total as sent; it is held at 100.
  d.Remaining.entries[FW_KERNEL] = -500;
  EXPECT_EQ(Shown(4), "100");
}

TEST_F(Percentage, NothingLoadedShowsZero) {
  // No image is loaded, so the total is zero, and the 100 bytes left in an entry counter still
  // show 0.
  s().slots[6].Busy = 1;
  s().slots[6].Remaining.entries[0] = 100;
  EXPECT_EQ(Shown(6), "0");
}

}  // namespace
