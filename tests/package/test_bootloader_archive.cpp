/*
 * Tests ReadBootloaderTarFile in both package mode and Tempfile mode. Each test builds a synthetic
 * package with mkpackage, picks a flash kind and the LK option, and sets PackageSubdir before the
 * call. It then checks the return value (1 loaded, 0 refused or failed), the boot piece buffers,
 * the main and slot-zero log lines, and any error prompts. The cases cover LK and u-boot archives,
 * missing members and archives, stale unpack folders, symbolic links, unreadable members and a
 * truncated archive.
 */
#include "package/bootloader_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

#include "foundation/log_boxes.h"
#include "foundation/station_state.h"
#include "package/install_image.h"
#include "platform/ui.h"
#include "support/package_env.h"
#include "usblink/flash_options.h"

namespace station {
namespace {

namespace fs = std::filesystem;

// Adds small helpers on top of the package fixture, which provides the station state, the log
// readers and the unpack directories.
class BootloaderArchive : public ::testing::Test, public testenv::PackageFixture {
 protected:
  // Returns a reference into the station's boot image array, so a test can seed a buffer before
  // the call or inspect it afterwards.
  ImageBuffer& piece(BootPiece p) { return s().images.boot[p]; }
  // Sets the LK box in the options dialog, which decides whether bootloader_lk.tar or
  // bootloader.tar is read.
  void SetLk(bool on) { s().optionsDlg.SetChecked(option_id::kLkEnable, on); }
  // Looks only at the device log of slot 0.
  bool SlotLogHas(const std::string& text) { return DeviceLogText(0).find(text) != std::string::npos; }
};

// The pieces in the order of BootPiece, as mkpackage names the members in its read order.
constexpr BootPiece kReadOrder[] = {kBootHwsetting, kBootCode, kBootFsbl, kBootTee, kBootBl31, kBootRsaTee, kBootRsaFw};

TEST_F(BootloaderArchive, LoadsTheSevenMembersOfTheChosenArchive) {
  struct Case {
    const char* flash;
    bool lk;
    uint32_t multiple;  // recorded length per byte
  };
  for (const Case c : {Case{"NAND", false, 4}, Case{"NAND", true, 4}, Case{"EMMC", false, 1}, Case{"NOR", true, 1}}) {
    SCOPED_TRACE(std::string(c.flash) + (c.lk ? " lk" : " uboot"));
    mkpackage::PackageOptions o;
    o.lk = c.lk;
    o.emmc = std::string(c.flash) == "EMMC";
    o.bootPieceSizes = {{"fsbl.bin", 1000}, {"hw_setting.bin", 4096}};
    const mkpackage::PackageInfo info = BuildUnpacked(o);
    ChooseFlash(c.flash);
    SetLk(c.lk);
    s().PackageSubdir = "/package5";
    // Clears the slot log so that SlotLogHas sees only the lines written by this call.
    SetDeviceLogText(0, "");

    ASSERT_EQ(ReadBootloaderTarFile(kBootloaderFromPackage), 1);
    ASSERT_EQ(info.bootPieces.size(), 7u);
    // The i-th member built by mkpackage is matched to the i-th piece of kReadOrder.
    for (size_t i = 0; i < 7; ++i) {
      const mkpackage::BootPieceData& b = info.bootPieces[i];
      SCOPED_TRACE(b.member);
      const ImageBuffer& p = piece(kReadOrder[i]);
      // The expected bytes are the synthetic data for the member, passed through testenv::WithZero
      // before comparison.
      EXPECT_EQ(p.data, testenv::WithZero(mkpackage::SyntheticData(info.seed, "boot/" + b.member, b.size)));
      EXPECT_EQ(p.length, b.size * c.multiple);
    }
    const std::string archive = c.lk ? "/bootloader_lk.tar" : "/bootloader.tar";
    EXPECT_TRUE(SlotLogHas("bootloader path :" + untarDir + "/package5" + archive + ".\r\n"));
    // The boot type line appears on the slot log only for u-boot, while the main log always
    // records ubootType as 1 for LK and 0 otherwise.
    EXPECT_EQ(SlotLogHas("boot type : uboot\r\n"), !c.lk);
    EXPECT_TRUE(MainLogHas(std::string("ubootType:=") + (c.lk ? "1" : "0") + "\r\n"));
  }
}

// A missing member does not fail the load: the call still returns 1, and the fsbl buffer keeps the
// three bytes seeded here.
TEST_F(BootloaderArchive, MissingMemberIsLoggedAndKeepsItsOldBuffer) {
  mkpackage::PackageOptions o;
  o.missingFiles = {"fsbl.bin"};
  BuildUnpacked(o);
  ChooseFlash("NAND");
  s().PackageSubdir = "/package5";
  piece(kBootFsbl).data = {1, 2, 3};
  piece(kBootFsbl).length = 3;

  EXPECT_EQ(ReadBootloaderTarFile(kBootloaderFromPackage), 1);
  EXPECT_TRUE(MainLogHas("fsbl file does not exist\r\n"));
  EXPECT_EQ(piece(kBootFsbl).length, 3u);
  EXPECT_EQ(piece(kBootFsbl).data.size(), 3u);
  // Other members still load; tee at the default 4096 bytes records 4096 times 4 on NAND.
  EXPECT_EQ(piece(kBootTee).length, 4096u * 4);
}

// A package with no boot loader archive still counts as loaded, with a notice on both logs and
// every boot piece at length zero.
TEST_F(BootloaderArchive, PackageWithoutArchiveLoadsWithoutBootPieces) {
  mkpackage::PackageOptions o;
  o.noBootloader = true;
  BuildUnpacked(o);
  ChooseFlash("EMMC");
  s().PackageSubdir = "/package5";

  EXPECT_EQ(ReadBootloaderTarFile(kBootloaderFromPackage), 1);
  EXPECT_TRUE(SlotLogHas("can not found bootloader!\r\ndoes not install bootloader.\r\n"));
  EXPECT_TRUE(MainLogHas("can not found bootloader!\r\ndoes not install bootloader.\r\n"));
  for (const ImageBuffer& b : s().images.boot) EXPECT_EQ(b.length, 0u);
}

// EMMC_8G matches no archive name, so the logged path ends at the package folder and each of the
// seven members is reported missing.
TEST_F(BootloaderArchive, UnlistedEmmcKindUnpacksNothing) {
  BuildUnpacked({});
  ChooseFlash("EMMC_8G");
  s().PackageSubdir = "/package5";

  EXPECT_EQ(ReadBootloaderTarFile(kBootloaderFromPackage), 1);
  const std::string log = MainLogText();
  EXPECT_NE(log.find("bootloader path :" + untarDir + "/package5.\r\n"), std::string::npos);
  for (const char* line : {"Hwsetting file does not exist\r\n", "u-boot (lk.bin) file does not exist : ",
                           "fsbl file does not exist\r\n", "tee enc file does not exist\r\n",
                           "bl31 enc file does not exist\r\n", "rsa_bin_tee file does not exist\r\n",
                           "rsa_bin_fw file does not exist\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // fs::is_empty throws for an absent path, so this check also requires that the unpack folder was
  // created.
  EXPECT_TRUE(fs::is_empty(untarDir + "/package5/untar_uboot"));
  for (const ImageBuffer& b : s().images.boot) EXPECT_TRUE(b.data.empty());
}

// The archive lacks tee.bin and a stale tee.bin is planted beforehand. An empty tee buffer with
// bl31 loaded shows that the folder was emptied before extraction.
TEST_F(BootloaderArchive, EarlierUnpackIsRemovedFirst) {
  mkpackage::PackageOptions o;
  o.missingFiles = {"tee.bin"};
  BuildUnpacked(o);
  testenv::WriteFile(untarDir + "/package5/untar_uboot/tee.bin", "stale tee");
  ChooseFlash("NAND");
  s().PackageSubdir = "/package5";

  EXPECT_EQ(ReadBootloaderTarFile(kBootloaderFromPackage), 1);
  EXPECT_TRUE(piece(kBootTee).data.empty()) << "a member of an old unpack was taken";
  EXPECT_FALSE(fs::exists(untarDir + "/package5/untar_uboot/tee.bin"));
  EXPECT_FALSE(piece(kBootBl31).data.empty());
}

// An unpack folder that cannot be emptied is refused on both roads: with a member that the new
// archive lacks (tee.bin), an older tee.bin behind a link, or one that stays, would be sent to
// the boards as this boot loader's. A linked folder is neither emptied nor unpacked into.
TEST_F(BootloaderArchive, UnpackFolderThatCannotBeEmptiedIsRefused) {
  struct Case {
    const char* name;
    BootloaderMode mode;
    bool linked;  // else a tee.bin that is put back at every wait of the clean-up
  };
  // Both linked cases must be refused without touching the target. The third case makes emptying
  // fail by recreating the file.
  for (const Case c : {Case{"package, linked", kBootloaderFromPackage, true},
                       Case{"boot loader only, linked", kBootloaderFromTempfile, true},
                       Case{"boot loader only, a file stays", kBootloaderFromTempfile, false}}) {
    SCOPED_TRACE(c.name);
    host->Clear();
    mkpackage::PackageOptions o;
    o.missingFiles = {"tee.bin"};
    const mkpackage::PackageInfo info = BuildUnpacked(o);
    ChooseFlash("NAND");
    std::string folder = untarDir + "/package5/untar_uboot";
    s().PackageSubdir = "/package5";
    const char* notLoaded = "the package";
    // In Tempfile mode the archive is copied to Tempfile, PackageSubdir is cleared, and the
    // message names the boot loader instead of the package.
    if (c.mode == kBootloaderFromTempfile) {
      fs::copy_file(fs::path(info.treeDir) / info.bootloaderMember, appDir + "/Tempfile/bootloader.tar",
                    fs::copy_options::overwrite_existing);
      folder = appDir + "/Tempfile/untar_uboot";  // the package folder's name is emptied first
      s().PackageSubdir.clear();
      notLoaded = "the boot loader";
    }
    // Clears the path so that a link or a copy can be created at it.
    fs::remove_all(folder);
    const fs::path older = dir / c.name / "untar_uboot";
    testenv::WriteFile(older / "tee.bin", "older tee");
    std::optional<testenv::RewritingClock> rewriting;
    std::optional<testenv::ScopedClock> scoped;
    std::string why = "it is a symbolic link";
    if (c.linked) {
      fs::create_directory_symlink(older, folder);
    } else {
      fs::copy(older, folder);
      // The ScopedClock pairs the rewriting clock with the fixture clock for the duration of the
      // call, which puts tee.bin back whenever clean-up waits.
      rewriting.emplace(fs::path(folder) / "tee.bin");
      scoped.emplace(*rewriting, clock.get());
      why = "tee.bin stays in it";
    }

    EXPECT_EQ(ReadBootloaderTarFile(c.mode), 0);
    // Stops the rewriting before the checks and before the final remove_all, which would otherwise
    // race with it.
    scoped.reset();
    for (const ImageBuffer& b : s().images.boot) EXPECT_TRUE(b.data.empty() && b.length == 0);
    // For example: "the folder …/untar_uboot cannot be emptied: it is a symbolic link; the package
    // is not loaded".
    const std::string text = "the folder " + folder + " cannot be emptied: " + why + "; " + notLoaded + " is not loaded";
    EXPECT_TRUE(MainLogHas(text + "\r\n"));
    const std::vector<ui::HeadlessHost::Prompt> prompts = host->Prompts();
    // Exactly one prompt is raised, carrying the log text without its CRLF.
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].text, text);
    EXPECT_EQ(prompts[0].caption, "ERROR");
    if (c.linked) {
      EXPECT_TRUE(fs::is_symlink(folder));
      EXPECT_EQ(testenv::ReadFile(older / "tee.bin"), "older tee") << "the link's target keeps its file";
      // A count of one means the older folder still holds only its tee.bin.
      EXPECT_EQ(std::distance(fs::directory_iterator(older), fs::directory_iterator()), 1)
          << "nothing is unpacked through the link";
    }
    // Removes the per-case folder so that the next case starts with a fresh older tree.
    fs::remove_all(dir / c.name);
  }
}

// A folder on the way from the station folder to the unpack folder is a link to another disk:
// the unpack folder under it would be emptied and filled there. It is refused, and nothing
// behind the link is touched.
TEST_F(BootloaderArchive, ALinkedFolderOnTheWayIsRefused) {
  struct Case {
    const char* name;
    BootloaderMode mode;
    const char* linked;  // under the station folder
    const char* notLoaded;
  };
  for (const Case c : {Case{"package folder", kBootloaderFromPackage, "UnTarTmp/package5", "the package"},
                       Case{"Tempfile", kBootloaderFromTempfile, "Tempfile", "the boot loader"}}) {
    SCOPED_TRACE(c.name);
    host->Clear();
    const mkpackage::PackageInfo info = BuildUnpacked({});
    // Copied in both modes; package mode ignores the Tempfile archive.
    fs::copy_file(fs::path(info.treeDir) / info.bootloaderMember, appDir + "/Tempfile/bootloader.tar",
                  fs::copy_options::overwrite_existing);
    ChooseFlash("NAND");
    s().PackageSubdir = c.mode == kBootloaderFromPackage ? "/package5" : "";
    const std::string linked = appDir + "/" + c.linked;
    const fs::path elsewhere = dir / "other-disk" / c.name;
    fs::create_directories(elsewhere.parent_path());
    // Moves the real folder away and puts a link in its place, so every path beneath the station
    // folder now resolves through the link.
    fs::rename(linked, elsewhere);
    testenv::WriteFile(elsewhere / "untar_uboot" / "tee.bin", "older tee");
    fs::create_directory_symlink(elsewhere, linked);

    EXPECT_EQ(ReadBootloaderTarFile(c.mode), 0);

    for (const ImageBuffer& b : s().images.boot) EXPECT_TRUE(b.data.empty() && b.length == 0);
    const std::string text =
        "the folder " + linked + " cannot be emptied: it is a symbolic link; " + c.notLoaded + " is not loaded";
    EXPECT_TRUE(MainLogHas(text + "\r\n"));
    const std::vector<ui::HeadlessHost::Prompt> prompts = host->Prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].text, text);
    EXPECT_EQ(prompts[0].caption, "ERROR");
    EXPECT_EQ(testenv::ReadFile(elsewhere / "untar_uboot" / "tee.bin"), "older tee");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere / "untar_uboot"), fs::directory_iterator()), 1)
        << "something was unpacked behind the link";
    // Restores the real folder so that later cases and tests see a plain directory.
    fs::remove(linked);
    fs::rename(elsewhere, linked);
  }
}

// Reading stops at the first unreadable member, and every loaded image is released, not only the
// boot pieces.
TEST_F(BootloaderArchive, UnreadableMemberReleasesEveryImage) {
  BuildUnpacked({});
  // An archive whose boot code is a folder: it exists but cannot be read as a file.
  const fs::path stage = dir / "odd";
  testenv::WriteFile(stage / "hw_setting.bin", std::string(64, 'h'));
  fs::create_directories(stage / "uboot.bin");
  testenv::WriteFile(stage / "fsbl.bin", "fsbl");
  mkpackage::RunTar({"-C", stage.string(), "-cf", untarDir + "/package5/bootloader.tar", "hw_setting.bin",
                     "uboot.bin", "fsbl.bin"});
  ChooseFlash("NAND");
  s().PackageSubdir = "/package5";
  // Something loaded before: it must go too.
  (*s().fwEntries)[FW_KERNEL].Size = 16;
  ASSERT_TRUE((*s().fwEntries)[FW_KERNEL].Buffer.Reserve(16));
  s().images.partitionPieces.resize(2);
  s().images.mbrImages.resize(1);

  EXPECT_EQ(ReadBootloaderTarFile(kBootloaderFromPackage), 0);
  EXPECT_TRUE(MainLogHas("read u-boot (lk.bin) 32bit file failed! \r\n projectPath : " + untarDir +
                         "/package5/untar_uboot/uboot.bin \r\n"));
  EXPECT_FALSE(MainLogHas("bootloader - fsbl - ")) << "the members after a failure are not read";
  for (const ImageBuffer& b : s().images.boot) EXPECT_TRUE(b.data.empty() && b.length == 0);
  EXPECT_EQ((*s().fwEntries)[FW_KERNEL].Size, 0u);
  EXPECT_TRUE((*s().fwEntries)[FW_KERNEL].Buffer.empty());
  EXPECT_TRUE(s().images.partitionPieces.empty());
  EXPECT_TRUE(s().images.mbrImages.empty());
}

// A failed hardware-setting read is written both to the main log and to the slot 0 log.
TEST_F(BootloaderArchive, UnreadableHardwareSettingIsReportedOnSlotZeroToo) {
  BuildUnpacked({});
  const fs::path stage = dir / "odd";
  fs::create_directories(stage / "hw_setting.bin");
  mkpackage::RunTar({"-C", stage.string(), "-cf", untarDir + "/package5/bootloader.tar", "hw_setting.bin"});
  ChooseFlash("EMMC");
  s().PackageSubdir = "/package5";

  EXPECT_EQ(ReadBootloaderTarFile(kBootloaderFromPackage), 0);
  const std::string line = "CvortmillDlg::ReadBootloaderTarFile:read hwsetting failed!\r\n";
  EXPECT_TRUE(MainLogHas(line));
  EXPECT_TRUE(SlotLogHas(line));
}

// Build leaves the package packed. Tempfile mode extracts into Tempfile/package5/untar_uboot, and
// EMMC records uboot.bin at its plain 4096 bytes.
TEST_F(BootloaderArchive, BootLoaderOnlyReadsTheTempfileArchiveQuietly) {
  const mkpackage::PackageInfo info = Build({});
  fs::copy_file(fs::path(info.treeDir) / info.bootloaderMember, appDir + "/Tempfile/bootloader.tar");
  ChooseFlash("EMMC");
  s().PackageSubdir = "/package5";
  // Nonzero progress values are set so the test can show that the call resets them to range 1 and
  // position 0.
  s().UnpackProgressRange = 40;
  s().UnpackProgressPos = 33;
  s().progress.Create();

  EXPECT_EQ(ReadBootloaderTarFile(kBootloaderFromTempfile), 1);
  EXPECT_TRUE(fs::exists(appDir + "/Tempfile/package5/untar_uboot/uboot.bin"));
  EXPECT_EQ(piece(kBootCode).length, 4096u);
  EXPECT_EQ(s().UnpackProgressRange, 1) << "reset, and the quiet unpack leaves it alone";
  EXPECT_EQ(s().UnpackProgressPos, 0u);
}

TEST_F(BootloaderArchive, CutArchiveLoadsNoPiece) {
  mkpackage::PackageOptions o;
  o.bootPieceSize = 8192;
  BuildUnpacked(o);
  const std::string archive = untarDir + "/package5/bootloader.tar";
  // Cut inside the data of the last member, the firmware key.
  fs::resize_file(archive, 7 * (512 + 8192) - 4000);
  ChooseFlash("NAND");
  s().PackageSubdir = "/package5";

  // A truncated archive fails as a whole, so no piece keeps data.
  EXPECT_EQ(ReadBootloaderTarFile(kBootloaderFromPackage), 0);
  EXPECT_TRUE(MainLogHas("bootloader archive ends inside member rsa_bin_fw.bin\r\n"));
  for (const ImageBuffer& b : s().images.boot) EXPECT_TRUE(b.data.empty());
}

}  // namespace
}  // namespace station
