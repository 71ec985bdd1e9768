/*
 * Loads a slot's USB hardware-setting file into that slot's DeviceSlot buffer. LoadHwsettingFile
 * does the work and reports one of three outcomes. LoadUsbHwsettingBuffer and
 * PrepareLoadHwsettingBuffer turn that outcome into slot result codes. ReleaseUsbHwsettingBuffer
 * is also used inside the load, so a failed load leaves the slot with no buffer.
 */
#include "package/usb_hwsetting_file.h"

#include <string>

#include "foundation/file_utils.h"
#include "foundation/log_boxes.h"
#include "foundation/result_messages.h"
#include "foundation/slot_display.h"
#include "foundation/station_state.h"
#include "foundation/work_paths.h"

namespace station {

void ReleaseUsbHwsettingBuffer(int slot) {
  if (slot < 0 || slot >= kSlotCount) return;
  DeviceSlot& dev = state().slots[slot];
  // Swapping with an empty vector frees the storage itself, not only the contents.
  std::vector<uint8_t>().swap(dev.HwsettingBuffer);
  dev.HwsettingSize = 0;
}

namespace {

enum class Prepared { NoDdrType, FileError, Loaded };

Prepared LoadHwsettingFile(int slot) {
  StationState& s = state();
  // A copy is taken, so later changes to the shared name do not affect the path built below.
  const std::string ddr = s.DdrFolderName;
  if (ddr.empty()) {
    PrintDeviceLog(slot, "DDRFolderDirectoryName is empty!\r\n");
    return Prepared::NoDdrType;
  }

  const std::string path = workPaths().AppDir + "/Tempfile" + "/tamor_usb_hwsetting_" + ddr + ".bin";
  // The old buffer goes before the file is checked, so a missing file leaves no data from an
  // earlier DDR type in the slot.
  ReleaseUsbHwsettingBuffer(slot);

  if (!FileExists(path)) {
    PrintLog("usb_hwsetting path:%s is not found!\r\n", path.c_str());
    PrintDeviceLog(slot, "usb_hwsetting path:%s is not found!\r\n", path.c_str());
    return Prepared::FileError;
  }

  PrintLog("prepare usb_hwsetting buffer\r\n");
  PrintDeviceLog(slot, "prepare usb_hwsetting buffer\r\n");
  FileBlock block;
  uint64_t length = 0;
  if (!file_read(path, block, length)) {
    PrintLog("read usb_hwsetting file failed! \r\n");
    PrintDeviceLog(slot, "prepare usb_hwsetting file failed\r\n");
    ReleaseUsbHwsettingBuffer(slot);
    return Prepared::FileError;
  }

  PrintLog("prepare usb_hwsetting buffer done\r\n");
  PrintDeviceLog(slot, "prepare usb_hwsetting buffer done\r\n");
  DeviceSlot& dev = s.slots[slot];
  // The read block is moved into the slot, and the size is set right after it.
  dev.HwsettingBuffer = std::move(block.heap);
  dev.HwsettingSize = static_cast<int64_t>(length);
  return Prepared::Loaded;
}

}  // namespace

int LoadUsbHwsettingBuffer(int slot) {
  // An out-of-range slot returns 0, the same as when no DDR type is chosen, and no slot result is
  // set.
  if (slot < 0 || slot >= kSlotCount) return 0;
  switch (LoadHwsettingFile(slot)) {
    case Prepared::NoDdrType:
      return 0;
    case Prepared::FileError:
      SetSlotResult(slot, kHwsettingFileError);
      return kHwsettingFileError;
    case Prepared::Loaded:
      break;
  }
  return kResultDone;
}

bool PrepareUsbHwsettingBuffer(int slot) { return LoadUsbHwsettingBuffer(slot) == kResultDone; }

bool PrepareLoadHwsettingBuffer() {
  // The check reuses slot 0's buffer, replacing whatever slot 0 held.
  const Prepared prepared = LoadHwsettingFile(0);
  if (prepared == Prepared::FileError) {
    IdleSlotChange slot0(0);
    // Slot 0's result is written only when the guard allows changing that slot.
    if (slot0.allowed()) state().SlotResult[0] = kHwsettingFileError;
  }
  return prepared == Prepared::Loaded;
}

}  // namespace station
