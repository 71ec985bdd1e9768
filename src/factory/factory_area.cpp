/*
 * Writes a board's factory area along one of three roads chosen by WriteFactoryArea: the keyed
 * road (storage area first when set, then the archive with the key), a rebuild from the board's
 * own copy 0 for firmware-only upgrades, or WriteFactory. Every road ends in CopyWriter, which
 * writes the same PC archive file as copy 0 and copy 1, reads each back and stamps the file's head
 * after copy 0. Builder results pass through TagFailed, which turns a failed or empty tag into a
 * reported result code. The bad block table, positions and clearance are checked once before any
 * road runs, and all roads share the slot's NandBbt.
 */
#include "factory/factory_area.h"

#include <optional>
#include <string>

#include "factory/area_overlap.h"
#include "factory/area_positions.h"
#include "factory/area_write.h"
#include "factory/factory_archive.h"
#include "factory/factory_regen.h"
#include "factory/factory_work_files.h"
#include "factory/slot_tables.h"
#include "factory/status_tag.h"
#include "factory/storage_area.h"
#include "factory/tar_head.h"
#include "foundation/file_utils.h"
#include "foundation/log_boxes.h"
#include "foundation/result_messages.h"
#include "foundation/slot_display.h"
#include "package/settings_files.h"
#include "package/type_lists.h"
#include "usblink/bbt_burn.h"
#include "usblink/compare_mode.h"
#include "usblink/flash_dump.h"

namespace station {

namespace {

// The texts of the copy writes, which differ between the two roads.
struct CopyTexts {
  // Format taking the copy number, logged to the slot log at the start of each copy.
  const char* copyLine;
  const char* readFailure;
  const char* addressLine2;     // second line of the too-large lines
  const char* addressMain;      // address line, main log
  const char* addressSlot;      // address line, slot log
  const char* afterWrite;
  const char* writeLabel;
  const char* compareMain;
  const char* compareSlot;
  const char* compareLabel;
  const char* stampFailure;
  const char* stampLabel;
  bool labels;  // progress labels in single mode with burn factory
};

// Texts of WriteFactory's road; its labels flag lets CopyWriter show 40 and 80 on the slot label.
constexpr CopyTexts kWriteTexts = {
    "write factory.tar counter:%d\r\n",
    "full install gen factory.tar \r\n read pc tmp factory.tar failed\r\n ",
    "factory address device[%d] - startpage : %d \r\n",
    "factory address device[%d] - starpage : %d \r\n",
    "factory address icon[%d] - starpage : %d \r\n",
    "icon[%d]:write facotry.tar \r\n",
    "write factory.tar",
    "start compare -(write factory.tar)\r\n",
    "icon[%d] - start compare (write factory.tar) \r\n ",
    "full install : compare mode (write factory.tar )",
    "regen factory header failed!\r\n",
    "regen factory header failed!\r\n ",
    true,
};

// Texts of the firmware-only rebuild; with labels false, CopyWriter shows no percent for either
// copy on this road.
constexpr CopyTexts kRegenTexts = {
    "now write factory.tar count:%d\r\n",
    "only upgrade fw regen factory.tar \r\n read pc tmp factory.tar failed\r\n ",
    "factory address device[%d] - starpage : %d \r\n",
    "only upgrade fw regen factory address icon[%d] - starpage : %d \r\n",
    "only upgrade fw regen factory address icon[%d] - starpage : %d \r\n",
    "icon[%d] - only upgrade fw regen write facotry.tar \r\n",
    "only upgrade fw regne factory.tar",
    "start compare - (only upgrade fw - write factory.tar)\r\n",
    "device[%d] - start compare (only upgrade fw - write factory.tar) \r\n ",
    "only upgrade fw : compare mode (write factory.tar )",
    "(only upgrade fw) regen factory header failed!\r\n",
    "(only upgrade fw) regen factory header failed!\r\n ",
    false,
};

bool ShowsLabels(const BurnOption& option) { return option.singleMode && option.burnFactory; }

void ShowLabel(int slot, const BurnOption& option, int percent) {
  if (ShowsLabels(option)) SetSlotPercentText(slot, std::to_string(percent));
}

// One factory write: the archive at `path` as copy 0 and copy 1, copy 1 read after copy 0's
// stamp. `carriesKey`: the archive holds the board's secure key.
class CopyWriter {
 public:
  CopyWriter(DevHandle device, int slot, const FlashInfo& info, const BurnOption& option, NandBbt& bbt,
             const CopyTexts& texts, bool carriesKey)
      : device_(device), slot_(slot), info_(info), option_(option), bbt_(bbt), t_(texts), carriesKey_(carriesKey) {}

  // Stops at the first copy that fails, so a failed copy 0 leaves copy 1 unwritten and the PC
  // file's head unstamped.
  ResultCode Run(const std::string& path) {
    for (int copy = 0; copy < 2; ++copy) {
      const ResultCode result = WriteCopy(path, copy);
      if (result != kResultDone) return result;
    }
    return kResultDone;
  }

 private:
  // The file is read again for each copy because RecalculateTarHead rewrites it after copy 0, so
  // copy 1 carries the stamped head while copy 0 carries the head as built.
  ResultCode WriteCopy(const std::string& path, int copy) {
    PrintDeviceLog(slot_, t_.copyLine, copy);
    FileBlock data;
    uint64_t length = 0;
    if (!file_read(path, data, length)) {
      ReportResult(kFactoryFileError, slot_, t_.readFailure);
      return kFactoryFileError;
    }
    // Copy 0 shows (0+1)*40 = 40 and copy 1 shows (1+1)*40 = 80.
    if (t_.labels) ShowLabel(slot_, option_, (copy + 1) * 40);
    const uint32_t start = GetFactoryAreaOffset(info_, option_, copy);
    if (!Fits(copy, start, length)) return kFactoryError;
    PrintLog(t_.addressMain, slot_, static_cast<int>(start));
    PrintDeviceLog(slot_, t_.addressSlot, slot_, static_cast<int>(start));

    // The KeyWrite lives only across WriteAreaData: made just before it and reset right after,
    // before the compare; a nonzero refused() ends the copy before any byte is sent.
    std::optional<KeyWrite> keyWrite;
    if (carriesKey_) {
      keyWrite.emplace(slot_);
      if (const ResultCode refused = keyWrite->refused()) {
        ReportResult(refused, slot_, t_.writeLabel);
        return refused;
      }
    }
    ResultCode result = WriteAreaData(device_, slot_, info_, start, data.data(), static_cast<int64_t>(length), bbt_,
                                      t_.writeLabel);
    keyWrite.reset();
    PrintDeviceLog(slot_, t_.afterWrite, slot_);
    ReportResult(result, slot_, t_.writeLabel);
    if (result != kResultDone) return result;

    // Every copy is read back, whatever "compare mode" says.
    PrintLog("%s", t_.compareMain);
    PrintDeviceLog(slot_, t_.compareSlot, slot_);
    result = CompareDeviceData(device_, start, static_cast<int64_t>(length), slot_, data.data(), bbt_.table.get());
    ReportResult(result, slot_, t_.compareLabel);
    if (result != kResultDone) return result;

    // Only copy 0 stamps, and the stamp goes into the PC file that copy 1 reads next; a failed
    // stamp ends the write with copy 0 already on the board.
    if (copy == 0 && !RecalculateTarHead(path, option_, kTarHeadWritten)) {
      PrintDeviceLog(slot_, "%s", t_.stampFailure);
      ReportResult(kFactoryFileError, slot_, t_.stampLabel);
      return kFactoryFileError;
    }
    return kResultDone;
  }

  // The copy must fit its 2 MiB and the room before the next area: nothing is written over
  // another copy or the storage area.
  bool Fits(int copy, uint32_t start, uint64_t length) {
    // A length equal to the room still fits; a start of kNoPosition fails whatever the length.
    const uint32_t room = FactoryCopyRoom(info_, option_, copy);
    if (start != kNoPosition && length <= room) return true;
    PrintDeviceLog(slot_, "start write factory error.\r\n");
    PrintDeviceLog(slot_, t_.addressLine2, slot_, static_cast<int>(start));
    PrintDeviceLog(slot_, "factory  device[%d] - flash type : %d \r\n", slot_, info_.FlashType);
    PrintDeviceLog(slot_, "factorylen_temp  is too large , factory size 0x200000: %d \r\n ", static_cast<int>(length));
    // Logged only when the room is below kFactoryCopyMaxBytes, so when the next area, not the copy
    // limit, bounded the copy.
    if (room < kFactoryCopyMaxBytes)
      PrintDeviceLog(slot_, "factory copy %d room before the next area : %u bytes\r\n", copy, room);
    ReportResult(kFactoryError, slot_, "full install gen factory.tar\r\n ");
    return false;
  }

  // info_, option_, bbt_ and t_ are references, so each CopyWriter is used as a temporary inside
  // the call that owns them.
  DevHandle device_;
  int slot_;
  const FlashInfo& info_;
  const BurnOption& option_;
  NandBbt& bbt_;
  const CopyTexts& t_;
  bool carriesKey_;
};

// Logs and reports a builder's failure tag (with the code ArchiveFailureCode gives it); false
// when the tag names an archive.
bool TagFailed(int slot, const StatusTag& tag, const char* emptyLabel, const std::string& failLine,
               const std::string& tagLine, const std::string& failLabel) {
  // An empty tag reports kFactoryError and counts as failure; the caller still returns
  // ArchiveFailureCode of its text.
  if (tag.Empty()) {
    ReportResult(kFactoryError, slot, emptyLabel);
    return true;
  }
  // A tag neither empty nor failed holds the archive path, which the callers hand to CopyWriter.
  if (!tag.Failed()) return false;
  PrintDeviceLog(slot, "%s", failLine.c_str());
  PrintDeviceLog(slot, tagLine.c_str(), tag.text.c_str());
  ReportResult(ArchiveFailureCode(tag.text), slot, failLabel);
  return true;
}

// In key mode the storage table goes to the builder only without se_storage; a null pointer tells
// it the key belongs to the storage archive.
StatusTag BuildFactoryArchive(int slot, const BurnOption& option) {
  if (option.burnFactory) {
    PrintDeviceLog(slot, "write factory.tar include secure key. icon[%d]\r\n", slot);
    return Gen_factory_tar_file(slot, MacTexts(), SnTexts(), option,
                                option.useSecureStorage ? nullptr : &StorageTexts());
  }
  PrintDeviceLog(slot, "full install - write blank factory.tar not include secure key- icon[%d] \r\n"
                       "begin gen blank factory.tar\r\n", slot);
  // Pack flag 1 builds the full blank archive from the package folder named by
  // state().PackageSubdir.
  return Gen_blank_factory_tar_file(state().PackageSubdir, slot, option, 1);
}

ResultCode WriteFactoryBody(DevHandle device, int slot, const FlashInfo& info, const BurnOption& option,
                            NandBbt& bbt) {
  // Label steps: 10 before the build, 30 after it, 40 before the copies, then 40 and 80 from
  // CopyWriter, and 100 at the end.
  ShowLabel(slot, option, 10);
  const StatusTag tag = BuildFactoryArchive(slot, option);
  ShowLabel(slot, option, 30);
  if (TagFailed(slot, tag, "get factory.tar , but pc temp factory path not found!!!",
                "gen factory.tar failed :" + tag.text + "\r\n", "factory_tar_file_name : %s \r\n",
                "gen factory.tar " + tag.text))
    return ArchiveFailureCode(tag.text);
  ShowLabel(slot, option, 40);
  PrintDeviceLog(slot, "begin read factory.tar data\r\n");
  // With "burn se_storage" the key went into the storage archive, not into this one.
  const bool carriesKey = option.burnFactory && !option.useSecureStorage;
  const ResultCode result = CopyWriter(device, slot, info, option, bbt, kWriteTexts, carriesKey).Run(tag.text);
  if (result != kResultDone) return result;

  PrintDeviceLog(slot, "remove pc temp file facoty.tar\r\n");
  // The PC archive is deleted only after both copies are written and compared; every earlier
  // failure returns above and leaves it on the PC.
  DeleteFileRetry(tag.text);
  ResultCode done = kResultDone;
  if (option.burnFactory) {
    LoadIniSettings(0);  // the builder moved the key counters on
    // A failure here returns kFactoryFileError even though both copies are already on the board
    // and compared.
    if (!DeleteTmpTarFiles(slot)) {
      PrintDeviceLog(slot, "remove all secure key failed\r\n");
      ReportResult(kFactoryFileError, slot, "remove all secure key failed\r\n");
      done = kFactoryFileError;
    }
  }
  // The end of the write shows on the slot's label whatever the mode, the steps before it
  // only in single mode with burn factory.
  SetSlotPercentText(slot, "100");
  return done;
}

// A board without a usable geometry, or an area without a position, gets nothing sent.
bool AreasHavePositions(int slot, const FlashInfo& info, const BurnOption& option) {
  // Both copies need a position and the geometry must be usable; the storage area is asked for a
  // position only on the road that writes it, burn factory with se_storage.
  bool usable = AreaGeometryUsable(info) && GetFactoryAreaOffset(info, option, 0) != kNoPosition &&
                GetFactoryAreaOffset(info, option, 1) != kNoPosition;
  if (usable && option.burnFactory && option.useSecureStorage) usable = StorageAreaStart(info) != kNoPosition;
  if (usable) return true;
  PrintDeviceLog(slot, "factory area : no position for flash type %d , page size %u , block size %uK\r\n",
                 info.FlashType, info.PageSize, info.BlockSizeK);
  ReportResult(kFactoryError, slot, "factory area position");
  return false;
}

ResultCode WriteKeyedFactoryData(DevHandle device, int slot, const FlashInfo& info, const BurnOption& option,
                                 NandBbt& bbt) {
  // This first call, before any write, has its result ignored; the second, after the writes,
  // decides whether the key files must go.
  TakeKeySent(slot);
  ResultCode result = kResultDone;
  // The storage area is written first, and its failure skips the factory write entirely.
  if (option.useSecureStorage) result = WriteStorage(device, slot, info, option, bbt);
  if (result == kResultDone) result = WriteFactory(device, slot, info, option, bbt);
  if (TakeKeySent(slot) && result != kResultDone) {
    // The board may hold the key now: it must never go to another board.
    PrintDeviceLog(slot, "icon[%d] : the secure key reached the board , it is not handed out again\r\n", slot);
    // The deletion's own result is ignored here: the step's failure result is what returns.
    DeleteTmpTarFiles(slot);
    LoadIniSettings(0);  // the key counters show the spent key
  }
  return result;
}

}  // namespace

ResultCode WriteFactoryArea(int slot, DeviceSlot& dev, FlashInfo info, BurnOption option, NandBbt& bbt) {
  // A slot outside 0 to kSlotCount-1 returns kFactoryError before anything is logged or reported.
  if (slot < 0 || slot >= kSlotCount) return kFactoryError;
  // Only NAND needs a table, and one already in bbt is reused rather than built again.
  if (info.FlashType == kFlashNand && !bbt.table && !AllocNandBbt(info, bbt)) {
    ReportResult(kResultBbtCreate, slot, "nand create bbt");
    return kResultBbtCreate;
  }
  if (!AreasHavePositions(slot, info, option)) return kFactoryError;
  if (!AreasClearOfInstallation(slot, info, option)) return kFactoryError;
  const DevHandle device = dev.DeviceHandle;
  // Option 2 is tested before option 3, so options matching both take the keyed road; matching
  // neither gives WriteFactory, which builds a key or blank archive by burnFactory.
  if (CheckBurnOption(option, 2)) return WriteKeyedFactoryData(device, slot, info, option, bbt);
  if (CheckBurnOption(option, 3)) return RegenFactoryOnlyUpgradeFw(device, slot, info, option, bbt);
  return WriteFactory(device, slot, info, option, bbt);
}

// The enter and exit lines go to both logs whatever WriteFactoryBody returns.
ResultCode WriteFactory(DevHandle device, int slot, FlashInfo info, BurnOption option, NandBbt& bbt) {
  PrintDeviceLog(slot, "enter , write factory icon[%d] \r\n", slot);
  PrintLog("enter , write factory\r\n");
  const ResultCode result = WriteFactoryBody(device, slot, info, option, bbt);
  PrintDeviceLog(slot, "exit , write factory.\r\n");
  PrintLog("exit , write factory\r\n");
  return result;
}

ResultCode RegenFactoryOnlyUpgradeFw(DevHandle device, int slot, FlashInfo info, BurnOption option, NandBbt& bbt) {
  // Copy 0's position is not tested for kNoPosition here; WriteFactoryArea has checked it before
  // taking this road.
  const uint32_t start0 = GetFactoryAreaOffset(info, option, 0);
  // Reads one full copy's size from copy 0 only; copy 1 on the board is not read.
  const ResultCode read = ReadDeviceFlash(device, info, slot, start0, kFactoryCopyMaxBytes);
  if (read != kResultDone) {
    PrintDeviceLog(slot, "only upgrade firmware.\r\nread factory area [0] failed.");
    ReportResult(read, slot, "full install ! only upgrade firmware : read device failed");
    return read;
  }
  // Pack flag 0 only prepares the factory and dump folders; Regen_factory_tar_file then builds the
  // archive from what was read.
  StatusTag tag = Gen_blank_factory_tar_file(state().PackageSubdir, slot, option, 0);
  if (TagFailed(slot, tag, "only upgrade fw : get factory folder , but pc temp factory path not found!!!",
                "only upgrade fw : gen factory folder failed - " + tag.text + "\r\n",
                "only upgrade fw : StatusTag : %s \r\n", "only upgrade fw - gen factory folder " + tag.text))
    return ArchiveFailureCode(tag.text);
  tag = Regen_factory_tar_file(slot, info.FlashType, option);
  if (TagFailed(slot, tag, "only upgrade fw : get factory tar file , but pc temp factory path not found!!!",
                "only upgrade fw : regen factory tar file failed - " + tag.text + "\r\n",
                "only upgrade fw : StatusTag : %s \r\n", "only upgrade fw : regen factory tar file " + tag.text))
    return ArchiveFailureCode(tag.text);
  PrintDeviceLog(slot, "only upgrade fw : regen factory done.\r\n");
  PrintDeviceLog(slot, "only upgrade fw : begin read factory.tar data\r\n");
  // The rebuilt archive carries the board's own key back to the same board.
  const ResultCode result = CopyWriter(device, slot, info, option, bbt, kRegenTexts, false).Run(tag.text);
  if (result != kResultDone) return result;
  DeleteFileRetry(tag.text);
  // Work folders are cleaned only on success; every failure returns earlier and leaves them as
  // they are.
  CleanWorkFolders();
  return kResultDone;
}

}  // namespace station
