/*
 * Routes printf-style log text into dialog edit controls: one main target and twelve device
 * targets, each an atomic dialog pointer plus control id set by the Set*Target calls. PrintLog and
 * PrintDeviceLog format into a fixed buffer and append it to the control. Device writes and
 * SetDeviceLogText first ask a SlotChange for the slot and drop the text when it is refused. The
 * readers give an empty string when no dialog is set.
 */
#include "foundation/log_boxes.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "foundation/slot_claim.h"
#include "platform/thread_failure.h"
#include "platform/ui.h"

namespace station {

namespace {
struct Target {
  std::atomic<ui::Dialog*> dialog{nullptr};
  std::atomic<int> id{0};
};
Target g_main;
std::array<Target, 12> g_device;

Target* DeviceTarget(int icon) {
  // Icons outside 0..11 give null, which Append and the readers treat as a log without a target.
  if (icon < 0 || icon >= static_cast<int>(g_device.size())) return nullptr;
  return &g_device[icon];
}

void Append(Target* t, const char* format, va_list args) {
  if (!t) return;
  ui::Dialog* d = t->dialog.load();
  if (!d) return;
  char buffer[kLogBufferSize] = {};
  vsnprintf(buffer, sizeof buffer, format, args);  // cuts a longer text at 1023 characters
  d->AppendText(t->id.load(), buffer);
}

void LogThreadFailure(const char* thread, const char* reason) {
  PrintLog("create %s thread failed! (%s)\r\n", thread, reason);
}
}  // namespace

void SetMainLogTarget(ui::Dialog* dialog, int controlId) {
  // The id is stored before the dialog, so a writer that loads the new dialog pointer also sees
  // the id that belongs to it.
  g_main.id = controlId;
  g_main.dialog = dialog;
  // The thread-failure report is hooked up only while a main dialog exists, and is unhooked with a
  // null dialog.
  plat::SetThreadFailureReport(dialog ? &LogThreadFailure : nullptr);
}

void SetDeviceLogTarget(int icon, ui::Dialog* dialog, int controlId) {
  if (Target* t = DeviceTarget(icon)) {
    t->id = controlId;
    t->dialog = dialog;
  }
}

void PrintLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Append(&g_main, format, args);
  va_end(args);
}

void PrintDeviceLog(int icon, const char* format, ...) {
  // The slot claim is checked before any formatting, so a refused job costs no vsnprintf.
  SlotChange change(icon);
  if (!change.allowed()) return;
  va_list args;
  va_start(args, format);
  Append(DeviceTarget(icon), format, args);
  va_end(args);
}

std::string MainLogText() {
  ui::Dialog* d = g_main.dialog.load();
  return d ? d->Text(g_main.id.load()) : std::string{};
}

std::string DeviceLogText(int icon) {
  Target* t = DeviceTarget(icon);
  ui::Dialog* d = t ? t->dialog.load() : nullptr;
  return d ? d->Text(t->id.load()) : std::string{};
}

void SetDeviceLogText(int icon, const std::string& text) {
  SlotChange change(icon);
  if (!change.allowed()) return;
  Target* t = DeviceTarget(icon);
  ui::Dialog* d = t ? t->dialog.load() : nullptr;
  if (d) d->SetText(t->id.load(), text);
}

}  // namespace station
