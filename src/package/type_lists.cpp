/*
 * Maps the main dialog's flash-type and DDR-type lists to their numbers, adapts the controls of
 * both dialogs to the chosen flash type, and switches the main controls on and off. A type's
 * number comes from comparing the list's edit text, or its selected entry, with the name tables of
 * type_lists.h. The enabling helpers all run under mainControlsLock and weigh two shared facts:
 * ImageLoading, with its count of shown loads, and each slot's Busy flag. FillTypeCombos runs
 * once; it restores the flash type from options field 1025, which ApplyFlashTypeToControls then
 * writes back.
 */
#include "package/type_lists.h"

#include "foundation/dialog_templates.h"
#include "foundation/log_boxes.h"
#include "foundation/station_state.h"
#include "package/nand_support_list.h"
#include "platform/ui.h"

namespace station {

namespace {

constexpr int kEraseBoxFirst = 1196;  // the twelve per-slot "erase" boxes, always hidden
constexpr int kEraseBoxLast = 1207;

// Linear search for an exact match; -1 when no name matches. For example, "EMMC" gives 2 and
// "emmc" gives -1.
template <size_t N>
int IndexOf(const std::array<const char*, N>& names, const std::string& text) {
  for (size_t i = 0; i < N; ++i)
    if (text == names[i]) return static_cast<int>(i);
  return -1;
}

// The list's edit text, or the text of its selected entry (empty when nothing is selected).
std::string ListText(const ui::Dialog& d, int id, int fromText) {
  // The edit text can hold typed text that no list entry has.
  if (fromText) return d.Text(id);
  const int sel = d.Selected(id);
  const std::vector<std::string> items = d.Items(id);
  // This check also covers the -1 that the dialog gives when nothing is selected.
  if (sel < 0 || sel >= static_cast<int>(items.size())) return {};
  return items[sel];
}

// Selecting nothing in a list also empties the text it shows.
void SelectNothing(ui::Dialog& d, int id) {
  d.SetSelected(id, -1);
  d.SetText(id, "");
}

// Unchecks each box as well as hiding it, so no hidden box stays checked.
void HideEraseBoxes(ui::Dialog& main) {
  for (int id = kEraseBoxFirst; id <= kEraseBoxLast; ++id) {
    main.SetVisible(id, false);
    main.SetChecked(id, false);
  }
}

// What NOR and the eMMC types share: no NAND model, no DDR folder, default transfer sizes and
// no NAND geometry.
void ApplyNonNandCommon(StationState& s) {
  ui::Dialog& main = s.mainDlg;
  ui::Dialog& opt = s.optionsDlg;
  // The folder name is cleared, so a later hardware-setting load finds no DDR type until
  // GetDdrFolderName sets it again.
  s.DdrFolderName.clear();
  main.SetVisible(1154, false);
  main.SetText(kDdrTypeList, "");
  main.SetVisible(kNandModelList, false);
  main.SetEnabled(kNandModelList, false);
  SelectNothing(main, kNandModelList);
  main.SetEnabled(1067, true);
  opt.SetText(1024, "256");
  opt.SetText(1032, "2");
  for (int id : {1029, 1030, 1020, 1021, 1022}) opt.SetText(id, "");
  HideEraseBoxes(main);
}

}  // namespace

int GetFlashTypeIndex(int fromText) {
  return IndexOf(kFlashTypeNames, ListText(state().mainDlg, kFlashTypeList, fromText));
}

int GetDdrTypeIndex(int fromText) {
  return IndexOf(kDdrTypeNames, ListText(state().mainDlg, kDdrTypeList, fromText));
}

std::string GetDdr4GbTypeName() {
  const int ddr = GetDdrTypeIndex(1);
  // The DDR type is always read from the edit text. Indexes 0 to 3 are the DDR4 names and 4 to 7
  // the DDR3 names. For example, "4DDR3_2GB" is index 7, which gives "2DDR3_4Gb_1600_B".
  if (ddr >= 0 && ddr <= 3) return "2DDR4_4Gb_1600_B";
  if (ddr >= 4 && ddr <= 7) return "2DDR3_4Gb_1600_B";
  return {};
}

void GetDdrFolderName(int fromText) {
  const int ddr = GetDdrTypeIndex(fromText);
  StationState& s = state();
  // When the index is -1 the folder name becomes empty, so the log line shows an empty name.
  s.DdrFolderName = ddr >= 0 ? kDdrTypeNames[ddr] : "";
  PrintLog("DDRFolderDirectoryName:%s\r\n", s.DdrFolderName.c_str());
}

bool FillTypeCombos() {
  StationState& s = state();
  ui::Dialog& main = s.mainDlg;
  // Whatever model text the edit holds before any list is filled is kept. With no text, the model
  // list stays disabled.
  const std::string model = main.Text(kNandModelList);  // set from the settings, if at all
  if (!model.empty()) {
    main.SetText(kNandModelList, model);
    main.SetEnabled(kNandModelList, true);
  } else {
    main.SetEnabled(kNandModelList, false);
  }
  main.SetEnabled(1067, true);

  // When this fails, false is returned before any flash or DDR type is added.
  if (!LoadNandSupportList()) return false;

  for (int i = 0; i < kListedFlashTypes; ++i) main.AddItem(kFlashTypeList, kFlashTypeNames[i]);
  const std::string saved = s.optionsDlg.Text(1025);
  // Only "0", "1" and "2" choose a listed type. Any other saved text leaves the flash list's text
  // as it was, and the call below then adapts the controls to that text.
  if (saved == "0")
    main.SetText(kFlashTypeList, kFlashTypeNames[kFlashNand]);
  else if (saved == "1")
    main.SetText(kFlashTypeList, kFlashTypeNames[kFlashNor]);
  else if (saved == "2")
    main.SetText(kFlashTypeList, kFlashTypeNames[kFlashEmmc]);
  ApplyFlashTypeToControls(1);

  for (const char* name : kDdrTypeNames) main.AddItem(kDdrTypeList, name);
  main.SetEnabled(kDdrTypeList, true);
  // Nothing is selected in the DDR list after start-up, so no DDR type counts as chosen until the
  // user picks one.
  SelectNothing(main, kDdrTypeList);
  return true;
}

void ApplyFlashTypeToControls(int fromText) {
  StationState& s = state();
  ui::Dialog& main = s.mainDlg;
  ui::Dialog& opt = s.optionsDlg;
  // Indexes 3 to 5 can only come from typed text. They reach the default branch, so only the image
  // path is cleared.
  switch (GetFlashTypeIndex(fromText)) {
    case kFlashNand:
      opt.SetText(1025, "0");
      main.SetVisible(1154, true);
      main.SetVisible(kNandModelList, true);
      main.SetEnabled(kNandModelList, true);
      // Field 1067 stays off while no model text is set. It is enabled again once a model is
      // chosen, through paths outside this function.
      if (main.Text(kNandModelList).empty()) main.SetEnabled(1067, false);  // until a model is chosen
      opt.SetText(1149, "");
      s.DdrFolderName.clear();
      HideEraseBoxes(main);
      break;
    case kFlashNor:
      opt.SetText(1025, "1");
      opt.SetText(1149, "");
      ApplyNonNandCommon(s);
      break;
    case kFlashEmmc:
      // The DDR list is shown here, but its text is emptied in ApplyNonNandCommon below, so a DDR
      // type must be chosen again.
      main.SetVisible(1153, true);
      main.SetVisible(kDdrTypeList, true);
      opt.SetText(1149, "");
      main.SetEnabled(kDdrTypeList, true);
      opt.SetText(1025, "2");
      ApplyNonNandCommon(s);
      break;
    default:
      break;
  }
  // This runs after every branch, default included.
  main.SetText(kImagePathEdit, "");
}

bool CheckInstallImgPrepared() {
  if (state().mainDlg.Text(kImagePathEdit).empty()) {
    ui::MessageBox("please check install.img already prepared!", "LOST", ui::MB_OK | ui::MB_ICONWARNING);
    return false;
  }
  return true;
}

namespace {

// Call with the main controls' lock held.
void SetMainControls(bool enable) {
  ui::Dialog& main = state().mainDlg;
  for (int id : {1068, 1067, kFlashTypeList, 1145}) main.SetEnabled(id, enable);
  const int type = GetFlashTypeIndex(1);
  // This covers indexes 2 to 5. For NOR, neither the DDR list nor the NAND model list is touched.
  if (type >= kFlashEmmc) main.SetEnabled(kDdrTypeList, enable);
  if (type == kFlashNand) {
    main.SetEnabled(kNandModelList, enable);
    main.SetEnabled(kDdrTypeList, enable);
  }
}

bool AnySlotBusy() {
  for (const DeviceSlot& d : state().slots)
    if (d.Busy.load()) return true;
  return false;
}

// Call with the main controls' lock held.
void SetMainControlsByBusySlots() {
  StationState& s = state();
  // A load in progress takes precedence over idle slots: all main controls stay off.
  if (s.ImageLoading.load()) {
    SetMainControls(false);
  } else if (!AnySlotBusy()) {
    SetMainControls(true);
  } else {
    // Only these four go off while a slot is busy. Control 1145 and the DDR list keep their state.
    for (int id : {1068, 1067, kFlashTypeList, kNandModelList}) s.mainDlg.SetEnabled(id, false);
  }
}

}  // namespace

void EnableMainControls(bool enable) {
  StationState& s = state();
  std::lock_guard g(s.mainControlsLock);
  // Disabling always goes through. Enabling is dropped while a load is shown.
  if (enable && s.ImageLoading.load()) return;
  SetMainControls(enable);
}

void EnableMainControlsByBusySlots() {
  std::lock_guard g(state().mainControlsLock);
  SetMainControlsByBusySlots();
}

void EnableKeyOpenButton(bool enable) {
  StationState& s = state();
  std::lock_guard g(s.mainControlsLock);
  // Turning the button on is decided from the same flags as SetMainControlsByBusySlots and under
  // the same lock.
  s.mainDlg.SetEnabled(1068, enable && !s.ImageLoading.load() && !AnySlotBusy());
}

void ShowImageLoading() {
  StationState& s = state();
  std::lock_guard g(s.mainControlsLock);
  // Each call is counted, so overlapping loads need one EndImageLoading each.
  ++s.loadsShown;
  s.ImageLoading = 1;
  SetMainControls(false);
}

void EndImageLoading() {
  StationState& s = state();
  std::lock_guard g(s.mainControlsLock);
  // Example: after two shows the count is 2; the first end makes it 1 and returns, and the second
  // makes it 0 and clears the flag. With a count of 0 the check is false, so the flag is still
  // cleared.
  if (s.loadsShown > 0 && --s.loadsShown > 0) return;
  s.ImageLoading = 0;
  SetMainControlsByBusySlots();
}

void ToggleSimpleLayout() {
  StationState& s = state();
  ui::Dialog& opt = s.optionsDlg;
  // When 1070 is checked, only 1070 and 1069 are shown. The main-dialog controls hidden in the
  // other branch are not shown again here.
  if (opt.Checked(1070)) {
    opt.SetVisible(1070, true);
    opt.SetVisible(1069, true);
    return;
  }
  opt.SetVisible(1070, false);
  opt.SetVisible(1069, false);
  for (int id : {1068, 1066, 1110, 1111, 1113, 1112, 1160, 1161}) s.mainDlg.SetVisible(id, false);
}

void ArrangeOptionsDialog(bool show) {
  StationState& s = state();
  ui::Dialog& opt = s.optionsDlg;
  // Only the size changes; the window keeps the position read from WindowRect.
  ui::Rect w = opt.WindowRect();
  w.w = 960;
  w.h = 580;
  opt.SetWindowRect(w);

  opt.SetVisible(1184, show);
  opt.SetRect(1184, {5, 5, 465, 250});
  opt.SetRect(kFunctionGroupId, {470, 5, 220, 530});

  struct Place {
    int id;
    ui::Rect r;
  };
  static const Place kPlaces[] = {
      {1209, {485, 25, 150, 30}},  {1194, {485, 55, 150, 30}},  {1159, {485, 155, 195, 30}},
      {1151, {485, 185, 195, 30}}, {1156, {485, 215, 195, 30}}, {kMainLogControlId, {695, 5, 240, 455}},
      {1183, {695, 480, 90, 55}},  {1182, {835, 480, 90, 55}},
  };
  for (const Place& p : kPlaces) opt.SetRect(p.id, p.r);

  s.mainDlg.SetVisible(1141, !show);

  static const int kSwitches[] = {1004, 1033, 1002, 1000, 1003, 998,  1018, 1134, 1140, 1142, 1136, 1137,
                                  1049, 1132, 1133, 1150, 1149, 1148, 1034, 1026, 999,  1147, 1131, 1116};
  for (int id : kSwitches) opt.SetVisible(id, show);

  // This loop runs after the switches are set, so any switch inside 1020..1150 (1033 or 1147, for
  // example) ends hidden whatever `show` is. Only switches outside that range, such as 1004 or
  // 998, follow `show`.
  for (int id : opt.Ids())
    if ((id >= 1118 && id <= 1150) || (id >= 1020 && id <= 1139)) opt.SetVisible(id, false);

  // Unlike HideEraseBoxes, this only hides the boxes and leaves their checked state as it is.
  for (int id = kEraseBoxFirst; id <= kEraseBoxLast; ++id) s.mainDlg.SetVisible(id, false);
}

void EnableFlashInfoFields(int type) {
  // Columns in this order; 'o' enables, 'x' disables, '-' leaves the edit as it is.
  static const int kFields[10] = {1020, 1021, 1022, 1023, 1025, 1024, 1029, 1030, 1031, 1032};
  const char* row = nullptr;
  switch (type) {
    case -1:
    case 4:
    case 5: row = "xxxxxxxxxx"; break;
    case 1: row = "oooooooo-o"; break;
    case 2: row = "oooxoooooo"; break;
    case 3: row = "oooooooooo"; break;
    case 6: row = "oxxxxoxxxo"; break;
    default: return;  // 0 and every other type change nothing
  }
  ui::Dialog& opt = state().optionsDlg;
  for (int i = 0; i < 10; ++i)
    if (row[i] != '-') opt.SetEnabled(kFields[i], row[i] == 'o');
}

}  // namespace station
