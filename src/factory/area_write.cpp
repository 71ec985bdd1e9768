/*
 * Shared pieces of the factory and storage writers. Area positions become room in bytes, the NAND
 * or eMMC geometry is checked, and one area goes out through the vendor WriteFlash exchange.
 * Archive failure tags map to result codes, and each slot keeps a note that its secure key went
 * out. KeyWrite and TakeKeySent share the keySent flags: the constructor sets a slot's flag only
 * after its key is noted as spent, and TakeKeySent reads and clears that flag in one atomic step.
 */
#include "factory/area_write.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "factory/area_positions.h"
#include "factory/factory_work_files.h"
#include "factory/key_bag.h"
#include "foundation/log_boxes.h"
#include "foundation/result_messages.h"
#include "package/type_lists.h"
#include "usblink/flash_read.h"
#include "usblink/send_routine.h"

namespace station {

namespace {

// One flag per slot, all starting false; both writers of a flag check the slot range first, so
// out-of-range slots never index the array.
std::array<std::atomic<bool>, kSlotCount> keySent{};

// Bytes per unit of an area position: a page on NAND, a sector on eMMC.
uint32_t PositionUnit(const FlashInfo& info) { return info.FlashType == kFlashNand ? info.PageSize : kEmmcSector; }

// The storage area counts only when both options are set; otherwise FactoryCopyRoom leaves it out
// of the bound.
bool StorageInUse(const BurnOption& option) { return option.burnFactory && option.useSecureStorage; }

// The room from `start` to the nearest of `others` at or after it, at most `max` bytes.
uint32_t RoomBefore(const FlashInfo& info, uint32_t start, std::initializer_list<uint32_t> others, uint32_t max) {
  // An area without a position has no room, whatever else is placed.
  if (start == kNoPosition) return 0;
  uint64_t room = max;
  for (uint32_t other : others) {
    // Areas without a position, or those starting before `start`, do not bound it; one starting
    // exactly at `start` gives 0.
    if (other == kNoPosition || other < start) continue;
    // The gap is counted in units and then scaled to bytes in 64 bits. For example, with NAND
    // pages of 2048 and positions 0x100 and 0x140, 0x40 * 2048 = 131072 bytes, below a 0x200000
    // cap.
    room = std::min<uint64_t>(room, uint64_t(other - start) * PositionUnit(info));
  }
  // The room never exceeds `max`, which is itself a uint32_t, so the narrowing cast keeps the
  // value.
  return static_cast<uint32_t>(room);
}

}  // namespace

uint16_t AreaPartMarker(const FlashInfo& info) { return info.FlashType == kFlashNand ? 0xFF : info.SpecialValue; }

bool AreaGeometryUsable(const FlashInfo& info) {
  // eMMC uses the fixed sector as its unit, so it has no geometry to check.
  if (info.FlashType == kFlashEmmc) return true;
  if (info.FlashType != kFlashNand) return false;
  // The product is taken in 64 bits so a large BlockSizeK cannot wrap. For example, 128 K blocks
  // with 2048-byte pages give 64 pages and pass, while a 3000-byte page fails.
  const uint64_t block = uint64_t(info.BlockSizeK) * 1024;
  return info.PageSize != 0 && block != 0 && block % info.PageSize == 0;
}

uint32_t StorageAreaStart(const FlashInfo& info) {
  return GetStorageAreaOffset(info.PageSize, info.BlockSizeK * 1024, info.FlashType);
}

uint32_t FactoryCopyRoom(const FlashInfo& info, const BurnOption& option, int copy) {
  // The other copy is 1 - copy, so `copy` must be 0 or 1.
  const uint32_t self = GetFactoryAreaOffset(info, option, copy);
  const uint32_t other = GetFactoryAreaOffset(info, option, 1 - copy);
  const uint32_t storage = StorageInUse(option) ? StorageAreaStart(info) : kNoPosition;
  return RoomBefore(info, self, {other, storage}, kFactoryCopyMaxBytes);
}

uint32_t StorageAreaRoom(const FlashInfo& info, const BurnOption& option) {
  // Both factory copies bound the storage area, whether or not StorageInUse holds for the option.
  return RoomBefore(info, StorageAreaStart(info),
                    {GetFactoryAreaOffset(info, option, 0), GetFactoryAreaOffset(info, option, 1)}, kStorageMaxBytes);
}

ResultCode WriteAreaData(DevHandle device, int slot, const FlashInfo& info, uint32_t start, const uint8_t* data,
                         int64_t length, NandBbt& bbt, const char* label) {
  // The count goes to PerformReadTest by address, and whatever it leaves there is checked after
  // the call.
  int64_t remaining = length;
  ResultCode result = PerformReadTest(device, OpByte(VendorOpcode::WriteFlash), 1, start, data, &remaining,
                                      info.EccCode, static_cast<uint16_t>(info.PageSize), info.BlockSizeK,
                                      info.NandSizeM, static_cast<int32_t>(info.TransRange), info.FlashType,
                                      AreaPartMarker(info), info.OnceMaxTransRange, 0,
                                      static_cast<uint8_t>(info.Secure), static_cast<uint8_t>(info.GoJump),
                                      &bbt.remapCount, bbt.table.get(), slot);
  // A reported success that leaves bytes unsent becomes a size error, logged under `label`; any
  // other failure code passes through unchanged.
  if (result == kResultDone && remaining != 0) {
    PrintDeviceLog(slot, "%s: %lld bytes were not sent\r\n", label, static_cast<long long>(remaining));
    result = kResultSizeError;
  }
  return result;
}

// Only the exact kBoardGoneTag maps to kResultCbwWrite; every other tag, the empty one included,
// gives kFactoryError.
ResultCode ArchiveFailureCode(const std::string& tag) { return tag == kBoardGoneTag ? kResultCbwWrite : kFactoryError; }

KeyWrite::KeyWrite(int slot) {
  // The checks run in order: stop, board removal, slot range and the spent note. The first that
  // fails sets refused_ and returns before keySent or uncut_ are touched.
  if (plat::StopRequested()) {
    refused_ = UnlessStopped(kResultStopped, slot);
    return;
  }
  if (plat::DeviceRemoved()) {
    PrintDeviceLog(slot, "device removed\r\n");
    refused_ = kResultCbwWrite;
    return;
  }
  // The range check comes first, so MarkKeySpent runs only for a valid slot and keySent is never
  // indexed out of range.
  if (slot < 0 || slot >= kSlotCount || !MarkKeySpent(slot)) {
    refused_ = kFactoryFileError;
    return;
  }
  // The flag is set only after the spent note succeeded.
  keySent[slot] = true;
  // The stop mask is engaged last and lasts as long as this object; a refused KeyWrite never holds
  // it.
  uncut_.emplace(plat::Masked::Stop);
}

// exchange(false) returns the old flag and clears it at once. After one send, two calls give true
// and then false.
bool TakeKeySent(int slot) { return slot >= 0 && slot < kSlotCount && keySent[slot].exchange(false); }

}  // namespace station
