#include "station/options_dialog.h"

#include "factory/factory_work_files.h"
#include "foundation/image_buffers.h"
#include "foundation/log_boxes.h"
#include "foundation/station_state.h"
#include "package/bootloader_archive.h"
#include "package/image_loading.h"
#include "package/type_lists.h"
#include "package/usb_hwsetting_file.h"
#include "platform/ui.h"
#include "programming/single_mode_files.h"
#include "station/main_dialog.h"

namespace station {

namespace {

constexpr int kOkButton = 1183;
constexpr int kCleanLogButton = 1182;
constexpr int kBurnFactoryCheck = 1070;
constexpr int kNasEnableCheck = 1194;
constexpr int kOnlyUpgradeBootloaderCheck = 1159;
constexpr int kKeyPathEdit = 1066;

// A box that changes the loaded package waits for no job and no load: while a job holds the
// package or a load is asked for or runs, the click is refused, the operator is told what to
// wait for (a load, when one is asked for) and the box goes back to how it was.
void RefuseChange(int box) {
  StationState& s = state();
  ui::MessageBox(s.package.LoadPending() ? "Please wait while loading" : "please wait until every device is done!",
                 "WARNING");
  s.optionsDlg.SetChecked(box, !s.optionsDlg.Checked(box));
}

}  // namespace

void OnBnClickedOk() { state().optionsDlg.Show(false); }

void OnBnClickedCleanLog() {
  // The work files belong to the slot in its factory-data step while it holds the mutex.
  const bool kept = !DeleteTmpTarFilesWhenIdle(0) && state().MutexFactory.Held();
  state().optionsDlg.SetText(kMainLogControlId, "");
  PrintLog("clear.\r\n");
  if (kept) PrintLog("clean log : a board is writing its factory data, the work files are kept\r\n");
}

void OnBnClickedBurnFactory() {
  StationState& s = state();
  ui::Dialog& main = s.mainDlg;
  const bool on = s.optionsDlg.Checked(kBurnFactoryCheck);
  EnableKeyOpenButton(on);
  main.SetText(kKeyPathEdit, on ? "" : "writefactory=0! not need to write key (factory.tar)!");
  main.SetText(1110, "");
  main.SetText(1111, "");
}

void OnBnClickedNasEnable() { state().mainDlg.SetTitle(StationTitle()); }

void OnBnClickedOnlyUpgradeBootloader() {
  StationState& s = state();
  PackageLoad load(s.package, /*tryOnly=*/true);
  if (!load.begun()) {
    RefuseChange(kOnlyUpgradeBootloaderCheck);
    return;
  }
  FreeImageBuffers();
  if (!s.optionsDlg.Checked(kOnlyUpgradeBootloaderCheck)) return;
  OnBnClickedCleanLog();
  s.PackageSubdir.clear();
  if (!PrepareLoadHwsettingBuffer()) {
    PrintLog("please check if the ddr type is selected?\r\n");
    FreeImageBuffers();
    return;
  }
  if (ReadBootloaderTarFile(1)) return;
  // Reported on slot 0 as a failed load is: a busy slot 0 is left to its job.
  ReportImageLoadFailure("read bootloader.tar file failed!!");
  FreeImageBuffers();
}

void BindOptionsButtons() {
  ui::Dialog& options = state().optionsDlg;
  options.OnClick(kOkButton, OnBnClickedOk);
  options.OnClick(kCleanLogButton, OnBnClickedCleanLog);
  options.OnClick(kBurnFactoryCheck, OnBnClickedBurnFactory);
  options.OnClick(kNasEnableCheck, OnBnClickedNasEnable);
  options.OnClick(kOnlyUpgradeBootloaderCheck, OnBnClickedOnlyUpgradeBootloader);
  BindSingleModeButtons();
}

}  // namespace station
