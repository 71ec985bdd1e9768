#include "package/image_loading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/image_buffers.h"
#include "foundation/log_boxes.h"
#include "foundation/slot_claim.h"
#include "foundation/slot_display.h"
#include "foundation/station_state.h"
#include "package/settings_files.h"
#include "package/type_lists.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "station/slot_buttons.h"
#include "support/package_env.h"
#include "usblink/flash_options.h"

namespace station {
namespace {

namespace fs = std::filesystem;

class ImageLoadingTest : public ::testing::Test, public testenv::PackageFixture {
 protected:
  ~ImageLoadingTest() override {
    // The threads use the station state: they must end before it goes.
    if (s().OpenThreadHandle.joinable()) s().OpenThreadHandle.join();
    if (s().ReloadThreadHandle.joinable()) s().ReloadThreadHandle.join();
  }

  void Open(std::optional<std::string> file) {
    host->QueueFile(std::move(file));
    ASSERT_TRUE(StartOpenImageThread());
    s().OpenThreadHandle.join();
  }
  void Reload() {
    ASSERT_TRUE(StartReloadImageThread());
    s().ReloadThreadHandle.join();
  }
  std::string StoredImagePath() {
    return plat::GetProfileString("INFORMATION", "IMAGE PATH", "<none>", SystemIniPath());
  }
  void StoreImagePath(const std::string& path) {
    ASSERT_TRUE(plat::WriteProfileString("INFORMATION", "IMAGE PATH", path, SystemIniPath()));
  }
  // The error log files written so far, by content.
  std::vector<std::string> ErrorLogs() {
    std::vector<std::string> out;
    const fs::path folder = fs::path(appDir) / "log" / "error_log";
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(testenv::ReadFile(e.path()));
    return out;
  }
  bool NothingLoaded() {
    for (const ImageBuffer& b : img().boot)
      if (!b.data.empty() || b.length) return false;
    for (const FwEntry& e : *s().fwEntries)
      if (e.Size || !e.Buffer.empty()) return false;
    return img().norImage.data.empty() && img().partitionPieces.empty() && img().mbrImages.empty();
  }
  // The state every load must end in, whatever happened.
  void ExpectIdle() {
    EXPECT_EQ(s().ImageLoading.load(), 0);
    EXPECT_FALSE(s().OpenThreadRunning.load());
    EXPECT_FALSE(s().ReloadThreadRunning.load());
    for (int id : {1067, 1068, kFlashTypeList, 1145}) EXPECT_TRUE(s().mainDlg.Enabled(id)) << id;
    EXPECT_FALSE(s().progress.Created());
    EXPECT_EQ(s().UnpackProgressRange, 1);
    EXPECT_EQ(s().UnpackProgressPos, 0u);
  }
  void ExpectFailureReported(const std::string& detail) {
    EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(0)), kPictureFailedBase + 0);
    const std::vector<std::string> logs = ErrorLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("===============debug log===================\r\n\r\n" + detail +
                           "\r\nError - Read install image data failed !\r\n"),
              std::string::npos)
        << logs[0];
    EXPECT_EQ(DeviceLogText(0), "");
  }
};

TEST_F(ImageLoadingTest, OpenUnpacksAndLoadsThePackage) {
  mkpackage::PackageOptions o;
  o.emmc = true;
  const mkpackage::PackageInfo info = Build(o);
  ChooseFlash("EMMC");
  testenv::WriteFile(untarDir + "/stale.txt", "from an earlier package");

  Open(info.imagePath);

  ASSERT_EQ(host->FileDialogs().size(), 1u);
  const ui::FileDialogSpec spec = host->FileDialogs()[0];
  EXPECT_EQ(spec.title, "install.img files");
  EXPECT_EQ(spec.initialName, "install.img files");
  EXPECT_EQ(spec.filter, "install.img files (*.img)|*.img|All files (*.*)|*.*||");
  EXPECT_EQ(spec.defaultExt, "tar");
  EXPECT_TRUE(spec.mustExist);

  EXPECT_FALSE(fs::exists(untarDir + "/stale.txt")) << "the unpack folder starts empty";
  EXPECT_EQ(s().PackageSubdir, "/package5");
  EXPECT_EQ((*s().fwEntries)[FW_KERNEL].Size, info.entries[0].size);
  EXPECT_EQ(img().partitionPieces.size(), info.partitions.size());
  EXPECT_EQ(img().mbrImages.size(), info.mbrs.size());
  EXPECT_EQ(s().mainDlg.Text(kImagePathEdit), info.imagePath);
  EXPECT_EQ(StoredImagePath(), info.imagePath);
  EXPECT_NE(MainLogText().find("target file path: " + info.imagePath + " \r\n"), std::string::npos);
  EXPECT_TRUE(ErrorLogs().empty());
  ExpectIdle();
}

TEST_F(ImageLoadingTest, CancelledOpenReleasesThePreviousImage) {
  img().boot[kBootCode].data = {1, 2};
  img().boot[kBootCode].length = 2;
  s().mainDlg.SetText(kImagePathEdit, "/old/install.img");
  ChooseFlash("NAND");

  Open(std::nullopt);

  EXPECT_TRUE(NothingLoaded());
  EXPECT_EQ(s().mainDlg.Text(kImagePathEdit), "");
  EXPECT_FALSE(fs::exists(SystemIniPath())) << "nothing is stored for a cancelled open";
  ExpectIdle();
}

TEST_F(ImageLoadingTest, DamagedPackagesLeaveNoImage) {
  struct Case {
    const char* name;
    mkpackage::PackageOptions options;
    std::string detail;
    bool errorBox;
  };
  auto opts = [](auto change) {
    mkpackage::PackageOptions o;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"no layout", opts([](auto& o) { o.noLayout = true; }), "read UntarTemp file failed!!", false},
      {"data file missing", opts([](auto& o) { o.missingFiles = {"PART2"}; }), "read UntarTemp file failed!!", false},
      {"truncated archive", opts([](auto& o) { o.truncateBytes = 40000; }), "read UntarTemp file failed!!", false},
      {"no package folder", opts([](auto& o) { o.packageFolder = "other"; }),
       "Cannot get untartemp project filename (package 5 or omv or generic linux)!", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(appDir + "/log");
    fs::remove(SystemIniPath());
    host->Clear();
    const mkpackage::PackageInfo info = Build(c.options, "pkg" + std::to_string(n++));
    ChooseFlash("NAND");
    SetSlotState(0, kSlotConnected, 0);

    Open(info.imagePath);

    ExpectFailureReported(c.detail);
    EXPECT_TRUE(NothingLoaded());
    EXPECT_EQ(s().mainDlg.Text(kImagePathEdit), "");
    ExpectIdle();
    const std::vector<ui::HeadlessHost::Prompt> prompts = host->Prompts();
    if (std::string(c.name) == "truncated archive") {
      EXPECT_NE(MainLogText().find("install image ends inside member package5/uImage\r\n"), std::string::npos);
      EXPECT_FALSE(fs::exists(untarDir)) << "a later reload would load the cut tree";
    }
    if (c.errorBox) {
      ASSERT_EQ(prompts.size(), 1u);
      EXPECT_EQ(prompts[0].text, c.detail + "!!!");
      EXPECT_EQ(prompts[0].caption, "ERROR");
      EXPECT_EQ(StoredImagePath(), "<none>");
    } else {
      EXPECT_TRUE(prompts.empty());
      EXPECT_EQ(StoredImagePath(), info.imagePath) << "the failed path is stored";
    }
  }
}

TEST_F(ImageLoadingTest, NorImageIsTheChosenFile) {
  ChooseFlash("NOR");
  testenv::WriteFile(dir / "nor.bin", "NOR IMAGE");

  Open((dir / "nor.bin").string());
  EXPECT_EQ(host->FileDialogs().at(0).filter, "binary files (*.bin)|*.bin|All files (*.*)|*.*||");
  EXPECT_EQ(img().norImage.length, 9u);
  EXPECT_EQ(img().norImage.data, (std::vector<uint8_t>{'N', 'O', 'R', ' ', 'I', 'M', 'A', 'G', 'E', 0}));
  EXPECT_EQ(StoredImagePath(), (dir / "nor.bin").string());
  EXPECT_FALSE(fs::exists(untarDir)) << "a NOR image is not unpacked";
  ExpectIdle();

  // A file that cannot be read.
  fs::create_directories(dir / "folder.bin");
  Open((dir / "folder.bin").string());
  ExpectFailureReported("read NOR flash binary file failed!");
  EXPECT_TRUE(NothingLoaded());
  EXPECT_EQ(s().mainDlg.Text(kImagePathEdit), "");
  ExpectIdle();
}

TEST_F(ImageLoadingTest, ReloadLoadsTheUnpackedTreeAgain) {
  const mkpackage::PackageInfo info = Build({});
  ChooseFlash("NAND");
  Open(info.imagePath);
  const uint64_t kernel = (*s().fwEntries)[FW_KERNEL].Size;
  ASSERT_GT(kernel, 0u);
  // The reload must not unpack again: a file put into the tree stays.
  testenv::WriteFile(untarDir + "/marker", "x");
  s().optionsDlg.SetChecked(option_id::kOnlyUpgradeBootloader, true);
  s().PackageSubdir = "stale";

  Reload();

  EXPECT_TRUE(fs::exists(untarDir + "/marker"));
  EXPECT_EQ((*s().fwEntries)[FW_KERNEL].Size, kernel);
  EXPECT_EQ(img().partitionPieces.size(), info.partitions.size());
  EXPECT_EQ(s().PackageSubdir, "/package5");
  EXPECT_EQ(s().mainDlg.Text(kImagePathEdit), info.imagePath);
  EXPECT_FALSE(s().optionsDlg.Checked(option_id::kOnlyUpgradeBootloader));
  EXPECT_TRUE(ErrorLogs().empty());
  ExpectIdle();
}

TEST_F(ImageLoadingTest, ReloadRefusalsAndFailures) {
  struct Case {
    const char* name;
    std::string flash;
    std::string storedPath;  // empty: none
    bool unpacked;           // a package tree in UnTarTmp
    bool damaged;            // its layout removed
    std::string box;         // warning box text; empty: none
    std::string detail;      // error log detail; empty: no report
  };
  const std::string nor = (dir / "missing-nor.bin").string();
  const Case cases[] = {
      {"no path", "NAND", "", true, false,
       "The burning file does not exist.\r\nPlease select the burning file first! (install.img)", ""},
      {"NOR file missing", "NOR", nor, false, false, nor + " not found! Please check again !\r\n", ""},
      {"nothing unpacked", "NAND", "/x/install.img", false, false,
       "The burning file does not exist.\r\nPlease select the burning file first!", ""},
      {"layout gone", "NAND", "/x/install.img", true, true, "", "Loadinfo: read untartemp file failed!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(appDir + "/log");
    fs::remove_all(untarDir);
    fs::remove(SystemIniPath());
    host->Clear();
    if (c.unpacked) BuildUnpacked({});
    if (c.damaged) fs::remove(untarDir + "/layout.txt");
    if (!c.storedPath.empty()) StoreImagePath(c.storedPath);
    ChooseFlash(c.flash);
    SetSlotState(0, kSlotConnected, 0);
    img().boot[kBootCode].data = {1};
    img().boot[kBootCode].length = 1;

    Reload();

    const std::vector<ui::HeadlessHost::Prompt> prompts = host->Prompts();
    if (c.box.empty()) {
      EXPECT_TRUE(prompts.empty());
    } else {
      ASSERT_EQ(prompts.size(), 1u);
      EXPECT_EQ(prompts[0].text, c.box);
      EXPECT_EQ(prompts[0].caption, "WARNING");
    }
    if (c.detail.empty()) {
      EXPECT_TRUE(ErrorLogs().empty());
      EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(0)), kPictureConnected) << "no report, no picture change";
    } else {
      ExpectFailureReported(c.detail);
    }
    EXPECT_TRUE(NothingLoaded()) << "the previous image is released before the reload";
    ExpectIdle();
  }
}

// Slot 0's button was pressed just before "reload img": its job is prepared (the slot busy) and
// waits for the package behind the load. Whatever the load does, the slot stays its job's: its
// picture, busy flag, texts and result; and with a slot busy the main controls that would
// change what it programs stay off once the load is over. A failure is recorded all the same.
TEST_F(ImageLoadingTest, ALoadLeavesTheSlotOfAJobWaitingForItAlone) {
  struct Case {
    const char* name;
    bool emmc;
    bool noLayout;
    bool noHwsettingFile;
    std::string detail;  // empty: the load succeeds
  };
  const Case cases[] = {
      {"layout gone", false, true, false, "Loadinfo: read untartemp file failed!"},
      {"no hardware-setting file", true, false, true, "Loadinfo: read untartemp file failed!"},
      {"loaded", false, false, false, ""},
  };
  const std::string mac = "00:11:22:33:44:55";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(appDir + "/log");
    s().optionsDlg.SetText(kMainLogControlId, "");
    mkpackage::PackageOptions o;
    o.emmc = c.emmc;
    o.noLayout = c.noLayout;
    const mkpackage::PackageInfo info = BuildUnpacked(o);
    StoreImagePath(info.imagePath);
    ChooseFlash(c.emmc ? "EMMC" : "NAND");
    const fs::path hwsetting = appDir + "/Tempfile/tamor_usb_hwsetting_" + s().DdrFolderName + ".bin";
    const std::string hwsettingBytes = c.noHwsettingFile ? testenv::ReadFile(hwsetting) : "";
    if (c.noHwsettingFile) fs::remove(hwsetting);
    EnableMainControls(true);
    SetSlotState(0, kSlotConnected, 0);
    SetSlotMacText(0, mac);
    s().HwsettingPending[0] = 0;
    s().SlotResult[0] = 0;
    s().slots[0].Busy = 1;  // the job that waits for the package

    Reload();

    EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(0)), kPictureConnected);
    EXPECT_EQ(s().slots[0].Busy.load(), 1);
    EXPECT_EQ(SlotMacText(0), mac);
    EXPECT_EQ(s().HwsettingPending[0].load(), 0);
    EXPECT_EQ(s().SlotResult[0].load(), 0);
    EXPECT_EQ(s().ImageLoading.load(), 0);
    for (int id : {1068, 1067, kFlashTypeList, kNandModelList}) EXPECT_FALSE(s().mainDlg.Enabled(id)) << id;
    if (c.detail.empty()) {
      EXPECT_EQ((*s().fwEntries)[FW_KERNEL].Size, info.entries[0].size);
      EXPECT_TRUE(ErrorLogs().empty());
    } else {
      EXPECT_TRUE(NothingLoaded());
      EXPECT_TRUE(MainLogHas("Error - Read install image data failed !\r\n" + c.detail + "\r\n"));
      const std::vector<std::string> logs = ErrorLogs();
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_NE(logs[0].find(c.detail + "\r\nError - Read install image data failed !\r\n"), std::string::npos);
      EXPECT_EQ(DeviceLogText(0), "") << "the load's lines went to the error log";
    }

    s().slots[0].Busy = 0;
    EnableMainControlsByBusySlots();
    if (c.noHwsettingFile) testenv::WriteFile(hwsetting, hwsettingBytes);
  }
}

// Slot 0's job is prepared (its thread makes the slot busy) right while a failed load reports on
// the idle slot: the report is over before the slot becomes busy, and never clears the busy
// flag of the job that came in between. The preparation runs on the job's own thread inside
// the report's change of slot 0's picture.
TEST_F(ImageLoadingTest, AJobPreparedWhileAFailureIsReportedKeepsItsSlotBusy) {
  const std::thread::id loader = std::this_thread::get_id();
  std::jthread job;
  std::atomic<bool> prepared{false};
  const int token = s().mainDlg.Subscribe([&](int id) {
    if (id != SlotButtonId(0) || std::this_thread::get_id() != loader || job.joinable()) return;
    job = std::jthread([&] {
      const ScopedSlotClaim claim(0, SlotBinding(0));
      PrepareSlotForJob(0);
      prepared = true;
    });
    // While the report holds the slot the job waits for it, as it must; otherwise it is let
    // make the slot busy here, in the middle of the report.
    bool slotFree = false;
    std::jthread([&] {
      std::unique_lock probe(s().slots[0].changeLock, std::try_to_lock);
      slotFree = probe.owns_lock();
    }).join();
    if (slotFree) {
      EXPECT_TRUE(testenv::Eventually([&] { return prepared.load(); }));
    }
  });
  ReportImageLoadFailure("read UntarTemp file failed!!");
  s().mainDlg.Unsubscribe(token);
  ASSERT_TRUE(job.joinable());
  job.join();
  EXPECT_EQ(s().slots[0].Busy.load(), 1) << "the report cleared the busy flag of the job prepared meanwhile";
  s().slots[0].Busy = 0;
}

// The unpack folder must be emptied before a package is unpacked into it: an older package
// left beside the new one could be taken for it (its package5 folder comes first).
class UnpackFolderTest : public ImageLoadingTest {
 protected:
  // An older package in UnTarTmp, a newer one (in an omv folder) to be opened, and the older
  // one's path stored for reloads.
  void SetUp() override {
    older = BuildUnpacked({});
    mkpackage::PackageOptions o;
    o.packageFolder = "omv";
    o.seed = 2;
    newer = Build(o, "newer");
    StoreImagePath(older.imagePath);
    ChooseFlash("NAND");
  }
  void ExpectRefused(const std::string& why, const std::string& folder = {}) {
    const std::string text = "the folder " + (folder.empty() ? untarDir : folder) + " cannot be emptied: " + why +
                             "; the package is not loaded";
    EXPECT_TRUE(NothingLoaded());
    EXPECT_EQ(s().PackageSubdir, "") << "the older package's folder was taken";
    EXPECT_EQ(StoredImagePath(), older.imagePath);
    ExpectIdle();
    EXPECT_TRUE(MainLogHas(text + "\r\n"));
    const std::vector<ui::HeadlessHost::Prompt> prompts = host->Prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].text, text);
    EXPECT_EQ(prompts[0].caption, "ERROR");
  }
  mkpackage::PackageInfo older, newer;
};

// UnTarTmp a link to a folder on another disk: the station never empties through a link, so
// neither road loads from it, and what the link leads to stays as it was.
TEST_F(UnpackFolderTest, ALinkedFolderIsRefusedByOpenAndReload) {
  const std::string elsewhere = (dir / "other-disk" / "UnTarTmp").string();
  fs::create_directories(fs::path(elsewhere).parent_path());
  fs::rename(untarDir, elsewhere);
  fs::create_directory_symlink(elsewhere, untarDir);
  const std::string oldKernel = testenv::ReadFile(elsewhere + "/" + older.entries[0].member);

  Open(newer.imagePath);
  ExpectRefused("it is a symbolic link");
  EXPECT_EQ(s().mainDlg.Text(kImagePathEdit), "");
  EXPECT_FALSE(fs::exists(elsewhere + "/omv")) << "nothing is unpacked beside the older package";
  EXPECT_EQ(testenv::ReadFile(elsewhere + "/" + older.entries[0].member), oldKernel);
  EXPECT_TRUE(fs::is_symlink(untarDir));

  host->Clear();
  Reload();
  ExpectRefused("it is a symbolic link");
}

// Every file under `root`, not following links, with its content.
std::map<std::string, std::string> TreeFiles(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = testenv::ReadFile(e.path());
  return files;
}

// A folder on the way from UnTarTmp to the boot loader's untar_uboot is a link to another
// disk: "reload img" refuses it as "open" refuses a linked UnTarTmp, before anything is read,
// and nothing behind the link is emptied or written.
TEST_F(UnpackFolderTest, ALinkedFolderInTheTreeIsRefusedByReload) {
  for (const char* linkedName : {"package5", "package5/untar_uboot"}) {
    SCOPED_TRACE(linkedName);
    older = BuildUnpacked({});
    host->Clear();
    FreeImageBuffers();
    const std::string linked = untarDir + "/" + linkedName;
    const fs::path elsewhere = dir / "other-disk" / linkedName;
    fs::remove_all(dir / "other-disk");
    fs::create_directories(elsewhere.parent_path());
    if (fs::exists(linked)) fs::rename(linked, elsewhere);
    // An older boot loader's member behind the link, in both cases.
    testenv::WriteFile(dir / "other-disk" / "package5" / "untar_uboot" / "tee.bin", "older tee");
    fs::create_directory_symlink(elsewhere, linked);
    const std::map<std::string, std::string> before = TreeFiles(dir / "other-disk");
    SetSlotState(0, kSlotConnected, 0);

    Reload();

    ExpectRefused("it is a symbolic link", linked);
    EXPECT_TRUE(ErrorLogs().empty()) << "a refusal is no failed load";
    EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(0)), kPictureConnected);
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_TRUE(TreeFiles(dir / "other-disk") == before) << "something behind the link was emptied or written";
  }
}

TEST_F(UnpackFolderTest, AFileThatStaysRefusesTheOpen) {
  testenv::RewritingClock rewriting(untarDir + "/package5/held.bin");
  testenv::ScopedClock scoped(rewriting, clock.get());

  Open(newer.imagePath);

  ExpectRefused("package5 stays in it");
  EXPECT_EQ(s().mainDlg.Text(kImagePathEdit), "");
  EXPECT_FALSE(fs::exists(untarDir + "/omv")) << "nothing is unpacked beside what stays";
  EXPECT_TRUE(ErrorLogs().empty());
}

// A file dialog that holds the open thread until the test lets it go.
class HeldPrompter : public ui::Prompter {
 public:
  int MessageBox(const std::string&, const std::string&, unsigned) override { return ui::IDOK; }
  std::optional<std::string> OpenFile(const ui::FileDialogSpec&) override {
    std::unique_lock lock(m_);
    asked_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return std::nullopt;
  }
  void WaitAsked() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return asked_; });
  }
  void Release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool asked_ = false, released_ = false;
};

TEST_F(ImageLoadingTest, SecondOpenWhileOneRunsStartsNothing) {
  HeldPrompter held;
  ui::SetPrompter(&held);
  ChooseFlash("NAND");
  ASSERT_TRUE(StartOpenImageThread());
  held.WaitAsked();
  EXPECT_FALSE(StartOpenImageThread());
  held.Release();
  s().OpenThreadHandle.join();
  ui::SetPrompter(&*host);
  // Once it ended, the next press starts a new one.
  host->QueueFile(std::nullopt);
  EXPECT_TRUE(StartOpenImageThread());
  s().OpenThreadHandle.join();
  ExpectIdle();
}

// The station closes while a load runs: the thread stops at its next member or piece, and
// nothing of the half load is kept for a job or a later reload.
TEST_F(ImageLoadingTest, StoppedLoadKeepsNothing) {
  struct Case {
    const char* name;
    bool reload;
    std::string trigger;  // the log line the stop comes at
    std::string after;    // a line that must not follow the stop
    bool treeKept;
  };
  const Case cases[] = {
      {"open, while unpacking", false, " Untar file name  : package5/part05.bin", " Untar file name", false},
      {"open, while loading partitions", false, " PART3 - ", " PART4 - ", false},
      {"reload, while loading partitions", true, " PART3 - ", " PART4 - ", true},
  };
  mkpackage::PackageOptions big;
  for (int n = 0; n < 24; ++n) {
    char file[16];
    snprintf(file, sizeof file, "part%02d.bin", n);
    big.partitions.push_back({n, file, 0x4000, 0, 0});
  }
  const mkpackage::PackageInfo info = Build(big);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(appDir + "/log");
    fs::remove_all(untarDir);
    fs::remove(SystemIniPath());
    s().optionsDlg.SetText(kMainLogControlId, "");
    ChooseFlash("NAND");
    if (c.reload) {
      Open(info.imagePath);
      ASSERT_EQ(img().partitionPieces.size(), big.partitions.size());
      s().optionsDlg.SetText(kMainLogControlId, "");
    } else {
      StoreImagePath("/earlier/install.img");
    }
    SetSlotState(0, kSlotConnected, 0);

    {
      testenv::StopAtLogLine stop(c.trigger);
      if (c.reload) {
        ASSERT_TRUE(StartReloadImageThread());
      } else {
        host->QueueFile(info.imagePath);
        ASSERT_TRUE(StartOpenImageThread());
      }
      std::jthread& loader = c.reload ? s().ReloadThreadHandle : s().OpenThreadHandle;
      const size_t stoppedAt = stop.WaitReached();
      loader.request_stop();
      loader.join();

      const std::string log = MainLogText();
      EXPECT_EQ(log.find(c.after, stoppedAt), std::string::npos) << "the load went on after the stop";
      EXPECT_NE(log.find("image load stopped: nothing of it is kept\r\n", stoppedAt), std::string::npos);
    }
    EXPECT_TRUE(NothingLoaded());
    EXPECT_EQ(s().PackageSubdir, "");
    EXPECT_EQ(fs::exists(untarDir), c.treeKept) << "a later reload would take a half tree for the package";
    EXPECT_EQ(StoredImagePath(), c.reload ? info.imagePath : "/earlier/install.img");
    EXPECT_TRUE(ErrorLogs().empty()) << "a stop is no failed load";
    EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(0)), kPictureConnected);
    ExpectIdle();
    if (c.treeKept) {
      // The kept tree still loads whole.
      Reload();
      EXPECT_EQ(img().partitionPieces.size(), big.partitions.size());
    }
  }
}

}  // namespace
}  // namespace station
