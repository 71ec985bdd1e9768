/*
 * Tests the USB hardware-setting step. First the per-slot buffer is prepared from the packaged
 * file of the chosen DDR type; then it is sent to a simulated eMMC board. HwsettingFile reads the
 * packaged files to get the expected bytes. HwsettingRun adds a SimBoard and calls RunUsbHwsetting
 * with the slot's device handle, a fixed FlashInfo and the slot's HwsettingPending flag. The
 * checks cover slot results, the pending flag, log lines, the slot picture and the exchanges the
 * board recorded: 0xF5 setting exchanges first, then an 0xFA DDR enable.
 */
#include "programming/usb_hwsetting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log_boxes.h"
#include "foundation/slot_display.h"
#include "package/usb_hwsetting_file.h"
#include "support/install_env.h"
#include "support/package_env.h"
#include "support/usb_sim.h"

namespace station {
namespace {

namespace fs = std::filesystem;

class HwsettingFile : public ::testing::Test, public testenv::PackageFixture {
 protected:
  // Reads the packaged hwsetting file at ddrIndex as raw bytes; at() throws for an index with no
  // file.
  std::vector<uint8_t> FileBytes(int ddrIndex) {
    const std::string text = testenv::ReadFile(stationFiles.hwsettingFiles.at(ddrIndex));
    return std::vector<uint8_t>(text.begin(), text.end());
  }
};

TEST_F(HwsettingFile, FailuresSetTheSlotResultAsTheCauseSays) {
  struct Case {
    const char* name;
    std::string ddr;
    bool makeUnreadable;
    // A result of 0 with an empty DDR type means preparation left the slot's result untouched.
    int result;  // the slot's result afterwards (0: as the job set it)
    const char* slotLine;
  };
  const Case cases[] = {
      {"no DDR type", "", false, 0, "DDRFolderDirectoryName is empty!\r\n"},
      {"file missing", "4DDR3_2GB", false, 4, "is not found!\r\n"},
      {"file unreadable", "4DDR3_2GB", true, 4, "prepare usb_hwsetting file failed\r\n"},
  };
  // With the temporary file removed, the "file missing" case finds nothing; the unreadable case
  // then puts a directory at that path.
  fs::remove(appDir + "/Tempfile/tamor_usb_hwsetting_4DDR3_2GB.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.makeUnreadable) fs::create_directories(appDir + "/Tempfile/tamor_usb_hwsetting_4DDR3_2GB.bin");
    s().DdrFolderName = c.ddr;
    s().SlotResult[3] = 0;
    // A stale two-byte buffer shows that a failed preparation clears it.
    s().slots[3].HwsettingBuffer = {9, 9};
    s().slots[3].HwsettingSize = 2;
    SetDeviceLogText(3, "");

    EXPECT_FALSE(PrepareUsbHwsettingBuffer(3));
    EXPECT_EQ(s().SlotResult[3].load(), c.result);
    EXPECT_NE(DeviceLogText(3).find(c.slotLine), std::string::npos) << DeviceLogText(3);
    // The buffer is only checked when a DDR type is named; the empty-type case says nothing about
    // it.
    if (!c.ddr.empty()) {
      EXPECT_TRUE(s().slots[3].HwsettingBuffer.empty());
      EXPECT_EQ(s().slots[3].HwsettingSize, 0);
    }
  }
  EXPECT_NE(MainLogText().find("usb_hwsetting path:" + appDir +
                               "/Tempfile/tamor_usb_hwsetting_4DDR3_2GB.bin is not found!\r\n"),
            std::string::npos);
  EXPECT_NE(MainLogText().find("read usb_hwsetting file failed! \r\n"), std::string::npos);
}

TEST_F(HwsettingFile, EverySlotGetsItsOwnCopyOfTheChosenType) {
  s().DdrFolderName = "2DDR4_2GB";
  std::vector<std::jthread> jobs;
  // All slots prepare at the same time, each on its own jthread.
  for (int slot = 0; slot < kSlotCount; ++slot) jobs.emplace_back([slot] { PrepareUsbHwsettingBuffer(slot); });
  // Destroying the jthreads joins them, so every preparation has finished before the checks.
  jobs.clear();

  std::vector<uint8_t> expected = FileBytes(1);
  const int64_t length = static_cast<int64_t>(expected.size());
  // The stored buffer ends with one extra zero byte that HwsettingSize does not count.
  expected.push_back(0);
  for (int slot = 0; slot < kSlotCount; ++slot) {
    EXPECT_EQ(s().slots[slot].HwsettingBuffer, expected) << slot;
    EXPECT_EQ(s().slots[slot].HwsettingSize, length) << slot;
  }
  EXPECT_NE(s().slots[0].HwsettingBuffer.data(), s().slots[1].HwsettingBuffer.data());

  // Slot 0 preparing again (another DDR type) leaves slot 1's buffer where it was.
  const uint8_t* slot1 = s().slots[1].HwsettingBuffer.data();
  s().DdrFolderName = "4DDR4_1GB";
  ASSERT_TRUE(PrepareUsbHwsettingBuffer(0));
  EXPECT_EQ(s().slots[1].HwsettingBuffer.data(), slot1);
  EXPECT_EQ(s().slots[0].HwsettingBuffer, testenv::WithZero(FileBytes(2)));
  EXPECT_NE(DeviceLogText(0).find("prepare usb_hwsetting buffer done\r\n"), std::string::npos);
}

class HwsettingRun : public HwsettingFile {
 protected:
  // The simulated board lives in the scratch directory and is configured as eMMC.
  HwsettingRun() : sim(dir, EmmcBoard()) {}
  static boardsim::BoardConfig EmmcBoard() {
    boardsim::BoardConfig c;
    c.flash = boardsim::FlashKind::Emmc;
    return c;
  }
  FlashInfo Info() {
    FlashInfo info;
    info.FlashType = 2;
    info.TransRange = 0x1000;
    info.OnceMaxTransRange = 0x100000;
    return info;
  }
  // Points the slot at the simulated board, then runs the step. The slot's pending flag is passed
  // in, so the step can clear it on success.
  ResultCode Run(int slot) {
    DeviceSlot& dev = s().slots[slot];
    dev.DeviceHandle = sim.handle();
    return RunUsbHwsetting(slot, dev, Info(), s().HwsettingPending[slot]);
  }

  testenv::SimBoard sim;
};

TEST_F(HwsettingRun, BoardHoldsTheProgramAtItsAddressAndHasDdrEnabled) {
  s().DdrFolderName = "2DDR3_1GB";
  const std::vector<uint8_t> program = FileBytes(4);
  s().HwsettingPending[0] = 1;

  EXPECT_EQ(Run(0), kResultDone);
  EXPECT_EQ(s().HwsettingPending[0].load(), 0);
  // The send counts HwsettingSize down to 0 as it goes.
  EXPECT_EQ(s().slots[0].HwsettingSize, 0) << "the send counts the slot's size down";
  // DDR memory at kHwsettingDdrAddress holds exactly the file's bytes, without the buffer's
  // trailing zero.
  EXPECT_EQ(sim.board().Ddr(kHwsettingDdrAddress, static_cast<uint32_t>(program.size())), program);
  EXPECT_TRUE(sim.board().hwsettingDone());
  EXPECT_TRUE(sim.board().ddrEnabled());

  const std::vector<boardsim::Exchange> ex = sim.board().exchanges();
  ASSERT_GE(ex.size(), 2u);
  EXPECT_EQ(ex.front().opcode, 0xF5);
  EXPECT_EQ(ex.front().address, kHwsettingDdrAddress);
  EXPECT_EQ(ex.back().opcode, 0xFA);
  EXPECT_EQ(ex.back().subCode, 6);
  EXPECT_EQ(ex.back().address, 0u);
  EXPECT_NE(MainLogText().find("single device ddr enable Device[0] \r\n"), std::string::npos);
  EXPECT_NE(DeviceLogText(0).find("run usb hwsetting ddr enable icon[0]:\r\n"), std::string::npos);

  // A second pass of the job: the board already runs its setting.
  sim.board().clearExchanges();
  // Pending is now 0, so the second pass sends nothing to the board.
  EXPECT_EQ(Run(0), kResultDone);
  EXPECT_TRUE(sim.board().exchanges().empty());
}

TEST_F(HwsettingRun, MissingFileGives4AndKeepsTheSettingPending) {
  s().DdrFolderName = "2DDR3_1GB";
  // Removing the 2DDR3_1GB file makes the step fail with result 4 before any exchange.
  fs::remove(stationFiles.hwsettingFiles.at(4));
  s().HwsettingPending[2] = 1;

  EXPECT_EQ(Run(2), 4);
  EXPECT_EQ(s().HwsettingPending[2].load(), 1);
  EXPECT_TRUE(sim.board().exchanges().empty());
  EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(2)), kPictureFailedBase + 4);
}

TEST_F(HwsettingRun, RefusedSettingSendsNoDdrEnable) {
  s().DdrFolderName = "2DDR4_1GB";
  // The status fault is set before the first exchange, so the setting itself is refused.
  sim.SetFaults([](boardsim::Faults& f) { f.failStatusExchange = 0; });
  s().HwsettingPending[1] = 1;

  const ResultCode result = Run(1);
  EXPECT_NE(result, kResultDone);
  EXPECT_EQ(s().HwsettingPending[1].load(), 1);
  EXPECT_FALSE(sim.board().ddrEnabled());
  for (const boardsim::Exchange& e : sim.board().exchanges()) EXPECT_NE(e.opcode, 0xFA);
}

// A DDR enable the board refuses fails the step under its own name and leaves the setting
// pending: the next try sends the hardware setting again, then the DDR enable.
TEST_F(HwsettingRun, RefusedDdrEnableKeepsTheSettingPending) {
  s().DdrFolderName = "2DDR4_1GB";
  s().HwsettingPending[1] = 1;
  // The exchange after the setting's last chunk is the DDR enable.
  sim.board().SetExchangeHook([this](const boardsim::Exchange& e) {
    if (e.opcode == 0xF5 && e.indicator == 3) sim.SetFaults([](boardsim::Faults& f) { f.failStatusExchange = 0; });
  });

  // 7 is the result for a refused DDR enable, and the slot picture shows the same number.
  EXPECT_EQ(Run(1), 7);
  // With the hook removed, the retry below does not arm the fault again.
  sim.board().SetExchangeHook({});
  EXPECT_EQ(s().HwsettingPending[1].load(), 1);
  EXPECT_TRUE(sim.board().hwsettingDone());
  EXPECT_FALSE(sim.board().ddrEnabled());
  ASSERT_FALSE(sim.board().exchanges().empty());
  EXPECT_EQ(sim.board().exchanges().back().opcode, 0xFA);
  const std::string log = testenv::TakeErrorLogs(appDir);
  // The error log must end with the step's name followed by the status failure.
  const std::string tail = "run usb hwsetting device ddr enable\r\nError - (CSW) Stat failed !\r\n";
  EXPECT_TRUE(log.size() >= tail.size() && log.compare(log.size() - tail.size(), tail.size(), tail) == 0) << log;
  EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(1)), kPictureFailedBase + 7);

  sim.board().clearExchanges();
  // The retry starts from the setting again because the pending flag stayed set.
  EXPECT_EQ(Run(1), kResultDone);
  EXPECT_EQ(s().HwsettingPending[1].load(), 0);
  EXPECT_TRUE(sim.board().ddrEnabled());
  const std::vector<boardsim::Exchange> again = sim.board().exchanges();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.front().opcode, 0xF5) << "the setting is sent again";
  EXPECT_EQ(again.back().opcode, 0xFA);
}

}  // namespace
}  // namespace station
