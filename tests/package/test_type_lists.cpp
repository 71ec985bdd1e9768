/*
 * Checks the station's flash and DDR type lists: how typed or selected names turn into indices,
 * how FillTypeCombos fills the lists from a support-list spreadsheet, and how the chosen flash
 * type reshapes the main and options dialogs. It also checks how the main controls are switched
 * off and given back around image loads and busy slots. Each test builds a fresh
 * testenv::StationFixture and sets its directory as the app dir for the test's lifetime, so files
 * such as the support list are looked up under it. Controls are reached through numeric ids or
 * named constants, and the tests set and read their text, items, selection, visibility and enabled
 * state directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/dialog_templates.h"
#include "foundation/log_boxes.h"
#include "foundation/slot_display.h"
#include "foundation/station_state.h"
#include "foundation/work_paths.h"
#include "package/type_lists.h"
#include "support/test_env.h"

namespace {

using namespace station;
namespace fs = std::filesystem;

class TypeLists : public ::testing::Test {
 protected:
  // Points the app dir at this fixture's directory; the destructor clears it again so no later
  // test sees a directory that belonged to this one.
  TypeLists() { SetAppDir(fx.dir.str()); }
  ~TypeLists() override { SetAppDir(""); }

  // Copies the fixture spreadsheet to Tempfile/nand_flash_support_list.xlsx under the app dir. A
  // test must call this before it expects FillTypeCombos to succeed, because in a fresh directory
  // the fill fails (see FillFailsWithoutTheSupportList).
  void InstallSupportList() {
    const fs::path to = fx.dir / "Tempfile" / "nand_flash_support_list.xlsx";
    fs::create_directories(to.parent_path());
    fs::copy_file(fs::path(STATION_SOURCE_DIR) / "tests/fixtures/nand-support-list/nand_flash_support_list.xlsx", to);
  }
  // Only the typed text is set, so callers pass 1 to ApplyFlashTypeToControls, which is the
  // argument that reads typed text rather than the selection.
  void ChooseFlashType(const std::string& text) { main().SetText(kFlashTypeList, text); }

  ui::Dialog& main() { return fx.station->mainDlg; }
  ui::Dialog& opt() { return fx.station->optionsDlg; }
  testenv::StationFixture fx;
};

// ---- names and numbers ----

struct NameCase {
  // Expected index when text is put into the flash list and into the DDR list; -1 means no match.
  const char* text;
  int flash, ddr;
};

class TypeNames : public TypeLists, public ::testing::WithParamInterface<NameCase> {};

// With argument 1 the text is matched exactly and case-sensitively: "nand" and "NAND " give -1.
// Names that the filled list does not offer still have indices, for example "EMMC_16G" gives 4.
TEST_P(TypeNames, MatchExactly) {
  main().SetText(kFlashTypeList, GetParam().text);
  main().SetText(kDdrTypeList, GetParam().text);
  EXPECT_EQ(GetFlashTypeIndex(1), GetParam().flash);
  EXPECT_EQ(GetDdrTypeIndex(1), GetParam().ddr);
}

INSTANTIATE_TEST_SUITE_P(Texts, TypeNames,
                         ::testing::Values(NameCase{"NAND", 0, -1}, NameCase{"EMMC", 2, -1},
                                           NameCase{"EMMC_16G", 4, -1}, NameCase{"EMMC_32G", 5, -1},
                                           NameCase{"nand", -1, -1}, NameCase{"NAND ", -1, -1},
                                           NameCase{"", -1, -1}, NameCase{"2DDR4_1GB", -1, 0},
                                           NameCase{"4DDR3_2GB", -1, 7}, NameCase{"4ddr3_2gb", -1, -1}));

// Argument 0 reads the selected entry and argument 1 reads the edit text. With entry 1 selected
// and "EMMC_8G" typed, the calls give 1 and 3.
TEST_F(TypeLists, SelectionAndTypedTextAreReadApart) {
  for (const char* n : {"NAND", "NOR", "EMMC"}) main().AddItem(kFlashTypeList, n);
  EXPECT_EQ(GetFlashTypeIndex(0), -1) << "nothing selected";
  main().SetSelected(kFlashTypeList, 1);
  main().SetText(kFlashTypeList, "EMMC_8G");  // typed over the selection
  EXPECT_EQ(GetFlashTypeIndex(0), 1);
  EXPECT_EQ(GetFlashTypeIndex(1), 3);
}

// The chip name depends only on the DDR generation: both DDR4 types give 2DDR4_4Gb_1600_B,
// whatever their count or size, and an unknown "DDR5" gives an empty name.
TEST_F(TypeLists, DdrChipAndFolderNamesFollowTheDdrType) {
  struct Case {
    const char* ddr;
    const char* chip;
    const char* folder;
  };
  for (const Case& c : {Case{"2DDR4_1GB", "2DDR4_4Gb_1600_B", "2DDR4_1GB"}, Case{"4DDR4_2GB", "2DDR4_4Gb_1600_B", "4DDR4_2GB"},
                        Case{"2DDR3_1GB", "2DDR3_4Gb_1600_B", "2DDR3_1GB"}, Case{"4DDR3_2GB", "2DDR3_4Gb_1600_B", "4DDR3_2GB"},
                        Case{"DDR5", "", ""}}) {
    main().SetText(kDdrTypeList, c.ddr);
    // Seeded with a stale value so the check shows that GetDdrFolderName overwrites it, with an
    // empty name in the DDR5 case too.
    fx.station->DdrFolderName = "previous";
    EXPECT_EQ(GetDdr4GbTypeName(), c.chip) << c.ddr;
    GetDdrFolderName(1);
    EXPECT_EQ(fx.station->DdrFolderName, c.folder) << c.ddr;
    // GetDdrFolderName also logs one line, "DDRFolderDirectoryName:" plus the folder and CRLF. The
    // log is cleared after each case so the next check sees only its own line.
    EXPECT_EQ(MainLogText(), std::string("DDRFolderDirectoryName:") + c.folder + "\r\n");
    opt().SetText(kMainLogControlId, "");
  }
}

// ---- filling the lists ----

TEST_F(TypeLists, FillFailsWithoutTheSupportList) {
  EXPECT_FALSE(FillTypeCombos());
  EXPECT_TRUE(main().Items(kFlashTypeList).empty());
  EXPECT_TRUE(main().Items(kDdrTypeList).empty());
  EXPECT_FALSE(main().Enabled(kNandModelList)) << "no saved model";
  // Control 1067 stays enabled even when the fill fails, while the model list stays off because no
  // model is saved.
  EXPECT_TRUE(main().Enabled(1067));
}

TEST_F(TypeLists, FillOffersThreeFlashTypesEightDdrTypesAndTheModels) {
  InstallSupportList();
  main().SetEnabled(kDdrTypeList, false);
  // The fill re-enables the DDR list even though it was disabled just before, and it selects no
  // DDR entry.
  ASSERT_TRUE(FillTypeCombos());
  EXPECT_EQ(main().Items(kFlashTypeList), (std::vector<std::string>{"NAND", "NOR", "EMMC"}));
  EXPECT_EQ(main().Items(kDdrTypeList), (std::vector<std::string>{"2DDR4_1GB", "2DDR4_2GB", "4DDR4_1GB", "4DDR4_2GB",
                                                                  "2DDR3_1GB", "2DDR3_2GB", "4DDR3_1GB", "4DDR3_2GB"}));
  EXPECT_TRUE(main().Enabled(kDdrTypeList));
  EXPECT_EQ(main().Selected(kDdrTypeList), -1);
  const std::vector<std::string> models = main().Items(kNandModelList);
  ASSERT_FALSE(models.empty());
  // The model list comes from the spreadsheet, whose first model is MX30LF1G18AC.
  EXPECT_EQ(models[0], "MX30LF1G18AC");
}

// Options control 1025 holds the saved flash type as an index: "0" to "2" show NAND, NOR or EMMC,
// while "3" or an empty value show nothing and the fill still succeeds.
TEST_F(TypeLists, FillTakesTheSavedFlashType) {
  InstallSupportList();
  struct Case {
    const char* saved;
    const char* shown;
  };
  for (const Case& c : {Case{"0", "NAND"}, Case{"1", "NOR"}, Case{"2", "EMMC"}, Case{"3", ""}, Case{"", ""}}) {
    // FillTypeCombos works on the state made here, so the result is read through again->mainDlg
    // rather than through fx.
    ScopedStation again;  // each start-up has a state of its own
    again->optionsDlg.SetText(1025, c.saved);
    ASSERT_TRUE(FillTypeCombos()) << c.saved;
    EXPECT_EQ(again->mainDlg.Text(kFlashTypeList), c.shown) << c.saved;
  }
}

// With NAND saved as "0" and a model already in the list's text, the fill keeps that model and
// enables both the model list and 1067.
TEST_F(TypeLists, FillKeepsASavedNandModel) {
  InstallSupportList();
  opt().SetText(1025, "0");
  main().SetText(kNandModelList, "W29N01HVSINA");
  main().SetEnabled(kNandModelList, false);
  ASSERT_TRUE(FillTypeCombos());
  EXPECT_EQ(main().Text(kNandModelList), "W29N01HVSINA");
  EXPECT_TRUE(main().Enabled(kNandModelList));
  EXPECT_TRUE(main().Enabled(1067)) << "a model is chosen, so an image may be opened";
}

TEST_F(TypeLists, FillLeavesNoDdrTypeChosen) {
  // The settings put the saved DDR type into the list before it is filled; start-up empties
  // the DDR folder name, so the list must not go on showing a type as chosen.
  InstallSupportList();
  opt().SetText(1025, "0");
  main().SetText(kDdrTypeList, "2DDR4_2GB");
  fx.station->DdrFolderName = "2DDR4_2GB";
  ASSERT_TRUE(FillTypeCombos());
  EXPECT_EQ(fx.station->DdrFolderName, "");
  EXPECT_EQ(main().Text(kDdrTypeList), "");
  // Once the text is emptied, a lookup by typed text finds no DDR type.
  EXPECT_EQ(GetDdrTypeIndex(1), -1);
}

// ---- adapting to the flash type ----

TEST_F(TypeLists, NorTakesDefaultSizesAndDropsTheNandControls) {
  // Every NAND- or DDR-related value is set first so that the checks below can see NOR clear each
  // one.
  main().SetText(kImagePathEdit, "/images/install.img");
  main().SetText(kNandModelList, "W29N01HVSINA");
  main().SetText(kDdrTypeList, "2DDR4_1GB");
  for (int id : {1029, 1030, 1020, 1021, 1022, 1149}) opt().SetText(id, "80");
  main().SetVisible(1196, true);
  main().SetChecked(1196, true);
  main().SetEnabled(1067, false);
  fx.station->DdrFolderName = "2DDR4_1GB";

  ChooseFlashType("NOR");
  // For NOR the type index 1 goes to 1025, with defaults 256 for 1024 and 2 for 1032. The geometry
  // fields are emptied, the model list, 1154 and 1196 are hidden, and the DDR text and folder name
  // are cleared.
  ApplyFlashTypeToControls(1);

  EXPECT_EQ(main().Text(kImagePathEdit), "");
  EXPECT_EQ(opt().Text(1025), "1");
  EXPECT_EQ(opt().Text(1024), "256");
  EXPECT_EQ(opt().Text(1032), "2");
  for (int id : {1029, 1030, 1020, 1021, 1022, 1149}) EXPECT_EQ(opt().Text(id), "") << id;
  EXPECT_FALSE(main().Visible(kNandModelList));
  EXPECT_FALSE(main().Enabled(kNandModelList));
  EXPECT_EQ(main().Text(kNandModelList), "");
  EXPECT_FALSE(main().Visible(1154));
  EXPECT_EQ(main().Text(kDdrTypeList), "");
  EXPECT_TRUE(main().Enabled(1067));
  EXPECT_EQ(fx.station->DdrFolderName, "");
  EXPECT_FALSE(main().Visible(1196));
  EXPECT_FALSE(main().Checked(1196));
}

TEST_F(TypeLists, EmmcShowsTheDdrList) {
  main().SetVisible(1153, false);
  main().SetVisible(kDdrTypeList, false);
  main().SetEnabled(kDdrTypeList, false);
  ChooseFlashType("EMMC");
  // EMMC writes 2 to 1025 and 256 to 1024, shows 1153 and the DDR list, and keeps the model list
  // hidden.
  ApplyFlashTypeToControls(1);
  EXPECT_TRUE(main().Visible(1153));
  EXPECT_TRUE(main().Visible(kDdrTypeList));
  EXPECT_TRUE(main().Enabled(kDdrTypeList));
  EXPECT_EQ(opt().Text(1025), "2");
  EXPECT_EQ(opt().Text(1024), "256");
  EXPECT_FALSE(main().Visible(kNandModelList));
}

TEST_F(TypeLists, NandKeepsTheModelGeometryAndWaitsForAModel) {
  for (int id : {1029, 1030, 1020, 1021, 1022}) opt().SetText(id, "80");
  opt().SetText(1024, "512");
  ChooseFlashType("NAND");
  // NAND writes only "0" to 1025: the geometry fields and 1024 keep their values, and 1067 stays
  // off while no model has been chosen.
  ApplyFlashTypeToControls(1);
  EXPECT_EQ(opt().Text(1025), "0");
  for (int id : {1029, 1030, 1020, 1021, 1022}) EXPECT_EQ(opt().Text(id), "80") << id;
  EXPECT_EQ(opt().Text(1024), "512");
  EXPECT_TRUE(main().Visible(kNandModelList));
  EXPECT_TRUE(main().Enabled(kNandModelList));
  EXPECT_FALSE(main().Enabled(1067)) << "no model chosen yet";

  // A model chosen before NOR is not one chosen for NAND afterwards.
  main().SetText(kNandModelList, "W29N01HVSINA");
  // Switching to NOR empties the model text, so the return to NAND finds no model and turns 1067
  // off again.
  main().SetEnabled(1067, true);
  ChooseFlashType("NOR");
  ApplyFlashTypeToControls(1);
  ChooseFlashType("NAND");
  ApplyFlashTypeToControls(1);
  EXPECT_FALSE(main().Enabled(1067));
}

TEST_F(TypeLists, UnlistedTypeOnlyEmptiesTheImagePath) {
  opt().SetText(1025, "2");
  opt().SetText(1024, "512");
  main().SetText(kImagePathEdit, "/images/install.img");
  ChooseFlashType("EMMC_16G");
  // "EMMC_16G" has index 4 but is none of the three types handled, so only the image path is
  // emptied and 1025 and 1024 keep their values.
  ApplyFlashTypeToControls(1);
  EXPECT_EQ(main().Text(kImagePathEdit), "");
  EXPECT_EQ(opt().Text(1025), "2");
  EXPECT_EQ(opt().Text(1024), "512");
}

TEST_F(TypeLists, SelectionChangeReadsTheSelectedEntry) {
  for (const char* n : {"NAND", "NOR", "EMMC"}) main().AddItem(kFlashTypeList, n);
  main().SetSelected(kFlashTypeList, 1);
  main().SetText(kFlashTypeList, "NAND");  // the edit text does not count here
  // Argument 0 takes the selected entry NOR and writes "1" to 1025, even though "NAND" is typed.
  ApplyFlashTypeToControls(0);
  EXPECT_EQ(opt().Text(1025), "1");
}

// ---- helpers ----

TEST_F(TypeLists, ImagePathMustBeSetBeforeLoading) {
  // An empty image path gives false and exactly one prompt. The 0xF0 mask keeps only the icon bits
  // of the flags, which must be the warning icon.
  EXPECT_FALSE(CheckInstallImgPrepared());
  ASSERT_EQ(fx.host->Prompts().size(), 1u);
  EXPECT_EQ(fx.host->Prompts()[0].text, "please check install.img already prepared!");
  EXPECT_EQ(fx.host->Prompts()[0].caption, "LOST");
  EXPECT_EQ(fx.host->Prompts()[0].flags & 0xF0, ui::MB_ICONWARNING);

  main().SetText(kImagePathEdit, "/images/install.img");
  // Once a path is set the check passes and no second prompt is raised.
  EXPECT_TRUE(CheckInstallImgPrepared());
  EXPECT_EQ(fx.host->Prompts().size(), 1u);
}

TEST_F(TypeLists, EnableMainControlsCoversTheListsOfTheChosenType) {
  struct Case {
    const char* type;
    std::set<int> disabled;
  };
  // These four controls are switched for every type. NAND adds 1048 and 1152, while EMMC and
  // EMMC_32G add only 1152.
  const std::set<int> base = {1068, 1067, 1064, 1145};
  auto with = [&](std::set<int> extra) {
    extra.insert(base.begin(), base.end());
    return extra;
  };
  const std::vector<int> all = {1068, 1067, 1064, 1145, 1152, 1048};
  for (const Case& c : {Case{"NAND", with({1048, 1152})}, Case{"NOR", base}, Case{"EMMC", with({1152})},
                        Case{"EMMC_32G", with({1152})}, Case{"", base}}) {
    // All six are enabled first, so a control missing from the case's set must still be enabled
    // after EnableMainControls(false).
    for (int id : all) main().SetEnabled(id, true);
    ChooseFlashType(c.type);
    EnableMainControls(false);
    for (int id : all) EXPECT_EQ(!main().Enabled(id), c.disabled.count(id) == 1) << c.type << " " << id;
    EnableMainControls(true);
    for (int id : c.disabled) EXPECT_TRUE(main().Enabled(id)) << c.type << " " << id;
  }
}

// The six main controls of a NAND station.
const std::vector<int> kNandMainControls = {1068, 1067, 1064, 1145, 1152, 1048};

// From the moment a load is asked for until it is over, no road gives the main controls back:
// not the end of a job's pass, not the end of a job without a package, not a failed slot's
// square. The load's own end then follows the busy slots.
TEST_F(TypeLists, ALoadKeepsTheMainControlsOffUntilItIsOver) {
  StationState& s = *fx.station;
  ChooseFlashType("NAND");
  EnableMainControls(true);
  ShowImageLoading();
  // ImageLoading is a count of loads asked for. Each ShowImageLoading raises it, each
  // EndImageLoading lowers it, and while it is above zero none of the roads below turns the
  // controls on.
  EXPECT_EQ(s.ImageLoading.load(), 1);
  const std::pair<const char*, std::function<void()>> roads[] = {
      {"the end of a pass", [] { EnableMainControlsByBusySlots(); }},
      {"a job without a package", [] { EnableMainControls(true); }},
      {"a failed slot", [] { SetSlotState(3, kSlotFailed, 11); }},
  };
  for (const auto& [name, road] : roads) {
    road();
    for (int id : kNandMainControls) EXPECT_FALSE(main().Enabled(id)) << name << " " << id;
  }

  // A job that waited for the load still has its slot busy when the load is over.
  s.slots[4].Busy = 1;
  ShowImageLoading();  // a second load asked for meanwhile
  EndImageLoading();
  EXPECT_EQ(s.ImageLoading.load(), 1) << "the second load is not over";
  EndImageLoading();
  EXPECT_EQ(s.ImageLoading.load(), 0);
  // When the count reaches zero the controls still follow the slots, so the busy slot 4 keeps them
  // off until it is freed and EnableMainControlsByBusySlots is called.
  for (int id : kNandMainControls) EXPECT_FALSE(main().Enabled(id)) << "a slot is busy " << id;
  s.slots[4].Busy = 0;
  EnableMainControlsByBusySlots();
  for (int id : kNandMainControls) EXPECT_TRUE(main().Enabled(id)) << id;
}

// Two jobs end together: the first one to look still sees the other busy, and the other, no
// longer busy, gives the controls back. The second job's end is run on another thread right
// inside the first one's change of the controls: a first job that decided and changed without
// the controls' lock would switch them off after the second switched them on.
TEST_F(TypeLists, JobsEndingTogetherLeaveTheControlsOnWhenNoSlotIsBusy) {
  StationState& s = *fx.station;
  ChooseFlashType("NAND");
  EnableMainControls(false);  // two jobs run
  s.slots[1].Busy = 1;
  s.slots[2].Busy = 1;

  const std::thread::id firstJob = std::this_thread::get_id();
  std::jthread secondJob;
  std::atomic<bool> secondEnded{false};
  // Called on each change to the main dialog. Only the first call on the test thread starts the
  // second job, so its own changes and later calls do nothing more.
  const int token = main().Subscribe([&](int) {
    if (std::this_thread::get_id() != firstJob || secondJob.joinable()) return;
    secondJob = std::jthread([&] {
      s.slots[2].Busy = 0;
      EnableMainControlsByBusySlots();
      secondEnded = true;
    });
    // While the first job holds the controls' lock the second one waits for it, as it must;
    // otherwise it is let run to its end here, in the middle of the first job's change.
    bool lockFree = false;
    // The lock is probed from a new thread so the probe never runs on the thread that may already
    // hold it; try_to_lock never blocks.
    std::jthread([&] {
      std::unique_lock probe(s.mainControlsLock, std::try_to_lock);
      lockFree = probe.owns_lock();
    }).join();
    if (lockFree) {
      // The wait is made only when the lock is free; if the first job holds it, waiting here for
      // the second job, which needs that lock, would never end.
      EXPECT_TRUE(testenv::Eventually([&] { return secondEnded.load(); }));
    }
  });
  s.slots[1].Busy = 0;
  EnableMainControlsByBusySlots();
  main().Unsubscribe(token);
  // Proves the subscriber really ran and started the second job; otherwise the final check would
  // say nothing about jobs ending together.
  ASSERT_TRUE(secondJob.joinable());
  secondJob.join();
  // Whichever job decides last, both slots are free, so all six controls must be on.
  for (int id : kNandMainControls) EXPECT_TRUE(main().Enabled(id)) << id;
}

// With 1070 checked, ToggleSimpleLayout shows 1070, 1069 and the key main controls; with it
// unchecked it hides them all.
TEST_F(TypeLists, SimpleLayoutHidesTheFactoryControlsWithoutBurnFactory) {
  const std::vector<int> keyControls = {1068, 1066, 1110, 1111, 1113, 1112, 1160, 1161};
  opt().SetChecked(1070, true);
  opt().SetVisible(1069, false);
  ToggleSimpleLayout();
  EXPECT_TRUE(opt().Visible(1070));
  EXPECT_TRUE(opt().Visible(1069));
  for (int id : keyControls) EXPECT_TRUE(main().Visible(id)) << id;

  opt().SetChecked(1070, false);
  ToggleSimpleLayout();
  EXPECT_FALSE(opt().Visible(1070));
  EXPECT_FALSE(opt().Visible(1069));
  for (int id : keyControls) EXPECT_FALSE(main().Visible(id)) << id;
}

TEST_F(TypeLists, ReducedOptionsDialog) {
  opt().SetWindowRect({30, 40, 1200, 700});
  for (bool show : {false, true}) {
    // Every options control is made visible first, so each one the checks expect to be hidden was
    // hidden by ArrangeOptionsDialog itself.
    for (int id : opt().Ids()) opt().SetVisible(id, true);
    main().SetVisible(1141, true);
    ArrangeOptionsDialog(show);

    // The first two values of the window rectangle (30, 40) are kept and the other two become 960
    // and 580, whatever they were before.
    EXPECT_EQ(opt().WindowRect(), (ui::Rect{30, 40, 960, 580}));
    EXPECT_EQ(opt().Visible(1184), show);
    EXPECT_EQ(opt().GetRect(1184), (ui::Rect{5, 5, 465, 250}));
    EXPECT_EQ(opt().GetRect(kFunctionGroupId), (ui::Rect{470, 5, 220, 530}));
    EXPECT_EQ(opt().GetRect(1194), (ui::Rect{485, 55, 150, 30}));
    EXPECT_EQ(opt().GetRect(1156), (ui::Rect{485, 215, 195, 30}));
    EXPECT_EQ(opt().GetRect(kMainLogControlId), (ui::Rect{695, 5, 240, 455}));
    EXPECT_EQ(opt().GetRect(1182), (ui::Rect{835, 480, 90, 55}));
    // Main control 1141 is shown exactly when the reduced panel 1184 is hidden.
    EXPECT_EQ(main().Visible(1141), !show);
    // The single-mode switches follow `show`.
    for (int id : {1004, 1002, 1000, 1003, 998, 1018, 999}) EXPECT_EQ(opt().Visible(id), show) << id;
    // Geometry, transfer and most burn switches are always hidden in this form.
    for (int id : {1020, 1025, 1032, 1033, 1034, 1069, 1070, 1116, 1131, 1133, 1140, 1143, 1147, 1148, 1149, 1150})
      EXPECT_FALSE(opt().Visible(id)) << id;
    // The upgrade switches, the log and its buttons stay.
    for (int id : {1209, 1194, 1159, 1151, 1156, kMainLogControlId, 1183, 1182}) EXPECT_TRUE(opt().Visible(id)) << id;
    // The main controls 1196 to 1207 are hidden in both forms.
    for (int id = 1196; id <= 1207; ++id) EXPECT_FALSE(main().Visible(id)) << id;
  }
}

TEST_F(TypeLists, FlashInfoFieldsForEachSingleModeType) {
  // Order of the edits that each character of a case's row refers to, so row[4] is 1025 and row[5]
  // is 1024.
  const int fields[10] = {1020, 1021, 1022, 1023, 1025, 1024, 1029, 1030, 1031, 1032};
  struct Case {
    int type;
    const char* row;  // 'o' enabled, 'x' disabled, '-' as it was
  };
  for (const Case& c : {Case{-1, "xxxxxxxxxx"}, Case{0, "----------"}, Case{1, "oooooooo-o"}, Case{2, "oooxoooooo"},
                        Case{3, "oooooooooo"}, Case{4, "xxxxxxxxxx"}, Case{5, "xxxxxxxxxx"}, Case{6, "oxxxxoxxxo"},
                        Case{7, "----------"}}) {
    // Each type runs once from all disabled and once from all enabled, which tells "left as it
    // was" apart from "set". For example, type 6 enables only 1020, 1024 and 1032, and types -1, 4
    // and 5 disable all ten.
    for (bool before : {false, true}) {
      for (int id : fields) opt().SetEnabled(id, before);
      EnableFlashInfoFields(c.type);
      for (int i = 0; i < 10; ++i) {
        const bool expected = c.row[i] == '-' ? before : c.row[i] == 'o';
        EXPECT_EQ(opt().Enabled(fields[i]), expected) << "type " << c.type << " edit " << fields[i];
      }
    }
  }
}

}  // namespace
