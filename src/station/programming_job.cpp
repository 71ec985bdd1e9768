#include "station/programming_job.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "factory/factory_area.h"
#include "factory/key_and_efuse.h"
#include "foundation/log_boxes.h"
#include "foundation/log_files.h"
#include "foundation/result_messages.h"
#include "foundation/slot_claim.h"
#include "foundation/slot_display.h"
#include "foundation/station_state.h"
#include "package/type_lists.h"
#include "platform/clock.h"
#include "platform/ui.h"
#include "programming/ddr_transfer.h"
#include "programming/emmc_install.h"
#include "programming/nand_install.h"
#include "programming/single_mode.h"
#include "programming/slot_params.h"
#include "programming/usb_hwsetting.h"
#include "usblink/bbt_burn.h"
#include "usblink/flash_options.h"
#include "usblink/usb_device.h"
#include "usblink/usb_wrappers.h"

namespace station {

namespace {

constexpr int kRetryCheckBox = 1049;  // "Retry ( for test)"
constexpr int kSaveLogCheckBox = 1131;
constexpr int kKeyCountEdit = 1110;
constexpr int kKeyMaxEdit = 1111;
constexpr int kKeyPathEdit = 1066;
constexpr int kRetryPasses = 200;
constexpr int64_t kRetryPauseMs = 3000;
constexpr int64_t kFactoryPauseMs = 1000;
constexpr int64_t kEfusePauseMs = 3000;
constexpr ResultCode kResultReadImage = 0;
constexpr ResultCode kResultOpenFile = 2;
constexpr ResultCode kResultOpenDevice = 11;

using Procedure = ResultCode (*)(int, DeviceSlot&, FlashInfo, FwEntryTable&, BurnOption, NandBbt&);

Procedure ProcedureOf(uint8_t flashType) {
  switch (flashType) {
    case kFlashNand: return NandFullInstall;
    case kFlashNor: return TransRamletToDdr;
    case kFlashEmmc: return EmmcFullInstall;
    default: return nullptr;
  }
}

// Leading decimal digits of a text; none gives 0.
long LeadingNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// The board left the slot between two exchanges (or after the last one): the next exchange
// could not even write its command wrapper.
ResultCode BoardGone(int slot) {
  PrintDeviceLog(slot, "device removed\r\n");
  return kResultCbwWrite;
}

// Why a wait of the job ended before it got what it waited for: a stop ends the job with the
// stop's own code, a board that has gone with the code of the exchange it can no longer have.
// 0 when neither happened.
ResultCode WaitCutShort(int slot) {
  if (plat::StopRequested()) return UnlessStopped(kResultStopped, slot);
  if (plat::DeviceRemoved()) return BoardGone(slot);
  return 0;
}

// A failure the job reports itself, in the way ReportResult frames one.
void ReportJobFailure(int slot, ResultCode code) {
  SlotChange change(slot);
  if (!change.allowed()) return;  // the slot has a newer board than this job's
  SetSlotState(slot, kSlotFailed, code);
  PrintDeviceLog(slot, "%s", kReportOpeningRule);
  PrintDeviceLog(slot, "%s", kReportLogHeader);
  if (!WriteLogFile(slot, ResultMessage(code), "", DeviceLogText(slot))) PrintLog("write error log failed!\r\n");
  SetDeviceLogText(slot, "");
  SetSlotBusy(slot, 0);
}

// One slot's job: the options it read, the board it opened and the table its passes made.
class Job {
 public:
  explicit Job(int slot) : slot_(slot), s_(state()), dev_(s_.slots[slot]) {}
  ~Job();
  void Run();

 private:
  enum class Pass { Done, Failed, EndJob };

  bool TakePackage(int pass);
  bool Start();
  Pass RunPass();
  std::optional<Pass> OpenBoard();
  void LogDeviceTable();
  Pass Program(const FlashInfo& info, Procedure procedure);
  bool HasImage(const FlashInfo& info) const;
  ResultCode FactoryStage(const FlashInfo& info);
  ResultCode EfuseStage(const FlashInfo& info, ResultCode result);
  ResultCode LockNotTaken(const char* name);
  void EndUnlessBoardStays();
  void CloseBoard(bool log);
  void Finish(ResultCode result);
  bool WriteHistory();
  void EndPass(int pass, bool passesLeft);
  void SetResult(ResultCode r);
  ResultCode Result() const { return result_; }

  const int slot_;
  StationState& s_;
  DeviceSlot& dev_;
  BurnOption option_{};
  NandBbt bbt_;
  int64_t startSeconds_ = 0;
  bool retry_ = false;
  // The job's own result: the slot's entry may belong to a newer board by now.
  ResultCode result_ = 0;
  // Loads ended when the first pass took the package.
  uint64_t loadsAtStart_ = 0;
  // Whether the job holds the package (one pass at a time).
  bool packageHeld_ = false;
  // The slot stays the job's for a load between its passes, from its first pass on.
  std::optional<SlotPassesHold> passesHold_;
};

Job::~Job() {
  // Every way out closes the board this job opened and gives the slot back.
  CloseBoard(false);
  SetSlotBusy(slot_, 0);
  EnableMainControlsByBusySlots();
  bbt_ = NandBbt{};
  if (s_.optionsDlg.Checked(kSaveLogCheckBox)) SaveDeviceLog(slot_);
  // The job has done with its slot: a load that comes after it may show its failure there.
  passesHold_.reset();
  // Last: the slot is given back before a load can replace what its percentage adds up.
  if (packageHeld_) s_.package.Release();
}

void Job::SetResult(ResultCode r) {
  result_ = r;
  SetSlotResult(slot_, r);
}

void Job::Run() {
  int passes = 1;
  for (int pass = 1; pass <= passes; ++pass) {
    if (!TakePackage(pass)) return;
    if (pass == 1) {
      passesHold_.emplace(slot_);
      if (!Start()) return;
      passes = retry_ ? kRetryPasses : 1;
    }
    const Pass outcome = RunPass();
    if (outcome == Pass::EndJob) return;
    EndPass(pass, pass < passes);
    if (outcome != Pass::Done || plat::StopRequested()) return;
    if (pass < passes && plat::DeviceRemoved()) {
      // The board left after a pass: the next one would find nothing to send to.
      SetResult(BoardGone(slot_));
      ReportResult(Result(), slot_, "next pass");
      return;
    }
    if (pass < passes && option_.singleMode) s_.optionsDlg.SetText(kMainLogControlId, "");
  }
}

// Each pass takes the package anew and lets it go only when the next pass comes for it (or the
// job ends), so that a load asked for during a pass runs before the next one, which then sends
// what the load left. A wait for a load that is cut short before the first pass ends a job that
// has not begun; later it ends the job as any of its waits that is cut short does.
bool Job::TakePackage(int pass) {
  if (packageHeld_) s_.package.Release();
  packageHeld_ = s_.package.Hold();
  if (packageHeld_) {
    if (pass == 1) loadsAtStart_ = s_.package.LoadsEnded();
    return true;
  }
  if (pass > 1) {
    SetResult(WaitCutShort(slot_));
    ReportResult(Result(), slot_, "next pass");
  }
  return false;
}

bool Job::Start() {
  GetBurnOption(option_, slot_);
  PrintDeviceLog(slot_, "ThreadProgramDevice with device index(%d) \r\n", slot_);
  if (!CheckBurnOption(option_, 0) && !CheckInstallImgPrepared()) return false;
  if (CheckBurnOption(option_, 3) && (option_.burnFactory || option_.singleMode)) {
    const char* text =
        "only upgrade firmware,can not select the write factory option or single write option at the same "
        "time!please recheck system.ini file.";
    PrintDeviceLog(slot_, "%s", text);
    ui::MessageBox(text, "WARNING", ui::MB_OK | ui::MB_ICONWARNING);
    return false;
  }
  startSeconds_ = plat::clock().NowSeconds();
  retry_ = s_.optionsDlg.Checked(kRetryCheckBox);
  return true;
}

Job::Pass Job::RunPass() {
  if (retry_) SetSlotBusy(slot_, 1);
  FlashInfo info{};
  GetFlashInfo(info, slot_);
  const Procedure procedure = ProcedureOf(info.FlashType);
  if (!procedure) {
    PrintDeviceLog(slot_, "flash type error!!\nflash type=%d\n", info.FlashType);
    ui::MessageBox("flash type error!!", "WARNING", ui::MB_OK | ui::MB_ICONWARNING);
    return Pass::EndJob;
  }
  EnableMainControls(false);
  SetResult(0);
  SetSlotState(slot_, kSlotRunning, 0);
  if (const std::optional<Pass> notOpened = OpenBoard()) return *notOpened;

  FillDeviceParams(slot_);
  SetResult(RunUsbHwsetting(slot_, dev_, info, s_.HwsettingPending[slot_]));
  if (Result() != kResultDone) {
    SetHwsettingPending(slot_, 1);
    ShowProgressPercent(slot_, 1);
    return Pass::EndJob;
  }
  return Program(info, procedure);
}

// Opens the slot's board; when it cannot, how the pass ends.
std::optional<Job::Pass> Job::OpenBoard() {
  std::string path;
  {
    // Under the slot's change lock: the board bound now is the job's, and stays bound until
    // the open is done.
    SlotChange change(slot_);
    if (!change.allowed()) {
      // Another board has been bound to the slot since the job started: its own has gone,
      // and nothing is left for the job to do.
      SetResult(BoardGone(slot_));
      return Pass::EndJob;
    }
    path = SlotDevicePath(slot_);
    StoreHandle(dev_.DeviceHandle, OpenUsbDevice(path.c_str()));
  }
  LogDeviceTable();
  PrintDeviceLog(slot_, "thread [%d] path = %s \r\n", slot_, path.c_str());
  if (dev_.DeviceHandle != kInvalidHandle) return std::nullopt;
  PrintDeviceLog(slot_, "Open Device Error!\r\n");
  // The operator sees the failure on the slot instead of a picture that keeps running.
  SetResult(kResultOpenDevice);
  ReportResult(kResultOpenDevice, slot_, "open device");
  return Pass::Failed;
}

void Job::LogDeviceTable() {
  PrintDeviceLog(slot_, "[device table] \r\n");
  for (int i = 0; i < kSlotCount; ++i)
    PrintDeviceLog(slot_, "table[%d] path = %s\r\n", i, RememberedPath(i).c_str());
}

Job::Pass Job::Program(const FlashInfo& info, Procedure procedure) {
  bool factoryOnly = false;
  if (CheckBurnOption(option_, 1)) {
    SetResult(RunSingleModeOp(slot_, dev_, info, option_));
  } else {
    ResultCode refused = 0;
    if (!CheckSecureKey(slot_, option_, &refused)) {
      SetResult(refused);  // the code of the square the refusal shows
      return Pass::EndJob;
    }
    if (option_.singleMode) {
      factoryOnly = true;  // single mode with burn factory: the factory data alone
    } else if (HasImage(info)) {
      FwEntryTable& table = *s_.fwEntries;
      SetResult(procedure(slot_, dev_, info, table, option_, bbt_));
    } else {
      SetResult(kResultReadImage);
      ReportJobFailure(slot_, kResultReadImage);
      ui::MessageBox("kernel data length not found maby forgeter open install image!", "LOST",
                     ui::MB_OK | ui::MB_ICONWARNING);
      EnableMainControls(true);
      return Pass::EndJob;
    }
  }

  if (Result() == kResultDone || factoryOnly) {
    // Without an installation a NAND board keeps its own table, and it is burnt again only
    // when the factory writes remapped a block.
    bool factoryStage = (!CheckBurnOption(option_, 0) && info.FlashType != kFlashNor) || factoryOnly;
    int32_t remapsBefore = 0;
    if (factoryOnly && info.FlashType == kFlashNand) {
      SetResult(ReadBurntBbt(dev_.DeviceHandle, info, slot_, bbt_));
      ReportResult(Result(), slot_, "read board BBT");
      remapsBefore = bbt_.remapCount;
      factoryStage = Result() == kResultDone;
    }
    if (factoryStage) SetResult(FactoryStage(info));
    bool efuse = true;
    if (bbt_.table && info.FlashType == kFlashNand) {
      // A failed factory stage leaves the table unburnt and the efuses alone.
      if (Result() != kResultDone)
        efuse = false;
      else if (!factoryOnly || bbt_.remapCount > remapsBefore)
        SetResult(BurnBBT(slot_, dev_, info, bbt_.table.get(), bbt_.remapCount, bbt_.lastIndex));
    }
    if (efuse) SetResult(EfuseStage(info, Result()));
  }
  bbt_ = NandBbt{};
  CloseBoard(true);
  EndUnlessBoardStays();
  Finish(Result());
  return Result() == kResultDone ? Pass::Done : Pass::Failed;
}

// Whether the pass has something to send: an installation its kernel; a boot-loader upgrade or
// a NOR board go on without one, unless a load ended since the first pass and left nothing of
// what they send (a load that fails leaves no image).
bool Job::HasImage(const FlashInfo& info) const {
  const RemainingBytes& sizes = dev_.Remaining;
  if (LoadCounter(sizes.entries[FW_KERNEL]) > 0) return true;
  if (!option_.onlyUpgradeBootloader && info.FlashType != kFlashNor) return false;
  if (s_.package.LoadsEnded() == loadsAtStart_) return true;
  return LoadCounter(info.FlashType == kFlashNor ? sizes.norImage : sizes.boot[kBootHwsetting]) > 0;
}

ResultCode Job::FactoryStage(const FlashInfo& info) {
  // The key on the disabled button, which takes the key's width through the slot display.
  SetSlotState(slot_, kSlotSingleDone, 0);
  plat::NamedMutexLock factory(s_.MutexFactory);
  if (!factory.locked()) return LockNotTaken("MY_MUTEX_FACTORY");
  PrintLog("thread number [%d] \r\n", slot_);
  PrintDeviceLog(slot_, "thread number [%d] \r\n", slot_);
  plat::clock().SleepMs(kFactoryPauseMs);
  // A board that left (or a job stopped) in the pause gets nothing, and no key is taken for it.
  if (const ResultCode code = WaitCutShort(slot_)) {
    ReportResult(code, slot_, "factory stage");
    return code;
  }
  return WriteFactoryArea(slot_, dev_, info, option_, bbt_);
}

ResultCode Job::EfuseStage(const FlashInfo& info, ResultCode result) {
  plat::NamedMutexLock goDdr(s_.MutexGoDdr);
  // A failure before the stage has been reported already and stays the job's result.
  if (!goDdr.locked()) return result == kResultDone ? LockNotTaken("MY_MUTEX_GODDR") : result;
  if (!CheckBurnOption(option_, 0) && result == kResultDone) {
    // From its first exchange on the board burns its efuses: a stop that comes meanwhile lets
    // the burn and its pauses end, and the board ends done. A board that leaves still ends
    // them at once.
    std::optional<plat::ScopedUncutWaits> uncut;
    if (!plat::StopRequested()) uncut.emplace(plat::Masked::Stop);
    result = BurnEfuse(slot_, dev_, *s_.fwEntries, info, option_);
    plat::clock().SleepMs(kEfusePauseMs);
  }
  return result;
}

// A stage lock that was not taken fails the job like any failed step: a stop or a board that
// has gone with their codes, a lock that cannot be used at all (its file in the runtime folder
// cannot be made or locked) as a file that cannot be opened.
ResultCode Job::LockNotTaken(const char* name) {
  ResultCode code = WaitCutShort(slot_);
  if (code == 0) code = kResultOpenFile;
  PrintLog("lock %s failed , thread number [%d] \r\n", name, slot_);
  PrintDeviceLog(slot_, "lock %s failed , thread number [%d] \r\n", name, slot_);
  ReportResult(code, slot_, std::string("lock ") + name);
  return code;
}

// A job whose board left after its last exchange (in the closing waits of the efuses) has not
// programmed a board that is still there: it does not end as done. A stop does not cut those
// waits short, so a job stopped after them has programmed its board whole.
void Job::EndUnlessBoardStays() {
  if (Result() != kResultDone || !plat::DeviceRemoved()) return;
  const ResultCode code = BoardGone(slot_);
  SetResult(code);
  ReportResult(code, slot_, "close device");
}

void Job::CloseBoard(bool log) {
  if (dev_.DeviceHandle == kInvalidHandle) return;
  if (log) PrintDeviceLog(slot_, "close device icon:[%x]\r\n", static_cast<unsigned>(dev_.DeviceHandle));
  ShowProgressPercent(slot_, 1);
  CloseDevice(dev_.DeviceHandle);
}

void Job::Finish(ResultCode result) {
  if (result != kResultDone) return;
  {
    // The history line and the done picture are the slot's: its binding stays the job's until
    // both are there, and a job whose slot has been bound again writes neither.
    SlotChange change(slot_);
    if (!change.allowed() || !WriteHistory()) return;
    SetSlotState(slot_, kSlotConnected, 0);
    if (option_.singleMode && option_.burnFactory) SetSlotPercentText(slot_, "100");
    PrintDeviceLog(slot_, "ThreadProgramDevice with device index(%d) end \r\n", slot_);
  }
  const ui::Dialog& main = s_.mainDlg;
  if (LeadingNumber(main.Text(kKeyCountEdit)) > LeadingNumber(main.Text(kKeyMaxEdit)))
    ui::MessageBox("please replace the next set of security keys!", "WARNING", ui::MB_OK | ui::MB_ICONWARNING);
}

// The history line of a done board; false, with the failure shown, when it cannot be written.
bool Job::WriteHistory() {
  const ui::Dialog& main = s_.mainDlg;
  char elapsed[32];
  snprintf(elapsed, sizeof elapsed, "%ld", static_cast<long>(plat::clock().NowSeconds() - startSeconds_));
  const bool factory = option_.burnFactory != 0;
  const std::string image = CheckBurnOption(option_, 0) ? "NULL" : main.Text(kImagePathEdit);
  const int written = WriteHistoryLog(slot_, factory ? SlotMacText(slot_) : "NULL",
                                      factory ? main.Text(kKeyCountEdit) : "NULL",
                                      factory ? main.Text(kKeyMaxEdit) : "NULL",
                                      factory ? main.Text(kKeyPathEdit) : "NULL", image, elapsed);
  if (written) return true;
  PrintDeviceLog(slot_, "save history log failed!\r\n");
  SetResult(kResultOpenFile);
  ReportJobFailure(slot_, kResultOpenFile);
  return false;
}

void Job::EndPass(int pass, bool passesLeft) {
  if (passesLeft && retry_) {
    PrintDeviceLog(slot_, "\r\nretry count : %d \r\n\r\n", pass);
    plat::clock().SleepMs(kRetryPauseMs);
  }
  SetSlotBusy(slot_, 0);
  EnableMainControlsByBusySlots();
}

}  // namespace

void ThreadProgramDevice(int slot, std::stop_token stop, std::stop_token removed) {
  if (slot < 0 || slot >= kSlotCount) return;
  plat::ScopedStopToken current(stop, removed);
  Job(slot).Run();
}

}  // namespace station
