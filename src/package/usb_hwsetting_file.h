#pragma once
// The USB hardware-setting program: the file that sets up a board's DDR for the chosen DDR
// type, "Tempfile/tamor_usb_hwsetting_<DDR folder name>.bin" in the station folder. Each slot
// loads its own copy into its DeviceSlot, so no slot can free a buffer another one sends.

namespace station {

// Result code a slot gets when the file is missing or cannot be read.
constexpr int kHwsettingFileError = 4;

// Loads the file for slot `slot` into the slot's hardware-setting buffer and sets the slot's
// hardware-setting size to its length. Returns 100 when it is loaded; 0 when no DDR type is
// chosen (the slot's result stays as it is); 4 when the file is missing or unreadable, and
// the slot's result becomes 4 too, unless the calling job's slot has been bound again since
// (slot_claim.h).
int LoadUsbHwsettingBuffer(int slot);

// The same, true when the file is loaded.
bool PrepareUsbHwsettingBuffer(int slot);

// The same for a package load, which checks the file into slot 0's buffer; slot 0's result is
// left to its job while the slot is busy (a job prepared for it waits for the package).
bool PrepareLoadHwsettingBuffer();

// Frees the slot's hardware-setting buffer and zeroes its size.
void ReleaseUsbHwsettingBuffer(int slot);

}  // namespace station
