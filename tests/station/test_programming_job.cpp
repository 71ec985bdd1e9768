// A slot's programming job against simulated boards: what it sends, what the slot shows and
// the history line it leaves; the passes of the test switch, and a load asked for between
// them; the ways a job ends early; a job that is stopped by a new click or loses its board,
// and the order of a removed board's job's end and the slot's next binding; a job that
// outlives its board and its slot's next binding, also before its open and in its pass; a
// job whose thread the system cannot give.
#include "station/programming_job.h"

#include <gtest/gtest.h>

#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "boardsim/board_sim.h"
#include "factory/key_and_efuse.h"
#include "factory/key_bag.h"
#include "foundation/log_boxes.h"
#include "foundation/result_messages.h"
#include "foundation/slot_display.h"
#include "foundation/station_state.h"
#include "mkpackage/mkpackage.h"
#include "package/image_loading.h"
#include "package/settings_files.h"
#include "package/type_lists.h"
#include "platform/profile.h"
#include "programming/ddr_transfer.h"
#include "station/device_binding.h"
#include "station/slot_buttons.h"
#include "station/slot_jobs.h"
#include "support/area_check.h"
#include "support/factory_env.h"
#include "support/install_env.h"
#include "support/usb_sim.h"
#include "usblink/flash_options.h"
#include "usblink/usb_device.h"
#include "usblink/usb_wrappers.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using boardsim::FlashKind;

constexpr uint8_t kOpWriteDdr = 0xF9;
constexpr uint8_t kOpHwsetting = 0xF5;
constexpr int kRetryBox = 1049;

constexpr uint32_t kProgrammerTarget = 0x1F00000, kVerifierTarget = 0x2000000;
constexpr ResultCode kResultOpenFile = 2;
constexpr ResultCode kResultReadImage = 0;

// Run on a job's thread in one of its waits: has the test pull the board out, then waits (at
// most a minute of real time) until the job has been told that its board has gone.
void PullOutHere(std::promise<void>& pull) {
  pull.set_value();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait_for(l, plat::CurrentWaitToken(), std::chrono::minutes(1), [] { return false; });
}

boardsim::BoardConfig Config(FlashKind kind) {
  boardsim::BoardConfig c;
  c.flash = kind;
  c.emmcBytes = 256ull << 20;
  return c;
}

class ProgrammingJob : public ::testing::Test, public testenv::InstallFixture {
 protected:
  ProgrammingJob() { s().mainDlg.SetText(kImagePathEdit, (dir / "install.img").string()); }
  ~ProgrammingJob() override {
    StopAllSlotJobs();
    for (auto& b : boards_) b->Unplug();
  }

  // A board plugged into the boards' folder and bound to `slot`, as the binder leaves it.
  boardsim::Board& Plug(int slot, boardsim::BoardConfig cfg) {
    s().HwsettingPending[slot] = 1;  // a board new to the slot, as its binding leaves it
    boards_.push_back(std::make_unique<boardsim::Board>(std::move(cfg)));
    boardsim::Board& b = *boards_.back();
    const std::string path = b.Plug((dir / "dev").string(), "simboard-" + std::to_string(slot));
    EXPECT_FALSE(path.empty());
    SetSlotDevicePath(slot, path);
    SetRememberedPath(slot, path);
    return b;
  }

  // A NOR station: the flash type chosen, a DDR type for the hardware setting, the options
  // describing the board, and a ramlet loaded.
  Bytes SetUpNor(const boardsim::BoardConfig& cfg, uint32_t size = 0x20000) {
    ChooseFlash("NOR");
    s().mainDlg.SetText(kDdrTypeList, "2DDR4_1GB");
    GetDdrFolderName(1);
    testenv::DescribeFlash(cfg);
    const Bytes ramlet = mkpackage::SyntheticData(3, "ramlet.bin", size);
    img().norImage.data = testenv::WithZero(ramlet);
    img().norImage.length = size;
    return ramlet;
  }

  // An eMMC station: a package loaded for eMMC boards and the options describing the board.
  boardsim::BoardConfig SetUpEmmc() {
    mkpackage::PackageOptions o;
    o.outDir = (dir / "pkg").string();
    o.emmc = true;
    Load(o, "EMMC");
    const boardsim::BoardConfig cfg = Config(FlashKind::Emmc);
    testenv::DescribeFlash(cfg);
    return cfg;
  }

  // Clicks the slot's button and waits (a real-time bound of a minute) until its job has ended.
  bool RunJob(int slot) {
    OnSlotButton(slot);
    return WaitForJob(slot);
  }
  static bool WaitForJob(int slot) {
    const bool ended = testenv::Eventually([slot] { return !SlotJobRunning(slot); }, 60);
    StopSlotJob(slot, true);
    return ended;
  }

  std::string HistoryLog(int slot) const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(appDir) / "log" / "history_log", ec))
      if (e.path().filename().string().find("-TreadCont-" + std::to_string(slot) + "-") != std::string::npos)
        all += testenv::ReadFile(e.path());
    return all;
  }
  static std::vector<boardsim::Exchange> Of(const boardsim::Board& b, uint8_t opcode) {
    std::vector<boardsim::Exchange> out;
    for (const auto& e : b.exchanges())
      if (e.opcode == opcode) out.push_back(e);
    return out;
  }
  std::vector<ui::HeadlessHost::Prompt> Prompts() { return host->Prompts(); }

  // Efuse programs of several chunks each in the package, so that a job runs its efuse step.
  static void LoadEfusePrograms() {
    auto load = [](int entry, uint32_t target, uint32_t bytes) {
      FwEntry& e = (*state().fwEntries)[entry];
      const Bytes data = mkpackage::SyntheticData(entry, "efuse", bytes);
      ASSERT_TRUE(e.Buffer.Reserve(data.size()));
      std::memcpy(e.Buffer.data(), data.data(), data.size());
      e.Size = data.size();
      e.Target = target;
    };
    load(FW_EFUSE_PROGRAMMER, kProgrammerTarget, 3 * 0x40000);
    load(FW_EFUSE_VERIFY, kVerifierTarget, 2 * 0x40000);
  }

  // The board leaves as the binder sees it: pulled out, then its removal handled. The slot it
  // held, once its job has ended.
  static int PullOut(boardsim::Board& b) {
    const std::string path = b.path();
    b.Unplug();
    return HandleDeviceEvent({DeviceEvent::Removal, path});
  }

  std::vector<std::unique_ptr<boardsim::Board>> boards_;
};

TEST_F(ProgrammingJob, NorBoardEndsDoneWithItsHistoryLine) {
  const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
  const Bytes ramlet = SetUpNor(cfg);
  boardsim::Board& board = Plug(3, cfg);

  ASSERT_TRUE(RunJob(3));
  EXPECT_EQ(s().SlotResult[3].load(), kResultDone) << DeviceLogText(3);
  EXPECT_EQ(board.Ddr(kRamletDdrAddress, static_cast<uint32_t>(ramlet.size())), ramlet);
  EXPECT_TRUE(board.hwsettingDone());
  EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(3)), kPictureConnected);
  EXPECT_EQ(s().slots[3].DeviceHandle, kInvalidHandle) << "the job closed its board";
  EXPECT_EQ(s().slots[3].Busy.load(), 0);
  EXPECT_TRUE(s().mainDlg.Enabled(kFlashTypeList)) << "no slot busy: the main controls are back";
  const std::string history = HistoryLog(3);
  EXPECT_EQ(testenv::CountOf(history, "\r\n"), 1);
  EXPECT_NE(history.find("Thread=3,MAC=NULL,KeyNowCont=NULL,KeyMax=NULL,"), std::string::npos) << history;
  EXPECT_NE(history.find(",ImageNam=install.img,time consuming="), std::string::npos) << history;
  EXPECT_NE(DeviceLogText(3).find("ThreadProgramDevice with device index(3) end \r\n"), std::string::npos);
}

// With the test switch a board that keeps succeeding is programmed 200 times, its hardware
// setting only once; a failure ends the job after its pass.
TEST_F(ProgrammingJob, RetrySwitchRepeatsPassesUntilTheFirstFailure) {
  struct Case {
    int failingPass;  // 0: none
    int passes;
    ResultCode result;
  } cases[] = {{0, 200, kResultDone}, {5, 5, kResultCswStatus}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failingPass);
    const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
    SetUpNor(cfg, 0x1000);
    s().optionsDlg.SetChecked(kRetryBox, true);
    s().optionsDlg.SetChecked(1131, false);
    boards_.push_back(std::make_unique<boardsim::Board>(cfg));
    boardsim::Board& board = *boards_.back();
    auto ramlets = std::make_shared<int>(0);
    board.SetExchangeHook([&board, ramlets, fail = c.failingPass](const boardsim::Exchange& e) {
      // Pass N's ramlet is the N-th DDR write; the one after pass N-1's fails.
      if (e.opcode == kOpWriteDdr && ++*ramlets == fail - 1) {
        std::lock_guard g(board.lock());
        board.faults().failStatusExchange = 0;
      }
    });
    SetSlotDevicePath(1, board.Plug((dir / "dev").string(), "simboard-" + std::to_string(c.failingPass)));
    s().HwsettingPending[1] = 1;
    const int64_t sleptBefore = clock.get().SleptMs();

    ASSERT_TRUE(RunJob(1));
    EXPECT_EQ(s().SlotResult[1].load(), c.result);
    EXPECT_EQ(static_cast<int>(Of(board, kOpWriteDdr).size()), c.passes);
    EXPECT_EQ(Of(board, kOpHwsetting).size(), 1u) << "later passes keep the board's hardware setting";
    const int done = c.failingPass ? c.failingPass - 1 : c.passes;
    EXPECT_EQ(testenv::CountOf(HistoryLog(1), "\r\n"), done);
    // Every pass but the last waits 3 s before the next; the last one does not.
    EXPECT_GE(clock.get().SleptMs() - sleptBefore, int64_t{3000} * (c.passes - 1));
    if (c.failingPass) {
      EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(1)), kPictureFailedBase + kResultCswStatus);
    }
    board.Unplug();
    fs::remove_all(fs::path(appDir) / "log" / "history_log");
  }
}

// With the test switch on, "reload img" asked for in pass 2 runs before pass 3, not after the
// run: pass 2 ends with the image it began with, and the passes after the load send what the
// load left. A load that failed left no image: the next pass sends nothing and ends the job
// as a missing package does.
TEST_F(ProgrammingJob, AReloadAskedForInAPassRunsBeforeTheNextPass) {
  struct Case {
    const char* name;
    bool fileThere;  // the reloaded NOR image, else a path with no file
  } const cases[] = {{"new image", true}, {"failed load", false}};
  constexpr uint32_t kOldSize = 0x1000, kNewSize = 0x800;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
    SetUpNor(cfg, kOldSize);
    const fs::path file = dir / "reloaded.bin";
    fs::remove(file);
    if (c.fileThere) {
      const Bytes ramlet = mkpackage::SyntheticData(4, "ramlet.bin", kNewSize);
      testenv::WriteFile(file, std::string(ramlet.begin(), ramlet.end()));
    }
    ASSERT_TRUE(plat::WriteProfileString("INFORMATION", "IMAGE PATH", file.string(), SystemIniPath()));
    s().optionsDlg.SetChecked(kRetryBox, true);
    s().optionsDlg.SetText(kMainLogControlId, "");
    host->Clear();
    boardsim::Board& board = Plug(1, cfg);
    struct Ramlet {
      uint32_t length;
      bool loaded;  // the reload had read its file by then
    };
    std::mutex m;
    std::vector<Ramlet> ramlets;
    board.SetExchangeHook([&](const boardsim::Exchange& e) {
      if (e.opcode != kOpWriteDdr) return;
      const bool loaded = MainLogText().find("Loadinfo: nor flash load data successful!\r\n") != std::string::npos;
      size_t pass = 0;
      {
        std::lock_guard g(m);
        ramlets.push_back({e.transferLength, loaded});
        pass = ramlets.size();
      }
      if (pass == 2) {
        EXPECT_TRUE(StartReloadImageThread());
      }
    });

    ASSERT_TRUE(RunJob(1));
    if (s().ReloadThreadHandle.joinable()) s().ReloadThreadHandle.join();
    std::lock_guard g(m);
    if (c.fileThere) {
      ASSERT_EQ(ramlets.size(), 200u);
      EXPECT_EQ(s().SlotResult[1].load(), kResultDone);
      // The passes that sent the old image, and those that ran before the load had its file.
      std::vector<size_t> oldImage, beforeLoad;
      for (size_t i = 0; i < ramlets.size(); ++i) {
        if (ramlets[i].length != kNewSize) oldImage.push_back(i + 1);
        if (!ramlets[i].loaded) beforeLoad.push_back(i + 1);
      }
      EXPECT_EQ(oldImage, (std::vector<size_t>{1, 2}));
      EXPECT_EQ(beforeLoad, (std::vector<size_t>{1, 2}));
      EXPECT_EQ(testenv::CountOf(HistoryLog(1), "\r\n"), 200);
    } else {
      EXPECT_EQ(ramlets.size(), 2u) << "nothing is sent after a load that left no image";
      EXPECT_EQ(s().SlotResult[1].load(), kResultReadImage);
      EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(1)), kPictureFailedBase + kResultReadImage);
      const auto prompts = Prompts();
      ASSERT_FALSE(prompts.empty());
      EXPECT_EQ(prompts.back().text, "kernel data length not found maby forgeter open install image!");
      EXPECT_NE(testenv::TakeErrorLogs(appDir).find(ResultMessage(kResultReadImage)), std::string::npos);
      EXPECT_EQ(testenv::CountOf(HistoryLog(1), "\r\n"), 2);
    }
    EXPECT_EQ(s().slots[1].Busy.load(), 0);
    EXPECT_EQ(s().ImageLoading.load(), 0);
    EXPECT_TRUE(s().mainDlg.Enabled(kFlashTypeList));
    board.Unplug();
    fs::remove_all(fs::path(appDir) / "log");
  }
}

// With the test switch on slot 0, a "reload img" asked for in pass 2 that fails runs between
// passes 2 and 3, while the slot is not busy: the slot stays the job's all the same. Its picture
// shows no failure until the job's own, its log keeps the passes (they go to the job's error
// log, none to the load's), and the load's failure shows in the main log.
TEST_F(ProgrammingJob, AFailedLoadBetweenPassesLeavesSlotZeroToItsJob) {
  const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
  SetUpNor(cfg, 0x1000);
  const fs::path folder = dir / "reloaded.bin";  // no image file: a folder in its place
  fs::create_directories(folder);
  ASSERT_TRUE(plat::WriteProfileString("INFORMATION", "IMAGE PATH", folder.string(), SystemIniPath()));
  s().optionsDlg.SetChecked(kRetryBox, true);
  s().optionsDlg.SetChecked(1131, false);
  s().optionsDlg.SetText(kMainLogControlId, "");
  boardsim::Board& board = Plug(0, cfg);
  std::mutex m;
  std::vector<int> pictures;  // slot 0's pictures in the order shown
  const int token = s().mainDlg.Subscribe([&](int id) {
    if (id != SlotButtonId(0)) return;
    std::lock_guard g(m);
    const int picture = s().mainDlg.Picture(id);
    if (pictures.empty() || pictures.back() != picture) pictures.push_back(picture);
  });
  std::atomic<int> ramlets{0};
  board.SetExchangeHook([&](const boardsim::Exchange& e) {
    if (e.opcode == kOpWriteDdr && ++ramlets == 2) {
      EXPECT_TRUE(StartReloadImageThread());
    }
  });

  ASSERT_TRUE(RunJob(0));
  if (s().ReloadThreadHandle.joinable()) s().ReloadThreadHandle.join();
  s().mainDlg.Unsubscribe(token);

  EXPECT_EQ(ramlets.load(), 2);
  EXPECT_EQ(s().SlotResult[0].load(), kResultReadImage);
  const int failed = kPictureFailedBase + kResultReadImage;
  {
    std::lock_guard g(m);
    EXPECT_EQ(std::count(pictures.begin(), pictures.end(), failed), 1) << "the load painted the slot";
    EXPECT_EQ(pictures.back(), failed);
  }
  const std::string loadFailure = "Loadinfo: read data failed!\r\npath:" + folder.string() + "\r\n" +
                                  "Error - Read install image data failed !\r\n";
  EXPECT_NE(MainLogText().find("Error - Read install image data failed !\r\nLoadinfo: read data failed!\r\npath:" +
                               folder.string() + "\r\n"),
            std::string::npos);
  const std::string errors = testenv::TakeErrorLogs(appDir);
  std::string missing;
  EXPECT_TRUE(testenv::HasInOrder(errors,
                                  {loadFailure, "ThreadProgramDevice with device index(0) \r\n",
                                   "retry count : 1 ", "retry count : 2 ", ResultMessage(kResultReadImage)},
                                  &missing))
      << missing << "\n" << errors;
  EXPECT_GT(errors.find("ThreadProgramDevice with device index(0)"), errors.find(loadFailure))
      << "the job's passes went to the load's error log\n" << errors;
  EXPECT_EQ(s().slots[0].Busy.load(), 0);
  EXPECT_EQ(s().ImageLoading.load(), 0);
  board.Unplug();
  fs::remove_all(fs::path(appDir) / "log");
}

// A pass that waits for a load asked for in the pass before, and whose board is pulled out or
// whose job is stopped meanwhile, ends the job as such a wait ends it elsewhere: with the code
// of a board that has gone, or the stop's, on the slot and in its error log.
TEST_F(ProgrammingJob, AWaitForALoadBetweenPassesCutShortEndsTheJob) {
  struct Case {
    const char* name;
    bool pulledOut;  // else stopped
    ResultCode code;
  } const cases[] = {{"board pulled out", true, kResultCbwWrite}, {"job stopped", false, kResultStopped}};
  const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
  SetUpNor(cfg, 0x1000);
  s().optionsDlg.SetText(kMaxUsbConnectionEdit, "12");
  s().optionsDlg.SetChecked(kRetryBox, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boardsim::Board& board = Plug(1, cfg);
    std::promise<void> asked;
    auto once = std::make_shared<std::once_flag>();
    board.SetExchangeHook([&asked, once](const boardsim::Exchange& e) {
      if (e.opcode != kOpWriteDdr) return;
      std::call_once(*once, [&asked] {
        state().package.AskLoad();  // in pass 1
        asked.set_value();
      });
    });
    OnSlotButton(1);
    asked.get_future().wait();
    // The load has the package once pass 1 lets it go; pass 2 waits for it.
    ASSERT_TRUE(s().package.BeginAskedLoad());
    if (c.pulledOut) {
      ASSERT_EQ(PullOut(board), 1);
      EXPECT_FALSE(SlotJobRunning(1)) << "the job ended before its slot was freed";
    } else {
      StopSlotJob(1, true);
    }
    s().package.EndLoad();
    ASSERT_TRUE(WaitForJob(1));
    EXPECT_EQ(Of(board, kOpWriteDdr).size(), 1u);
    EXPECT_EQ(s().SlotResult[1].load(), c.code);
    const std::string errors = testenv::TakeErrorLogs(appDir);
    EXPECT_NE(errors.find(ResultMessage(c.code)), std::string::npos) << errors;
    EXPECT_NE(errors.find("next pass"), std::string::npos) << errors;
    EXPECT_EQ(testenv::CountOf(HistoryLog(1), "\r\n"), 1);
    EXPECT_EQ(s().slots[1].Busy.load(), 0);
    EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(1)), c.pulledOut ? kPictureIdle : kPictureFailedBase + c.code);
    board.Unplug();
    fs::remove_all(fs::path(appDir) / "log");
  }
}

TEST_F(ProgrammingJob, FailedOpenShowsAFailureAndSendsNothing) {
  const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
  SetUpNor(cfg);
  SetSlotDevicePath(2, (dir / "dev" / "nobody").string());
  ASSERT_TRUE(RunJob(2));
  EXPECT_NE(testenv::TakeErrorLogs(appDir).find("Open Device Error!\r\n"), std::string::npos);
  EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(2)), kPictureFailedBase + 11);
  EXPECT_EQ(s().slots[2].Busy.load(), 0);
  EXPECT_TRUE(s().mainDlg.Enabled(kFlashTypeList));
  EXPECT_TRUE(HistoryLog(2).empty());
}

TEST_F(ProgrammingJob, FailedHardwareSettingKeepsThePendingFlagAndWritesNoHistory) {
  const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
  SetUpNor(cfg);
  boardsim::Board& board = Plug(4, cfg);
  {
    std::lock_guard g(board.lock());
    board.faults().failStatusExchange = 0;  // the first chunk of the hardware setting
  }
  ASSERT_TRUE(RunJob(4));
  EXPECT_NE(s().SlotResult[4].load(), kResultDone);
  EXPECT_EQ(s().HwsettingPending[4].load(), 1);
  EXPECT_TRUE(Of(board, kOpWriteDdr).empty()) << "no installation after a failed hardware setting";
  EXPECT_TRUE(HistoryLog(4).empty());
  EXPECT_EQ(s().slots[4].DeviceHandle, kInvalidHandle);
  EXPECT_EQ(s().slots[4].Busy.load(), 0);
}

// The ways a job refuses to start, each with its box and nothing sent to the board.
TEST_F(ProgrammingJob, RefusalsBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void(StationState&)> set;
    const char* text;
    const char* caption;
  } cases[] = {
      {"OptionConflict",
       [](StationState& st) {
         st.optionsDlg.SetChecked(option_id::kOnlyUpgradeLayoutFirmware, true);
         st.optionsDlg.SetChecked(option_id::kBurnFactory, true);
       },
       "only upgrade firmware,can not select the write factory option or single write option at the same "
       "time!please recheck system.ini file.",
       "WARNING"},
      {"UnknownFlashType", [](StationState& st) { st.optionsDlg.SetText(option_id::kFlashType, "10"); },
       "flash type error!!", "WARNING"},
      {"NoInstallImage", [](StationState& st) { st.mainDlg.SetText(kImagePathEdit, ""); },
       "please check install.img already prepared!", "LOST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
    SetUpNor(cfg);
    s().mainDlg.SetText(kImagePathEdit, (dir / "install.img").string());
    for (int id : {option_id::kOnlyUpgradeLayoutFirmware, option_id::kBurnFactory}) s().optionsDlg.SetChecked(id, false);
    c.set(s());
    boardsim::Board& board = Plug(6, cfg);
    host->Clear();
    ASSERT_TRUE(RunJob(6));
    const auto prompts = Prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].text, c.text);
    EXPECT_EQ(prompts[0].caption, c.caption);
    EXPECT_TRUE(board.exchanges().empty());
    EXPECT_EQ(s().slots[6].Busy.load(), 0) << "a job that does not start gives the slot back";
    EXPECT_TRUE(s().mainDlg.Enabled(kFlashTypeList));
    board.Unplug();
  }
}

TEST_F(ProgrammingJob, MissingPackageReportsReadImageFailure) {
  ChooseFlash("EMMC");
  const boardsim::BoardConfig cfg = Config(FlashKind::Emmc);
  testenv::DescribeFlash(cfg);
  Plug(7, cfg);
  ASSERT_TRUE(RunJob(7));
  const auto prompts = Prompts();
  ASSERT_FALSE(prompts.empty());
  EXPECT_EQ(prompts.back().text, "kernel data length not found maby forgeter open install image!");
  EXPECT_EQ(prompts.back().caption, "LOST");
  EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(7)), kPictureFailedBase + 0);
  EXPECT_EQ(s().SlotResult[7].load(), 0) << "the record holds the code the slot shows";
  EXPECT_NE(testenv::TakeErrorLogs(appDir).find("Error - Read install image data failed !\r\n"), std::string::npos);
}

// A key bag that cannot be used ends the job with the refusal's square, and the slot's record
// holds that code, not the hardware setting's 100.
TEST_F(ProgrammingJob, AFailedKeyCheckLeavesItsCodeInTheRecord) {
  const std::string bag = (dir / "keys.bin").string();
  testenv::WriteFile(bag, "bag");
  struct Case {
    const char* name;
    std::string path, counter, maximum;
    ResultCode code;
  } const cases[] = {{"no key path", "", "0", "4", 20},
                     {"no key file", (dir / "none.bin").string(), "0", "4", 20},
                     {"keys used up", bag, "5", "4", 23}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
    SetUpNor(cfg);
    s().optionsDlg.SetChecked(option_id::kBurnFactory, true);
    s().mainDlg.SetText(kKeyPathEdit, c.path);
    s().mainDlg.SetText(kKeyCounterEdit, c.counter);
    s().mainDlg.SetText(kKeyMaximumEdit, c.maximum);
    boardsim::Board& board = Plug(2, cfg);
    ASSERT_TRUE(RunJob(2));
    EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(2)), kPictureFailedBase + c.code);
    EXPECT_EQ(s().SlotResult[2].load(), c.code);
    EXPECT_NE(testenv::TakeErrorLogs(appDir).find(ResultMessage(c.code)), std::string::npos);
    EXPECT_TRUE(HistoryLog(2).empty());
    board.Unplug();
  }
}

// A stage lock that cannot be taken (its name's file cannot be used) fails the job as any
// failed step does: its square, its error log, a main-log line naming the lock, no history.
TEST_F(ProgrammingJob, AStageLockThatCannotBeTakenFailsTheJob) {
  struct Case {
    const char* lock;
    const char* flash;
    FlashKind kind;
    plat::NamedMutex StationState::*mutex;
  } const cases[] = {{"MY_MUTEX_FACTORY", "EMMC", FlashKind::Emmc, &StationState::MutexFactory},
                     {"MY_MUTEX_GODDR", "NOR", FlashKind::Nor, &StationState::MutexGoDdr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock);
    const boardsim::BoardConfig cfg = Config(c.kind);
    if (c.kind == FlashKind::Nor) {
      SetUpNor(cfg);
    } else {
      mkpackage::PackageOptions o;
      o.outDir = (dir / "pkg").string();
      o.emmc = true;
      Load(o, c.flash);
      testenv::DescribeFlash(cfg);
    }
    (s().*c.mutex).Close();
    s().optionsDlg.SetText(kMainLogControlId, "");
    boardsim::Board& board = Plug(3, cfg);
    ASSERT_TRUE(RunJob(3));
    EXPECT_EQ(s().SlotResult[3].load(), kResultOpenFile);
    EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(3)), kPictureFailedBase + kResultOpenFile);
    const std::string errors = testenv::TakeErrorLogs(appDir);
    EXPECT_NE(errors.find(ResultMessage(kResultOpenFile)), std::string::npos) << errors;
    EXPECT_NE(errors.find(std::string("lock ") + c.lock), std::string::npos) << errors;
    EXPECT_NE(MainLogText().find(std::string("lock ") + c.lock + " failed , thread number [3] \r\n"), std::string::npos)
        << MainLogText();
    EXPECT_TRUE(HistoryLog(3).empty());
    EXPECT_EQ(s().slots[3].Busy.load(), 0);
    EXPECT_TRUE(s().mainDlg.Enabled(kFlashTypeList));
    board.Unplug();
  }
}

TEST_F(ProgrammingJob, KeyWarningAfterADoneBoardWhenTheCounterPassedItsMaximum) {
  const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
  SetUpNor(cfg);
  s().mainDlg.SetText(1110, "6");
  s().mainDlg.SetText(1111, "5");
  Plug(0, cfg);
  ASSERT_TRUE(RunJob(0));
  EXPECT_EQ(s().SlotResult[0].load(), kResultDone);
  const auto prompts = Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].text, "please replace the next set of security keys!");
  EXPECT_EQ(prompts[0].caption, "WARNING");
}

// Every installation road runs to done; a normal installation also writes its (blank)
// factory data, and a NAND board gets its bad block table after it.
TEST_F(ProgrammingJob, InstallationRoadsOfNandAndEmmc) {
  struct Case {
    const char* flash;
    FlashKind kind;
    bool onlyBootloader;
    ResultCode result;
  } cases[] = {{"NAND", FlashKind::Nand, true, kResultDone},
               {"EMMC", FlashKind::Emmc, true, kResultDone},
               {"EMMC", FlashKind::Emmc, false, kResultDone},
               {"NAND", FlashKind::Nand, false, kResultDone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flash) + (c.onlyBootloader ? " only bootloader" : " full"));
    mkpackage::PackageOptions o;
    o.outDir = (dir / "pkg").string();
    o.emmc = c.kind == FlashKind::Emmc;
    Load(o, c.flash);
    const boardsim::BoardConfig cfg = Config(c.kind);
    testenv::DescribeFlash(cfg);
    s().optionsDlg.SetChecked(option_id::kOnlyUpgradeBootloader, c.onlyBootloader);
    boardsim::Board& board = Plug(8, cfg);
    ASSERT_TRUE(RunJob(8));
    EXPECT_EQ(s().SlotResult[8].load(), c.result) << testenv::TakeErrorLogs(appDir);
    EXPECT_FALSE(board.exchanges().empty());
    EXPECT_EQ(HistoryLog(8).empty(), c.result != kResultDone);
    board.Unplug();
    fs::remove_all(fs::path(appDir) / "log");
  }
}

// The factory stage shows the key, which is wider than the other slot pictures: the slot's
// button takes the key's width from where it stands, and the board's picture's width after.
TEST_F(ProgrammingJob, TheFactoryStageWidensTheButtonToTheKey) {
  const boardsim::BoardConfig cfg = SetUpEmmc();
  boardsim::Board& board = Plug(8, cfg);
  ui::Dialog& main = s().mainDlg;
  const int button = SlotButtonId(8);
  const ui::Rect before = main.GetRect(button);
  // The button's picture and rectangle at each change of it, from the job's thread.
  std::mutex m;
  std::vector<std::pair<int, ui::Rect>> shown;
  const int token = main.Subscribe([&](int id) {
    if (id != button) return;
    std::lock_guard g(m);
    shown.emplace_back(main.Picture(button), main.GetRect(button));
  });
  const bool ended = RunJob(8);
  main.Unsubscribe(token);
  ASSERT_TRUE(ended);
  EXPECT_EQ(s().SlotResult[8].load(), kResultDone) << testenv::TakeErrorLogs(appDir);
  const ui::Rect key{before.x, before.y, 105, 100};
  EXPECT_NE(std::find(shown.begin(), shown.end(), std::pair(kPictureSingleDone, key)), shown.end())
      << "the key was shown at its own width";
  EXPECT_EQ(main.Picture(button), kPictureConnected);
  EXPECT_EQ(main.GetRect(button), (ui::Rect{before.x, before.y, 100, 100}));
  board.Unplug();
}

// A board pulled out in the middle of its installation, and a second click on a slot whose
// board is busy: the old job ends with a failure and leaves no thread, socket or lock.
TEST_F(ProgrammingJob, BoardPulledOutOrSecondClickEndsTheOldJob) {
  const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
  SetUpNor(cfg, 0x400000);
  const std::set<int> threads = testenv::ThreadIds();
  const int descriptors = testenv::OpenDescriptorCount();
  {
    boardsim::Board& board = Plug(9, cfg);
    {
      std::lock_guard g(board.lock());
      board.faults().vanishAfterExchanges = 8;  // in the middle of the ramlet
    }
    ASSERT_TRUE(RunJob(9));
    // The data phase or the status wait finds the board gone, whichever it reached.
    const int picture = s().mainDlg.Picture(SlotButtonId(9));
    EXPECT_TRUE(picture == kPictureFailedBase + kResultCswTimeout || picture == kPictureFailedBase + kResultDataWrite)
        << picture;
    EXPECT_FALSE(board.plugged());
    board.Unplug();
  }
  {
    boardsim::Board& board = Plug(10, cfg);
    std::promise<void> busy;
    auto once = std::make_shared<std::once_flag>();
    board.SetExchangeHook([&, once](const boardsim::Exchange& e) {
      (void)e;
      std::call_once(*once, [&] { busy.set_value(); });
    });
    {
      std::lock_guard g(board.lock());
      board.faults().busyForMs = int64_t{1} << 50;  // from the first exchange on, busy for ever
    }
    OnSlotButton(10);
    busy.get_future().wait();
    OnSlotButton(10);  // the first job is stopped, the second starts once it has ended
    EXPECT_EQ(SlotJobStarts(10), 2u);
    StopSlotJob(10, true);
    EXPECT_FALSE(SlotJobRunning(10));
    EXPECT_NE(testenv::TakeErrorLogs(appDir).find("transfer stopped\r\n"), std::string::npos);
    EXPECT_EQ(s().slots[10].DeviceHandle, kInvalidHandle);
    board.Unplug();
  }
  EXPECT_FALSE(s().MutexFactory.Held());
  EXPECT_FALSE(s().MutexGoDdr.Held());
  boards_.clear();
  EXPECT_EQ(testenv::ThreadsLeftSince(threads), 0);
  EXPECT_EQ(testenv::OpenDescriptorCount(), descriptors);
}

// In a child process: a job of slot 3 runs (a stand-in that waits to be stopped), then no room
// is left for a new thread's stack, and a click on slot 3 and auto burn on slot 4 each try to
// start a job. 0 when both were refused and said so, slot 3's job went on undisturbed, and
// once there is room again a click starts a job that takes over from it.
int StartJobsWithNoRoomForThem() {
  int failures = 0;
  auto check = [&failures](bool ok, const char* what) {
    if (ok) return;
    std::cerr << "failed: " << what << "\n";
    ++failures;
  };
  auto* oldStopped = new std::atomic<bool>(false);
  std::jthread& job3 = state().jobThreads[3];
  job3 = std::jthread([oldStopped](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait(l, st, [] { return false; });
    *oldStopped = true;
  });
  SetSlotDevicePath(4, "/nowhere/simboard-4");
  state().optionsDlg.SetChecked(kAutoBurnCheck, true);
  const uint64_t starts3 = SlotJobStarts(3), starts4 = SlotJobStarts(4);
  // Another slot's job is in its pass: the main controls are off.
  state().slots[7].Busy = 1;
  EnableMainControls(false);

  if (const int code = testenv::LeaveNoRoomForThreads()) return code;
  check(!OnSlotButton(3), "the click started no job");
  check(!AutoWrite(4), "auto burn started no job");
  const std::string log = MainLogText();
  check(testenv::CountOf(log, "create ThreadProgramDevice thread failed! (") == 2, "each failure is in the main log");
  for (int slot : {3, 4})
    check(state().mainDlg.Picture(SlotButtonId(slot)) == kPictureFailedBase + 2, "the slot shows failure 2");
  for (int id : {1068, 1067, kFlashTypeList})
    check(!state().mainDlg.Enabled(id), "the main controls stay off while another slot is busy");
  state().slots[7].Busy = 0;
  check(SlotJobStarts(3) == starts3 && SlotJobStarts(4) == starts4, "no start is counted");
  check(!SlotJobRunning(3) && !SlotJobRunning(4), "no job is counted as running");
  check(job3.joinable() && !job3.get_stop_token().stop_requested(), "slot 3's job stays in place, not stopped");

  if (!testenv::GiveRoomForThreadsBack()) return 103;
  check(OnSlotButton(3), "with room again a click starts a job");
  check(testenv::Eventually([] { return !SlotJobRunning(3); }), "that job ends");
  check(*oldStopped, "it stopped and waited for the job before it");
  check(SlotJobStarts(3) == starts3 + 1, "one start is counted");
  check(state().mainDlg.Picture(SlotButtonId(3)) == kPictureFailedBase + 11, "it ran: its board is not there");
  check(state().mainDlg.Enabled(kFlashTypeList), "no slot busy: the main controls are back");
  return failures;
}

// With no room left for a thread's stack, neither a click on a slot nor auto burn ends the
// station: the main log and the slot say that the job's thread could not be made, a job that
// ran goes on, and the next click starts a job. (A child process has its threads refused, so
// that the rest of the suite makes its own.)
TEST_F(ProgrammingJob, AJobThreadThatCannotBeMadeIsReportedNotFatal) {
  // The child starts afresh: threads that earlier tests leave on their way out are not in it,
  // and under ThreadSanitizer a child forked from a process with threads may make none.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SetUpNor(Config(FlashKind::Nor));
  EXPECT_EXIT(std::_Exit(StartJobsWithNoRoomForThem()), ::testing::ExitedWithCode(0), "");
}

// A job started just before a load, waiting for it with its slot busy, is stopped once the
// load's end has seen its slot busy: its end gives the main controls back, as no slot is busy.
TEST_F(ProgrammingJob, AJobStoppedWhileItWaitsForALoadGivesTheControlsBack) {
  SetUpNor(Config(FlashKind::Nor));
  ASSERT_TRUE(s().package.BeginLoad());
  ASSERT_TRUE(OnSlotButton(2));
  ASSERT_TRUE(testenv::Eventually([] { return state().slots[2].Busy.load() == 1; }));
  EnableMainControlsByBusySlots();  // as the load's end leaves them with the slot busy
  ASSERT_FALSE(s().mainDlg.Enabled(kFlashTypeList));
  StopSlotJob(2, true);
  s().package.EndLoad();
  EXPECT_EQ(s().slots[2].Busy.load(), 0);
  for (int id : {1068, 1067, kFlashTypeList, 1145}) EXPECT_TRUE(s().mainDlg.Enabled(id)) << id;
}

// Jobs of several slots at once take their efuse stages one at a time: no board gets part of
// its efuse programs while another board is getting its own.
TEST_F(ProgrammingJob, EfuseStagesOfSlotsNeverOverlap) {
  const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
  SetUpNor(cfg, 0x1000);
  LoadEfusePrograms();

  constexpr int kBoards = 6;
  std::mutex lock;
  std::vector<int> order;  // the board of every efuse exchange, as the boards saw them
  bool unguarded = false;
  for (int slot = 0; slot < kBoards; ++slot) {
    boardsim::Board& board = Plug(slot, cfg);
    board.SetExchangeHook([&, slot](const boardsim::Exchange& e) {
      if (e.opcode != kOpWriteDdr || e.address == kRamletDdrAddress) return;
      std::lock_guard g(lock);
      order.push_back(slot);
      if (!state().MutexGoDdr.Held()) unguarded = true;
    });
  }
  for (int slot = 0; slot < kBoards; ++slot) OnSlotButton(slot);
  for (int slot = 0; slot < kBoards; ++slot) ASSERT_TRUE(WaitForJob(slot));

  std::lock_guard g(lock);
  EXPECT_FALSE(unguarded);
  ASSERT_EQ(order.size(), static_cast<size_t>(kBoards * 5));
  for (size_t i = 0; i < order.size(); i += 5) {
    for (size_t k = 1; k < 5; ++k) EXPECT_EQ(order[i + k], order[i]) << "efuse exchanges interleaved at " << i + k;
  }
  for (int slot = 0; slot < kBoards; ++slot) EXPECT_EQ(s().SlotResult[slot].load(), kResultDone) << slot;
}

// A single-mode job runs its one operation after the hardware setting and installs nothing.
TEST_F(ProgrammingJob, SingleModeJobRunsItsOperationInsteadOfAnInstallation) {
  const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
  SetUpNor(cfg);
  s().optionsDlg.SetChecked(option_id::kSingleMode, true);
  s().optionsDlg.SetChecked(1000, true);  // "System reset"
  boardsim::Board& board = Plug(11, cfg);
  ASSERT_TRUE(RunJob(11));
  EXPECT_EQ(s().SlotResult[11].load(), kResultDone) << DeviceLogText(11);
  EXPECT_EQ(Of(board, 0xF2).size(), 1u);
  EXPECT_TRUE(Of(board, kOpWriteDdr).empty()) << "no ramlet in single mode";
  EXPECT_NE(HistoryLog(11).find(",ImageNam=NULL,"), std::string::npos) << HistoryLog(11);
}

// Single mode with "burn factory" on NAND writes the factory data alone: the board keeps the
// table its installation burnt, and the table is burnt again only when a factory write met a
// new bad block, with the old remaps kept.
TEST_F(ProgrammingJob, SingleModeFactoryDataKeepsTheBoardsTable) {
  const std::string bag = (dir / "keys.bin").string();
  ASSERT_TRUE(testenv::MakeKeyBagAt(stationFiles.toolDir, bag, 4));
  s().mainDlg.SetText(kKeyPathEdit, bag);
  s().mainDlg.SetText(kKeyCounterEdit, "0");
  s().mainDlg.SetText(kKeyMaximumEdit, "4");
  plat::WriteProfileString("FACTORY", "KEY PATH", bag, UsbMpToolIniPath());
  mkpackage::PackageOptions o;
  o.outDir = (dir / "pkg").string();
  Load(o, "NAND");
  s().optionsDlg.SetChecked(option_id::kSingleMode, true);
  s().optionsDlg.SetChecked(option_id::kBurnFactory, true);
  constexpr uint32_t kPagesPerBlock = 64, kCopy0Block = 4736 / 64;
  const NandBbtEntry installed{0, 7, 0, 1023};
  struct Case {
    const char* name;
    std::vector<uint32_t> bad;
    std::vector<std::pair<uint32_t, uint32_t>> table;
    bool burnt;
  } cases[] = {{"nothing remapped", {}, {{7, 1023}}, false},
               {"a bad block in copy 0", {kCopy0Block}, {{7, 1023}, {kCopy0Block, 1022}}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boardsim::BoardConfig cfg = Config(FlashKind::Nand);
    cfg.badBlocks = c.bad;
    testenv::DescribeFlash(cfg);
    boardsim::Board& board = Plug(5, cfg);
    // The table an installation left: one remap, the other entries unused.
    NandBbt bbt;
    ASSERT_TRUE(AllocNandBbt(testenv::FlashInfoOf(cfg), bbt));
    bbt.table[0] = installed;
    const auto* bytes = reinterpret_cast<const uint8_t*>(bbt.table.get());
    const std::vector<uint8_t> image(bytes, bytes + (bbt.lastIndex + 1) * sizeof(NandBbtEntry));
    for (uint32_t block : {1u, 2u}) board.WriteFlash(uint64_t(block) * kPagesPerBlock * cfg.pageSize, image);
    ASSERT_TRUE(RunJob(5));
    EXPECT_EQ(s().SlotResult[5].load(), kResultDone) << testenv::TakeErrorLogs(appDir);
    EXPECT_EQ(testenv::BurntRemaps(board), c.table);
    size_t tableWrites = 0;
    for (const auto& e : Of(board, 0xF4)) tableWrites += e.partMarker == 0xBB;
    EXPECT_EQ(tableWrites, c.burnt ? 2u : 0u);
    board.Unplug();
  }
}

// A board pulled out in a wait of its job, or while it answers busy, ends the job with the code
// of the exchange it can no longer have: between two exchanges the next command wrapper cannot
// be written (10), a busy board's status reads run out (6). Pulled out in the closing waits of
// the efuses, after its last exchange, or between two passes of the test switch, it does not
// end as done either. On the fast clock and on real time alike. The slot is freed once the job
// has ended; the job's error log tells what happened, and the slot keeps no history line but
// those of the passes done before.
TEST_F(ProgrammingJob, APulledOutBoardEndsWithTheCodeOfItsFailedExchange) {
  constexpr int64_t kBusy = 0;  // pulled out while the board answers busy
  struct Case {
    const char* name;
    int64_t waitMs;  // the job's wait the board is pulled out in, or kBusy
    int nth;         // which of the waits of that length
    bool realTime;
    bool retry;      // the test switch on
    ResultCode code;
  } const cases[] = {
      {"in the pause after the hardware setting", 1500, 1, false, false, kResultCbwWrite},
      {"in the pause after the hardware setting, real time", 1500, 1, true, false, kResultCbwWrite},
      {"while it answers busy", kBusy, 1, false, false, kResultCswRetries},
      {"while it answers busy, real time", kBusy, 1, true, false, kResultCswRetries},
      {"in the efuse step's wait", kEfuseBurnWaitMs, 1, false, false, kResultCbwWrite},
      {"in the efuse stage's wait", 3000, 1, false, false, kResultCbwWrite},
      // The first pass's efuse stage waits 3 s, then the pause before the second pass.
      {"between two passes", 3000, 2, false, true, kResultCbwWrite},
  };
  const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
  SetUpNor(cfg, 0x1000);
  LoadEfusePrograms();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s().optionsDlg.SetChecked(kRetryBox, c.retry);
    std::promise<void> pull;
    int64_t at = c.waitMs;
    std::function<void()> action = [&pull] { PullOutHere(pull); };
    if (c.waitMs == kBusy) {
      at = boardsim::kBusyPaceMs;  // the board's pause after its first busy answer
      action = [&pull] { pull.set_value(); };
    }
    testenv::HookedClock<plat::FastClock> fast(at, action, c.nth);
    testenv::HookedClock<plat::RealClock> real(at, action, c.nth);
    testenv::ScopedClock scoped(c.realTime ? static_cast<plat::Clock&>(real) : fast, clock.get());
    boardsim::Board& board = Plug(5, cfg);
    if (c.waitMs == kBusy) {
      std::lock_guard g(board.lock());
      board.faults().busyForMs = int64_t{1} << 50;
    }
    const uint64_t starts = SlotJobStarts(5);
    OnSlotButton(5);
    pull.get_future().wait();
    ASSERT_EQ(PullOut(board), 5);
    EXPECT_FALSE(SlotJobRunning(5)) << "the job ended before its slot was freed";
    EXPECT_EQ(SlotJobStarts(5), starts + 1);
    EXPECT_EQ(s().SlotResult[5].load(), c.code);
    EXPECT_NE(testenv::TakeErrorLogs(appDir).find(ResultMessage(c.code)), std::string::npos);
    EXPECT_EQ(testenv::CountOf(HistoryLog(5), "\r\n"), c.retry ? 1 : 0);
    fs::remove_all(fs::path(appDir) / "log" / "history_log");
    EXPECT_EQ(s().HwsettingPending[5].load(), 1);
    EXPECT_EQ(SlotDevicePath(5), "");
    EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(5)), kPictureIdle);
    EXPECT_EQ(s().slots[5].DeviceHandle, kInvalidHandle);
    EXPECT_FALSE(s().MutexGoDdr.Held());
  }
}

// The station closing while a board burns its efuses lets the burn and its pauses end: the
// efuses cannot be left half burnt, and the board, programmed whole (every chunk of the
// programmer and of the verifier), ends done with its history line. A stop that comes before
// the stage, also right after the installation's last exchange, ends the job before it: no
// efuse program goes out and the board does not end done.
TEST_F(ProgrammingJob, AStopWhileTheEfusesBurnLetsTheBoardEndDone) {
  enum class At {
    Wait,      // in a wait of the job
    Exchange,  // as the board takes an exchange
    NextStep,  // at the job's next slot-log line once the board has taken an exchange
  };
  struct Case {
    const char* name;
    At at;
    int64_t waitMs;     // At::Wait: the wait the stop comes in
    uint32_t exchange;  // else: the DDR address of the board's exchange
    ResultCode code;
  } const cases[] = {
      {"with the programmer's first chunk", At::Exchange, 0, kProgrammerTarget, kResultDone},
      {"in the efuse step's wait", At::Wait, kEfuseBurnWaitMs, 0, kResultDone},
      {"in the efuse stage's wait", At::Wait, 3000, 0, kResultDone},
      {"in the pause after the hardware setting", At::Wait, 1500, 0, kResultStopped},
      {"after the ramlet, the installation's last exchange", At::NextStep, 0, kRamletDdrAddress, kResultStopped},
  };
  constexpr uint64_t kProgrammerBytes = 3 * 0x40000, kVerifierBytes = 2 * 0x40000;  // as loaded
  const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
  SetUpNor(cfg, 0x1000);
  LoadEfusePrograms();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stopped{false}, taken{false};
    auto stop = [&stopped] {
      if (!stopped.exchange(true)) StopSlotJob(5, false);
    };
    testenv::HookedClock<plat::FastClock> hooked(c.waitMs, c.at == At::Wait ? std::function<void()>(stop) : nullptr);
    testenv::ScopedClock scoped(hooked, clock.get());
    boardsim::Board& board = Plug(5, cfg);
    if (c.at != At::Wait) {
      board.SetExchangeHook([&](const boardsim::Exchange& e) {
        if (e.opcode != kOpWriteDdr || e.address != c.exchange) return;
        if (c.at == At::Exchange) stop();
        taken = true;
      });
    }
    // The job writes nothing into the slot's log while it waits for the board's answer: its
    // next line comes once the exchange has ended.
    const int token = s().mainDlg.Subscribe([&](int id) {
      if (c.at == At::NextStep && id == DeviceLogControlId(5) && taken) stop();
    });
    const bool ended = RunJob(5);
    s().mainDlg.Unsubscribe(token);
    board.SetExchangeHook({});
    ASSERT_TRUE(ended);
    EXPECT_TRUE(stopped.load()) << "the stop never came";
    EXPECT_EQ(s().SlotResult[5].load(), c.code) << testenv::TakeErrorLogs(appDir);
    uint64_t programmer = 0, verifier = 0;
    for (const auto& e : Of(board, kOpWriteDdr)) {
      if (e.address >= kVerifierTarget)
        verifier += e.transferLength;
      else if (e.address >= kProgrammerTarget)
        programmer += e.transferLength;
    }
    const bool burnt = c.code == kResultDone;
    EXPECT_EQ(programmer, burnt ? kProgrammerBytes : 0);
    EXPECT_EQ(verifier, burnt ? kVerifierBytes : 0);
    EXPECT_EQ(testenv::CountOf(HistoryLog(5), "\r\n"), burnt ? 1 : 0);
    fs::remove_all(fs::path(appDir) / "log" / "history_log");
    EXPECT_FALSE(s().MutexGoDdr.Held());
    board.Unplug();
  }
}

// Work that a stop does not cut (the write that carries the secure key, the efuse stage,
// single mode's efuse burn) does not hold the station's close on a board that answers busy for
// ever: the busy wait ends with its time-out 20 s (of the clock) after the stop, the job ends
// failed without a history line, its slot not busy, and the close returns. The key that went
// out in the cut write is never handed out again: the next board gets the bag's next one.
TEST_F(ProgrammingJob, ABoardBusyForEverInWorkAStopDoesNotCutLetsTheCloseEnd) {
  enum class Scope { KeyWrite, EfuseStage, SingleModeEfuse };
  const struct Case {
    const char* name;
    Scope scope;
  } cases[] = {{"the write that carries the key", Scope::KeyWrite},
               {"the efuse stage", Scope::EfuseStage},
               {"single mode's efuse burn", Scope::SingleModeEfuse}};
  constexpr int kSlot = 6;
  constexpr uint32_t kCopy0Sector = 0x1100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boardsim::BoardConfig cfg = Config(FlashKind::Nor);
    std::string bag;
    if (c.scope == Scope::KeyWrite) {
      cfg = SetUpEmmc();
      bag = (dir / "keys.bin").string();
      ASSERT_TRUE(testenv::MakeKeyBagAt(stationFiles.toolDir, bag, 3));
      host->QueueFile(bag);
      gen_Key_header();
      s().optionsDlg.SetChecked(option_id::kBurnFactory, true);  // the key goes in the factory copies
    } else {
      SetUpNor(cfg, 0x1000);
      LoadEfusePrograms();
    }
    if (c.scope == Scope::SingleModeEfuse) {
      const fs::path efuse = fs::path(appDir) / "efuse";
      fs::create_directories(efuse);
      testenv::WriteFile(efuse / "efuse_programmer.complete.enc", std::string(3 * 0x40000, '\x5A'));
      testenv::WriteFile(efuse / "efuse_verify.bin", std::string(0x40000, '\xA5'));
      testenv::WriteFile(efuse / "layout.txt",
                         "fw = FW_EFUSE_PROGRAMMER target=1f00000\r\nfw = FW_EFUSE_VERIFY target=2000000\r\n");
      s().optionsDlg.SetChecked(option_id::kSingleMode, true);
      s().optionsDlg.SetChecked(999, true);  // "only burn efuse"
    }
    boardsim::Board& board = Plug(kSlot, cfg);
    auto busyForEver = [&board] {
      std::lock_guard g(board.lock());
      board.faults().busyForMs = int64_t{1} << 50;
    };
    // The board answers busy from the scope's second exchange on (the key write's from its
    // first, since its copy may go in one chunk); the close comes once it has.
    std::atomic<bool> armed{false}, told{false};
    std::promise<void> busy;
    int token = -1;
    if (c.scope == Scope::KeyWrite) {
      token = s().optionsDlg.Subscribe([&](int id) {
        if (id != kMainLogControlId || armed || MainLogText().find("factory address device[") == std::string::npos)
          return;
        busyForEver();
        armed = true;
      });
    }
    board.SetExchangeHook([&](const boardsim::Exchange& e) {
      if (armed) {
        if (!told.exchange(true)) busy.set_value();  // this exchange is answered busy
      } else if (c.scope != Scope::KeyWrite && e.opcode == kOpWriteDdr && e.address == kProgrammerTarget) {
        busyForEver();
        armed = true;
      }
    });
    OnSlotButton(kSlot);
    ASSERT_EQ(busy.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
    auto close = std::async(std::launch::async, [] { StopAllSlotJobs(); });
    const bool closed = close.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    if (!closed) board.Unplug();  // lets the job go, so that the test can end
    close.wait();
    if (token >= 0) s().optionsDlg.Unsubscribe(token);
    board.SetExchangeHook({});
    EXPECT_TRUE(closed) << "the close waited on the busy board";
    const std::string logs = testenv::TakeErrorLogs(appDir);
    EXPECT_EQ(s().SlotResult[kSlot].load(), kResultCswTimeout) << logs;
    EXPECT_NE(logs.find("status wait ended"), std::string::npos) << logs;
    EXPECT_TRUE(HistoryLog(kSlot).empty());
    EXPECT_EQ(s().slots[kSlot].Busy.load(), 0);
    EXPECT_EQ(s().slots[kSlot].DeviceHandle, kInvalidHandle);
    EXPECT_FALSE(s().MutexGoDdr.Held());
    EXPECT_FALSE(s().MutexFactory.Held());

    if (c.scope == Scope::KeyWrite) {
      // The next board takes the bag's next key, not the one that went out.
      {
        std::lock_guard g(board.lock());
        board.faults().busyForMs = 0;
      }
      board.Unplug();
      boardsim::Board& next = Plug(kSlot, cfg);
      ASSERT_TRUE(RunJob(kSlot));
      EXPECT_EQ(s().SlotResult[kSlot].load(), kResultDone) << testenv::TakeErrorLogs(appDir);
      const std::string archive = testenv::StampedArchive(testenv::EmmcArea(next, kCopy0Sector, 0x200000));
      const std::string key = testenv::ArchiveMember(archive, dir / "check", "tmp/factory/key_bag_final_sig_enc.bin");
      const fs::path scratch = dir / "record";
      EXPECT_EQ(key, testenv::BagRecordAt(stationFiles.toolDir, bag, 1, "key", scratch));
      EXPECT_NE(key, testenv::BagRecordAt(stationFiles.toolDir, bag, 0, "key", scratch));
      s().optionsDlg.SetChecked(option_id::kBurnFactory, false);
      next.Unplug();
    } else {
      board.Unplug();
    }
    s().optionsDlg.SetChecked(option_id::kSingleMode, false);
    s().optionsDlg.SetChecked(999, false);
    fs::remove_all(fs::path(appDir) / "log");
  }
}

// The job of a pulled-out board ends before its slot is freed, so nothing it does at its end
// reaches the board when it is plugged in again: the board is shown connected with its button
// enabled, and its next job sends the hardware setting again and ends done.
TEST_F(ProgrammingJob, APulledOutBoardsJobEndsBeforeTheSlotIsBoundAgain) {
  const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
  SetUpNor(cfg, 0x1000);
  s().optionsDlg.SetText(kMaxUsbConnectionEdit, "12");
  // In the pause after the hardware setting, and in the efuse stage's closing wait.
  for (int64_t waitMs : {int64_t{1500}, int64_t{3000}}) {
    SCOPED_TRACE(waitMs);
    std::promise<void> pull;
    testenv::HookedClock<plat::FastClock> hooked(waitMs, [&pull] { PullOutHere(pull); });
    testenv::ScopedClock scoped(hooked, clock.get());
    boardsim::Board& board = Plug(0, cfg);
    const std::string path = board.path();
    OnSlotButton(0);
    pull.get_future().wait();
    ASSERT_EQ(PullOut(board), 0);
    EXPECT_FALSE(SlotJobRunning(0));
    EXPECT_EQ(s().HwsettingPending[0].load(), 1);

    ASSERT_EQ(board.Plug((dir / "dev").string(), "simboard-0"), path);
    ASSERT_EQ(HandleDeviceEvent({DeviceEvent::Arrival, path}), 0);
    EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(0)), kPictureConnected);
    EXPECT_TRUE(s().mainDlg.Enabled(SlotButtonId(0)));
    EXPECT_EQ(s().HwsettingPending[0].load(), 1);
    const size_t hwsettings = Of(board, kOpHwsetting).size();
    ASSERT_TRUE(RunJob(0));
    EXPECT_EQ(s().SlotResult[0].load(), kResultDone) << testenv::TakeErrorLogs(appDir);
    EXPECT_GT(Of(board, kOpHwsetting).size(), hwsettings) << "the board plugged in again gets its hardware setting";
    board.Unplug();
    testenv::TakeErrorLogs(appDir);
  }
}

// A job that outlives its pulled-out board (it is held where the removal does not reach it,
// so the slot is freed without it) changes nothing of the slot once another board has been
// bound to it: not the picture or the button, the labels, the log text, the result or the Busy
// flag of the board that came, and it leaves no error or debug log of the slot. Nor does it
// take the new board's result for its own: it writes no history line.
TEST_F(ProgrammingJob, AJobWhoseSlotIsBoundAgainChangesNothingOfIt) {
  const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
  SetUpNor(cfg, 0x1000);
  s().optionsDlg.SetText(kMaxUsbConnectionEdit, "12");
  s().optionsDlg.SetChecked(1131, true);  // "save log": a job's end saves the slot's log text
  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
  // In the pause after the hardware setting, the job is held until the test lets it go.
  testenv::HookedClock<plat::FastClock> hooked(1500, [&held, released] {
    held.set_value();
    released.wait_for(std::chrono::minutes(1));
  });
  testenv::ScopedClock scoped(hooked, clock.get());
  boardsim::Board& board = Plug(0, cfg);
  const std::string path = board.path();
  OnSlotButton(0);
  held.get_future().wait();

  // The binder's removal, with a job that is still running after its bound.
  board.Unplug();
  EXPECT_FALSE(EndSlotJobOfRemovedBoard(0, 0));
  SetSlotDevicePath(0, "");
  // The board comes back and is bound again; the slot shows what the binding and a job of the
  // new board have put there.
  ASSERT_EQ(board.Plug((dir / "dev").string(), "simboard-0"), path);
  ASSERT_EQ(HandleDeviceEvent({DeviceEvent::Arrival, path}), 0);
  ui::Dialog& main = s().mainDlg;
  SetDeviceLogText(0, "the new board's log\r\n");
  main.SetText(SlotPercentId(0), "42");
  s().slots[0].Busy = 1;
  s().SlotResult[0] = kResultDone;

  release.set_value();
  ASSERT_TRUE(WaitForJob(0));
  EXPECT_EQ(main.Picture(SlotButtonId(0)), kPictureConnected);
  EXPECT_TRUE(main.Enabled(SlotButtonId(0)));
  EXPECT_EQ(main.Text(SlotPercentId(0)), "42");
  EXPECT_EQ(main.Text(SlotSnId(0)), "-");
  EXPECT_EQ(DeviceLogText(0), "the new board's log\r\n");
  EXPECT_EQ(s().slots[0].Busy.load(), 1);
  EXPECT_EQ(s().SlotResult[0].load(), kResultDone);
  EXPECT_EQ(testenv::TakeErrorLogs(appDir), "");
  EXPECT_FALSE(fs::exists(fs::path(appDir) / "log" / "debug_log") &&
               !fs::is_empty(fs::path(appDir) / "log" / "debug_log"));
  EXPECT_TRUE(HistoryLog(0).empty());
}

// A job started for a board that was pulled out just before it, held before its open (it waits
// for a load), while another board is bound to the slot at the same path: the job opens
// nothing, so the new board gets nothing from it, and paints nothing over the slot, which is
// not left busy either.
TEST_F(ProgrammingJob, AJobWhoseSlotIsBoundAgainBeforeItsOpenOpensNothing) {
  const boardsim::BoardConfig cfg = Config(FlashKind::Nor);
  SetUpNor(cfg, 0x1000);
  s().optionsDlg.SetText(kMaxUsbConnectionEdit, "12");
  boardsim::Board& pulled = Plug(0, cfg);
  const std::string path = pulled.path();
  ASSERT_EQ(PullOut(pulled), 0);

  ASSERT_TRUE(s().package.BeginLoad());
  ASSERT_TRUE(OnSlotButton(0));  // a click that came just before the board left
  ASSERT_TRUE(testenv::Eventually([] { return state().slots[0].Busy.load() == 1; }));
  boards_.push_back(std::make_unique<boardsim::Board>(cfg));
  boardsim::Board& next = *boards_.back();
  ASSERT_EQ(next.Plug((dir / "dev").string(), "simboard-0"), path);
  ASSERT_EQ(HandleDeviceEvent({DeviceEvent::Arrival, path}), 0);
  const int result = s().SlotResult[0].load();
  s().package.EndLoad();

  ASSERT_TRUE(WaitForJob(0));
  EXPECT_TRUE(next.exchanges().empty()) << "the job sent to the board that came after its own";
  EXPECT_EQ(s().slots[0].DeviceHandle, kInvalidHandle);
  EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(0)), kPictureConnected);
  EXPECT_TRUE(s().mainDlg.Enabled(SlotButtonId(0)));
  EXPECT_EQ(s().SlotResult[0].load(), result);
  EXPECT_EQ(s().HwsettingPending[0].load(), 1);
  EXPECT_EQ(s().slots[0].Busy.load(), 0);
  EXPECT_TRUE(s().mainDlg.Enabled(kFlashTypeList)) << "no slot busy: the main controls are back";
  EXPECT_EQ(testenv::TakeErrorLogs(appDir), "");
  EXPECT_TRUE(HistoryLog(0).empty());
}

// A job whose slot is bound again in the middle of its pass (the removal it was not told of and
// the next binding, made by the test at a main-log line of the job) leaves the slot to the
// binding that came: not the result (a hardware-setting file that is missing would set it), not
// the pending hardware setting (a DDR enable that succeeds would clear it), not the percentage
// label (the factory write's end would show "100"), nor a history line of its own.
TEST_F(ProgrammingJob, AJobWhoseSlotIsBoundAgainInItsPassLeavesItToTheNewBinding) {
  struct Case {
    const char* name;
    const char* line;  // the main-log line, and its occurrence, at which the slot is bound again
    int nth;
    bool hwsettingFile;
  } const cases[] = {
      {"a missing hardware-setting file", "is not found!", 1, false},
      {"the DDR enable", "single device ddr enable Device[", 1, true},
      {"the end of the factory write", "start compare -(write factory.tar)\r\n", 2, true},
  };
  constexpr int kSlot = 4;
  constexpr ResultCode kNewBoardsResult = 7;  // whatever the new binding's slot holds
  const boardsim::BoardConfig cfg = SetUpEmmc();
  const fs::path hwsetting = fs::path(appDir) / "Tempfile" / ("tamor_usb_hwsetting_" + s().DdrFolderName + ".bin");
  ASSERT_TRUE(fs::exists(hwsetting));
  fs::copy_file(hwsetting, dir / "hwsetting.bin");
  ui::Dialog& main = s().mainDlg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hwsettingFile)
      fs::copy_file(dir / "hwsetting.bin", hwsetting, fs::copy_options::overwrite_existing);
    else
      fs::remove(hwsetting);
    s().optionsDlg.SetText(kMainLogControlId, "");
    boardsim::Board& board = Plug(kSlot, cfg);
    const std::string path = board.path();
    // What the slot shows when it is bound again; the job's thread does it, at its line.
    std::atomic<bool> boundAgain{false};
    int picture = 0;
    std::string log;
    const int token = s().optionsDlg.Subscribe([&](int id) {
      if (id != kMainLogControlId || boundAgain || testenv::CountOf(MainLogText(), c.line) < c.nth) return;
      SetSlotDevicePath(kSlot, "");
      SetSlotDevicePath(kSlot, path);
      s().HwsettingPending[kSlot] = 1;
      s().SlotResult[kSlot] = kNewBoardsResult;
      main.SetText(SlotPercentId(kSlot), "0");
      picture = main.Picture(SlotButtonId(kSlot));
      log = DeviceLogText(kSlot);
      boundAgain = true;
    });
    const bool ended = RunJob(kSlot);
    s().optionsDlg.Unsubscribe(token);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(boundAgain);
    EXPECT_EQ(s().SlotResult[kSlot].load(), kNewBoardsResult);
    EXPECT_EQ(s().HwsettingPending[kSlot].load(), 1);
    EXPECT_EQ(main.Text(SlotPercentId(kSlot)), "0");
    EXPECT_EQ(main.Picture(SlotButtonId(kSlot)), picture);
    EXPECT_EQ(DeviceLogText(kSlot), log);
    EXPECT_EQ(testenv::TakeErrorLogs(appDir), "");
    EXPECT_TRUE(HistoryLog(kSlot).empty());
    board.Unplug();
  }
}

}  // namespace
}  // namespace station
