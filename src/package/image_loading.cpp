#include "package/image_loading.h"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/file_utils.h"
#include "foundation/image_buffers.h"
#include "foundation/log_boxes.h"
#include "foundation/log_files.h"
#include "foundation/progress_strip.h"
#include "foundation/slot_display.h"
#include "foundation/station_state.h"
#include "foundation/work_paths.h"
#include "package/install_image.h"
#include "package/layout_file.h"
#include "package/package_loading.h"
#include "package/settings_files.h"
#include "package/archive_check.h"
#include "package/type_lists.h"
#include "package/unpack_folder.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/ui.h"
#include "usblink/flash_options.h"

namespace station {

namespace {

constexpr const char* kLoadFailedText = "Error - Read install image data failed !\r\n";

// Reads the NOR image whole; false when it cannot be read or is too long for its 32-bit length.
bool ReadNorImage(const std::string& path) {
  ImageBuffer& nor = state().images.norImage;
  nor.Free();
  FileBlock block;
  uint64_t length = 0;
  if (!file_read(path, block, length) || length > UINT32_MAX) return false;
  nor.data = std::move(block.heap);
  nor.length = static_cast<uint32_t>(length);
  return true;
}

// The path in its box, selected whole with the anchor at its end and the caret, scrolled into
// view, at its start.
void ShowPath(StationState& s, const std::string& path) {
  s.mainDlg.SetText(kImagePathEdit, path);
  if (!path.empty()) s.mainDlg.SelectText(kImagePathEdit, path.size(), 0);
}

void ShowProgressStrip(StationState& s) {
  s.progress.Place(s.mainDlg.WindowRect());
  s.progress.Show(true);
}

// A load stopped half-way (the station closing) keeps nothing: no image, no package folder,
// and, when `tree` is given, no unpacked tree that a later reload would take for the package
// whose path SYSTEM.ini names.
void DropStoppedLoad(StationState& s, const std::string& tree = {}) {
  PrintLog("image load stopped: nothing of it is kept\r\n");
  if (!tree.empty()) DropUnpackedTree(tree);
  s.PackageSubdir.clear();
  FreeImageBuffers();
}

void ResetProgress(StationState& s) {
  s.UnpackProgressRange = 1;
  s.UnpackProgressPos = 0;
  s.progress.Destroy();
}

// Loads the package unpacked whole into `folder` from the archive at `path`; false when
// nothing of it is loaded.
bool LoadUnpackedPackage(StationState& s, const std::string& path, const std::string& folder) {
  s.PackageSubdir = GetPackageDir(folder);
  const std::string cut = FirstCutMember(path);
  if (!cut.empty()) {
    // Nothing of a cut archive may be loaded, now or by a later reload of the tree.
    PrintLog("install image ends inside member %s\r\n", cut.c_str());
    DropUnpackedTree(folder);
    s.PackageSubdir.clear();
    ReportImageLoadFailure("read UntarTemp file failed!!");
    SaveIniSettings();
    return false;
  }
  if (s.PackageSubdir.empty()) {
    const std::string detail = "Cannot get untartemp project filename (package 5 or omv or generic linux)!";
    ReportImageLoadFailure(detail.c_str());
    ui::MessageBox(detail + "!!!", "ERROR", ui::MB_OK | ui::MB_ICONWARNING);
    return false;
  }
  if (ReadUntarTempFiles() == 1) {
    SaveIniSettings();
    return true;
  }
  if (plat::StopRequested()) {
    // A tree that SYSTEM.ini does not name yet: a later reload must not take it.
    DropStoppedLoad(s, folder);
    return false;
  }
  ReportImageLoadFailure("read UntarTemp file failed!!");
  SaveIniSettings();
  return false;
}

// The package at `path` unpacked afresh into UnTarTmp and loaded; false when nothing of it is
// loaded (a failure is reported, a stop and a refused folder are not).
bool OpenPackage(StationState& s, const std::string& path) {
  ShowProgressStrip(s);
  const std::string folder = workPaths().AppDir + "/UnTarTmp";
  if (!FreshUnpackFolder(folder, kPackageNotLoaded, s.progress.BarDialog())) return false;
  if (!UntarInstallImg(path, folder, s.progress.BarDialog(), s.UnpackProgressRange, s.UnpackProgressPos, 0)) {
    DropStoppedLoad(s, folder);
    return false;
  }
  return LoadUnpackedPackage(s, path, folder);
}

// The reload of the tree the last "open" unpacked into UnTarTmp.
void ReloadUnpackedTree(StationState& s) {
  const std::string folder = workPaths().AppDir + "/UnTarTmp";
  // The tree is read, and its boot loader unpacked into its untar_uboot, only through folders
  // of its own. The station never empties through a link: the tree behind a linked UnTarTmp or
  // package folder may hold an older package beside the one SYSTEM.ini names, and untar_uboot
  // would be emptied and filled on the disk the link leads to.
  std::string linked = LinkedFolderOnTheWay(folder);
  const std::string subdir = linked.empty() ? GetPackageDir(folder) : std::string();
  if (linked.empty() && !subdir.empty()) linked = LinkedFolderOnTheWay(folder + subdir + "/untar_uboot");
  if (!linked.empty()) {
    RefuseUnpackFolder(linked, "it is a symbolic link", kPackageNotLoaded);
    return;
  }
  if (!FileExists(folder)) {
    ui::MessageBox("The burning file does not exist.\r\nPlease select the burning file first!", "WARNING");
    return;
  }
  s.progress.Create();
  ShowProgressStrip(s);
  s.PackageSubdir = subdir;
  const char* detail = nullptr;
  bool stopped = false;
  if (s.PackageSubdir.empty()) {
    detail = "Loadinfo: Cannot get untartemp project filename (package 5 or omv or generic linux)!";
  } else if (ReadUntarTempFiles() != 1) {
    stopped = plat::StopRequested();
    if (!stopped) detail = "Loadinfo: read untartemp file failed!";
  }
  if (stopped) {
    DropStoppedLoad(s);  // the tree stays: it still is the package SYSTEM.ini names
  } else if (detail) {
    ReportImageLoadFailure(detail);
    FreeImageBuffers();
  }
}

// A load asked for (AskForLoad) and its turn with the package: the turn begins once the jobs
// that hold the package have let it go, or not at all when the station closes first. Whatever
// happened, the end gives the package back and the station stops showing the load.
class AskedLoad {
 public:
  explicit AskedLoad(StationState& s) : s_(s) {}
  ~AskedLoad() {
    if (step_ == Step::Asked) s_.package.WithdrawLoad();
    if (step_ == Step::Begun) s_.package.EndLoad();
    EndImageLoading();
  }
  AskedLoad(const AskedLoad&) = delete;
  AskedLoad& operator=(const AskedLoad&) = delete;

  // Waits for the jobs to let the package go; false when the station closes first.
  bool Begin() {
    step_ = s_.package.BeginAskedLoad() ? Step::Begun : Step::Withdrawn;
    return step_ == Step::Begun;
  }

 private:
  enum class Step { Asked, Begun, Withdrawn };
  StationState& s_;
  Step step_ = Step::Asked;
};

// From the moment a load is asked for, a job that comes for the package waits for the load, no
// job starts (ImageLoading) and the main controls are off.
void AskForLoad(StationState& s) {
  s.package.AskLoad();
  ShowImageLoading();
}

// The package named in SYSTEM.ini loaded again from the unpacked tree (or the NOR image from
// its file), once the load has the package alone.
void ReloadPackage(StationState& s) {
  s.optionsDlg.SetChecked(option_id::kOnlyUpgradeBootloader, false);

  const int kind = GetFlashTypeIndex(1);
  const std::string path = plat::GetProfileString("INFORMATION", "IMAGE PATH", "", SystemIniPath());
  ShowPath(s, path);

  FreeImageBuffers();
  s.PackageSubdir.clear();

  if (path.empty()) {
    ui::MessageBox("The burning file does not exist.\r\nPlease select the burning file first! (install.img)",
                   "WARNING", ui::MB_OK);
  } else if (kind == kFlashNor) {
    if (!FileExists(path)) {
      ui::MessageBox(path + " not found! Please check again !\r\n", "WARNING");
    } else if (ReadNorImage(path)) {
      PrintLog("Loadinfo: nor flash load data successful!\r\n");
    } else {
      ReportImageLoadFailure(("Loadinfo: read data failed!\r\npath:" + path).c_str());
      FreeImageBuffers();
    }
  } else {
    ReloadUnpackedTree(s);
  }
  if (kind != kFlashNor) ResetProgress(s);
}

int RunReload(StationState& s) {
  {
    AskedLoad load(s);
    // The package is replaced only once no job sends from it any more.
    if (load.Begin()) ReloadPackage(s);
  }
  // Last of all: a new load may start from here on.
  s.ReloadThreadRunning = false;
  return 0;
}

// The file the operator chooses, unpacked and loaded (or read whole as the NOR image). The
// file dialog comes at once; the image in use is released, and the new one loaded, only once
// no job holds the package.
void OpenChosenFile(StationState& s, AskedLoad& load) {
  const int kind = GetFlashTypeIndex(1);
  const std::string description = kind == kFlashNor ? "binary files" : "install.img files";
  const std::string filter = description + (kind == kFlashNor ? " (*.bin)|*.bin|All files (*.*)|*.*||"
                                                              : " (*.img)|*.img|All files (*.*)|*.*||");

  s.progress.Create();

  ui::FileDialogSpec spec;
  spec.title = description;
  spec.initialName = description;
  spec.defaultExt = "tar";
  spec.filter = filter;
  spec.mustExist = true;
  const std::optional<std::string> chosen = ui::prompter().OpenFile(spec);

  if (!load.Begin()) {
    ResetProgress(s);
    return;
  }
  FreeImageBuffers();
  bool failed = false;
  if (!chosen) {
    ShowPath(s, "");
  } else {
    const std::string& path = *chosen;
    PrintLog("target file path: %s \r\n", path.c_str());
    ShowPath(s, path);

    if (kind == kFlashNor) {
      if (ReadNorImage(path)) {
        SaveIniSettings();
      } else {
        ReportImageLoadFailure("read NOR flash binary file failed!");
        failed = true;
      }
    } else {
      failed = !OpenPackage(s, path);
    }
  }
  if (failed) {
    FreeImageBuffers();
    ShowPath(s, "");
  }
  ResetProgress(s);
}

int RunOpen(StationState& s) {
  {
    AskedLoad load(s);
    OpenChosenFile(s, load);
  }
  s.OpenThreadRunning = false;
  return 0;
}

// Starts a loader thread on `handle`; the load is asked for before the thread exists, so that
// the next click on the window already finds it.
bool StartLoader(std::atomic<bool>& running, std::jthread& handle, int (*body)(StationState&), const char* name) {
  if (running.load()) return false;
  if (handle.joinable()) handle.join();  // a finished thread of this kind
  running = true;
  StationState& s = state();
  AskForLoad(s);
  try {
    handle = std::jthread([body](std::stop_token stop) {
      plat::ScopedStopToken current(stop);
      body(state());
    });
  } catch (const std::system_error& e) {
    PrintLog("create %s thread failed! (%s)\r\n", name, e.what());
    s.package.WithdrawLoad();
    EndImageLoading();
    running = false;
    return false;
  }
  return true;
}

}  // namespace

void ReportImageLoadFailure(const char* detail) {
  // A job prepared for slot 0 just before the load waits for the package behind it: the slot's
  // picture and busy flag are its job's (a cleared flag would show 0 % while it programs and
  // let the main controls on during its job), so the failure shows in the main log instead.
  // Slot 0's log holds only the load's lines then, which go to the error log file as always.
  // A job between two of its passes has the slot likewise, and its log holds its passes: the
  // error log file gets the failure alone, and the log stays the job's.
  IdleSlotChange slot0(0);
  if (slot0.allowed())
    SetSlotState(0, kSlotFailed, 0);
  else
    PrintLog("%s%s\r\n", kLoadFailedText, detail);
  const bool jobsLog = slot0.passesHeld();
  if (!jobsLog) {
    PrintDeviceLog(0, "\r\n==========================================\r\n");
    PrintDeviceLog(0, "===============debug log===================\r\n\r\n");
  }
  if (!WriteLogFile(0, kLoadFailedText, std::string(detail) + "\r\n", jobsLog ? "" : DeviceLogText(0)))
    PrintLog("write error log failed!\r\n");
  if (jobsLog) return;
  SetDeviceLogText(0, "");
  if (slot0.allowed()) state().slots[0].Busy = 0;
}

int ReloadImageThread(void*) {
  StationState& s = state();
  AskForLoad(s);
  return RunReload(s);
}

int OpenImageThread(void*) {
  StationState& s = state();
  AskForLoad(s);
  return RunOpen(s);
}

bool StartOpenImageThread() {
  StationState& s = state();
  return StartLoader(s.OpenThreadRunning, s.OpenThreadHandle, RunOpen, "OpenImageThread");
}

bool StartReloadImageThread() {
  StationState& s = state();
  return StartLoader(s.ReloadThreadRunning, s.ReloadThreadHandle, RunReload, "ReloadImageThread");
}

}  // namespace station
