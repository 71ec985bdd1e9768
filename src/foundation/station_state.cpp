/*
 * Holds the process-wide pointer to the station state and the locked accessors for per-slot
 * strings. state() returns the installed object, or installs a static fallback on first use.
 * SetState swaps the pointer and points the main and per-slot log boxes at the new state's
 * dialogs, or at nothing for null. ScopedStation builds a fresh state and installs it, and on
 * destruction tears it down before restoring the previous pointer.
 */
#include "foundation/station_state.h"

#include "foundation/dialog_templates.h"
#include "foundation/log_boxes.h"
#include "foundation/slot_claim.h"

namespace station {

namespace {
std::atomic<StationState*> g_state{nullptr};

void PointLogsAt(StationState* s) {
  SetMainLogTarget(s ? &s->optionsDlg : nullptr, kMainLogControlId);
  // Each slot's log edit is in the main dialog at 65535 minus the slot, e.g. slot 3 at 65532,
  // while the main log is in the options dialog.
  for (int i = 0; i < kSlotCount; ++i) SetDeviceLogTarget(i, s ? &s->mainDlg : nullptr, DeviceLogControlId(i));
}
}  // namespace

StationState::StationState() {
  BuildMainDialog(mainDlg);
  BuildOptionsDialog(optionsDlg);
  BuildProgressDialog(progressDlg);
  BuildSplashDialog(splashDlg);
  for (auto& p : HwsettingPending) p = 1;
}

StationState::~StationState() = default;

StationState& state() {
  StationState* s = g_state.load();
  if (!s) {
    static StationState fallback;  // a process that never installed one
    // The exchange installs the fallback only if no other thread installed a state meanwhile; the
    // reload then returns whichever one is installed.
    g_state.compare_exchange_strong(s, &fallback);
    s = g_state.load();
  }
  return *s;
}

void SetState(StationState* s) {
  g_state.store(s);
  PointLogsAt(s);
}

namespace {
template <class F>
auto WithSlot(int slot, F&& f) {
  StationState& s = state();
  // The index is not checked here; every caller checks Valid first.
  std::lock_guard g(s.slots[static_cast<size_t>(slot)].lock);
  return f(s);
}
bool Valid(int slot) { return slot >= 0 && slot < kSlotCount; }
}  // namespace

bool CreateNamedMutexes(StationState& s, std::string* why) {
  const std::pair<plat::NamedMutex*, const char*> names[] = {
      {&s.MutexFactory, kMutexFactoryName}, {&s.MutexGoDdr, kMutexGoDdrName}, {&s.MutexEnum, kMutexEnumName}};
  for (const auto& [mutex, name] : names) {
    std::string reason;
    switch (mutex->Create(name, &reason)) {
      case plat::NamedMutex::Created::Ok:
        continue;
      case plat::NamedMutex::Created::AlreadyExists:
        reason = "another station holds it";
        break;
      case plat::NamedMutex::Created::Failed:
        break;
    }
    // Only the first mutex that fails is reported, e.g. "MY_MUTEX_GODDR: another station holds
    // it"; those created before it remain open until CloseNamedMutexes.
    if (why) *why = std::string(name) + ": " + reason;
    return false;
  }
  return true;
}

void CloseNamedMutexes(StationState& s) {
  s.MutexFactory.Close();
  s.MutexGoDdr.Close();
  s.MutexEnum.Close();
}

std::string RememberedPath(int slot) {
  if (!Valid(slot)) return {};
  StationState& s = state();
  std::lock_guard g(s.rememberedLock);
  return s.rememberedPaths[slot];
}
void SetRememberedPath(int slot, const std::string& path) {
  if (!Valid(slot)) return;
  StationState& s = state();
  std::lock_guard g(s.rememberedLock);
  s.rememberedPaths[slot] = path;
}

std::string SlotDevicePath(int slot) {
  return Valid(slot) ? WithSlot(slot, [&](StationState& s) { return s.slots[slot].DevicePath; }) : std::string();
}
void SetSlotDevicePath(int slot, const std::string& path) {
  if (!Valid(slot)) return;
  // Only a non-empty path counts as a new binding, so clearing a slot leaves running jobs' claims
  // valid. The number goes up before the path is stored, after any allowed change in progress has
  // finished.
  if (!path.empty()) NewSlotBinding(slot);
  WithSlot(slot, [&](StationState& s) { s.slots[slot].DevicePath = path; });
}
std::string SlotMacText(int slot) {
  return Valid(slot) ? WithSlot(slot, [&](StationState& s) { return s.MacTable[slot]; }) : std::string();
}
void SetSlotMacText(int slot, const std::string& text) {
  if (Valid(slot)) WithSlot(slot, [&](StationState& s) { s.MacTable[slot] = text; });
}
std::string SlotSnText(int slot) {
  return Valid(slot) ? WithSlot(slot, [&](StationState& s) { return s.SnTable[slot]; }) : std::string();
}
void SetSlotSnText(int slot, const std::string& text) {
  if (Valid(slot)) WithSlot(slot, [&](StationState& s) { s.SnTable[slot] = text; });
}
std::string SlotStorageText(int slot) {
  return Valid(slot) ? WithSlot(slot, [&](StationState& s) { return s.StorageTable[slot]; }) : std::string();
}
void SetSlotStorageText(int slot, const std::string& text) {
  if (Valid(slot)) WithSlot(slot, [&](StationState& s) { s.StorageTable[slot] = text; });
}

// previous_ is read before SetState, so the destructor restores whatever was installed before,
// which may be null.
ScopedStation::ScopedStation() : state_(std::make_unique<StationState>()), previous_(g_state.load()) {
  SetState(state_.get());
}

// The state's worker threads are joined first, while they still find their own state.
ScopedStation::~ScopedStation() {
  state_.reset();
  // Restoring also points the log boxes back at the previous state's dialogs.
  SetState(previous_);
}

}  // namespace station
