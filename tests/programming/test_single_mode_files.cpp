// The options dialog's single-mode buttons, clicked through the dialog model with the
// headless host answering the file dialogs.
#include "programming/single_mode_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/image_buffers.h"
#include "foundation/log_boxes.h"
#include "foundation/package_use.h"
#include "foundation/station_state.h"
#include "programming/single_mode.h"
#include "support/app_dir.h"
#include "support/test_env.h"
#include "support/usb_sim.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The geometry edits, in the order of EnableFlashInfoFields.
constexpr int kEdits[] = {1020, 1021, 1022, 1023, 1025, 1024, 1029, 1030, 1031, 1032};

// Test fixture for the single-mode buttons. The tests use the scratch fixture's `dir` for files,
// `host` for queued file answers and recorded dialogs and prompts, and `state()` for the options
// dialog and image buffers.
class SingleModeButtons : public ::testing::Test, public testenv::ScratchStationFixture {
 protected:
  // Frees the image buffers before binding the buttons, so every test starts with empty
  // single-mode buffers whatever an earlier test loaded.
  SingleModeButtons() {
    FreeImageBuffers();
    BindSingleModeButtons();
  }
  // Frees again on teardown so a buffer loaded here does not leak into the next test's starting
  // state.
  ~SingleModeButtons() override { FreeImageBuffers(); }

  static ui::Dialog& opt() { return state().optionsDlg; }
  static ImageBuffer& Buffer(int file) { return state().images.singleMode[file]; }
  // Puts all ten geometry edits in one known state before a click, so Edits() afterwards shows
  // only what the click itself changed.
  static void SetEdits(bool on) {
    for (int id : kEdits) opt().SetEnabled(id, on);
  }
  // The edits as a row of 'o' (enabled) and 'x' (disabled), in the order of kEdits.
  static std::string Edits() {
    std::string row;
    for (int id : kEdits) row += opt().Enabled(id) ? 'o' : 'x';
    return row;
  }
  // Writes the bytes into the scratch directory and returns the full path, the string that
  // QueueFile hands to the next file dialog and that the path log line must contain.
  std::string Place(const std::string& name, const Bytes& bytes) {
    const fs::path p = dir / name;
    testenv::WriteFile(p, std::string(bytes.begin(), bytes.end()));
    return p.string();
  }
  // Searches the whole main log, so lines left by earlier clicks still match unless the log text
  // was cleared first.
  static bool MainLogHas(const std::string& text) { return MainLogText().find(text) != std::string::npos; }
};

// One row per file button: its dialog id, the image buffer it fills, the file dialog it must open,
// the main-log lines it writes, and the edit row it leaves.
struct FileButtonCase {
  const char* name;
  int id;
  int file;
  const char* title;
  const char* filter;
  const char* pathLine;    // before the path
  const char* lengthLine;
  const char* openFailLine;
  // Read in kEdits order; for example "oxxxxoxxxo" for Go ddr address means only 1020, 1024 and
  // 1032 end up enabled.
  const char* editsAfterLoad;  // from all edits off
};
// The length lines say 1000 because the test loads a 1000-byte file. The log texts are compared
// character for character, spelling included.
const FileButtonCase kFileButtons[] = {
    {"HW Setting", 998, kFileHwsetting, "hwsetting files", "binary hwfile (*.bin)|*.bin|All files (*.*)|*.*||",
     "hwsetting hwfile path: ", "hwsetting hwfile length: 1000 \r\n", "hwsetting hwfile open file fail! \r\n",
     "ooooooooxo"},
    {"Go ddr address", 1026, kFileGoDdr, "Go address files", "binary file (*.bin)|*.bin|All files (*.*)|*.*||",
     "Go address path: ", "Go address data length: 1000 \r\n", "Go address data open file failed! \r\n",
     "oxxxxoxxxo"},
    {"Special page", 1003, kFileSpecialPage, "Special files", "binary file (*.bin)|*.bin|All files (*.*)|*.*||",
     "Special path: ", "Specail data length: 1000 \r\n", "specail data open file failed! \r\n", "oooooooooo"},
    {"User data", 1004, kFileUserData, "User files", "binary file (*.bin)|*.bin|All files (*.*)|*.*||",
     "User file path: ", "User data length: 1000 \r\n", "User data open file failed! \r\n", "oooxoooooo"},
};

TEST_F(SingleModeButtons, CheckingLoadsTheChosenFileAndUncheckingReleasesIt) {
  const Bytes content = testenv::FlashPattern(1000, 7);
  for (const FileButtonCase& c : kFileButtons) {
    SCOPED_TRACE(c.name);
    // Clears what the host recorded, so FileDialogs()[0] is this button's dialog and not one from
    // the previous row.
    host->Clear();
    SetEdits(false);
    // Naming the file after the dialog title gives each button its own file in the scratch
    // directory.
    const std::string path = Place(std::string(c.title) + ".bin", content);
    host->QueueFile(path);

    ASSERT_TRUE(opt().Click(c.id));

    ASSERT_EQ(host->FileDialogs().size(), 1u);
    const ui::FileDialogSpec spec = host->FileDialogs()[0];
    EXPECT_EQ(spec.title, c.title);
    EXPECT_EQ(spec.initialName, c.title);
    EXPECT_EQ(spec.defaultExt, "bin");
    EXPECT_EQ(spec.filter, c.filter);
    EXPECT_TRUE(spec.mustExist);
    EXPECT_TRUE(opt().Checked(c.id));
    // The buffer keeps one zero byte after the file's bytes, but length counts only the file: 1000
    // bytes read give 1001 stored and a length of 1000.
    Bytes expected = content;
    expected.push_back(0);
    EXPECT_TRUE(Buffer(c.file).data == expected);
    EXPECT_EQ(Buffer(c.file).length, content.size());
    EXPECT_TRUE(MainLogHas(std::string(c.pathLine) + path + " \r\n"));
    EXPECT_TRUE(MainLogHas(c.lengthLine));
    EXPECT_EQ(Edits(), c.editsAfterLoad);

    // The second click on a checked button unchecks it and releases the buffer without asking the
    // host for a file.
    ASSERT_TRUE(opt().Click(c.id));
    EXPECT_EQ(host->FileDialogs().size(), 1u) << "unchecking asks for no file";
    EXPECT_FALSE(opt().Checked(c.id));
    EXPECT_TRUE(Buffer(c.file).data.empty());
    EXPECT_EQ(Buffer(c.file).length, 0u);
    // Unchecking turns every edit off, not back to the row they had before the load.
    EXPECT_EQ(Edits(), "xxxxxxxxxx");
  }
  EXPECT_TRUE(host->Prompts().empty());
}

TEST_F(SingleModeButtons, AFileThatCannotBeUsedLeavesTheButtonUncheckedAndItsBufferEmpty) {
  // The folder is named like a .bin file, so only its being a directory makes it unusable.
  const std::string folder = (dir / "a-folder.bin").string();
  fs::create_directories(folder);
  const std::string huge = (dir / "two-gib.bin").string();
  {
    // The file is made exactly kSingleModeFileLimit bytes long, so the cases below show that a
    // file at the limit itself is refused.
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate extends the file sparsely, so the test writes no data to disk.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSingleModeFileLimit)), 0);  // sparse: nothing written
    ::close(fd);
  }
  struct Case {
    const char* name;
    int button;  // index into kFileButtons
    std::optional<std::string> answer;
    std::string line;  // the main-log line it leaves, empty for none
  };
  // Each case pairs a button with a dialog answer. std::nullopt stands for a cancelled dialog,
  // which leaves no main-log line to check.
  const Case cases[] = {
      {"cancelled", 3, std::nullopt, ""},
      {"missing file", 0, (dir / "none.bin").string(), kFileButtons[0].openFailLine},
      {"a folder", 1, folder, kFileButtons[1].openFailLine},
      {"2 GiB", 3, huge, "User data too large: 2147483648 \r\n"},
      {"2 GiB for the special page", 2, huge, "Special data too large: 2147483648 \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileButtonCase& b = kFileButtons[c.button];
    // A buffer already loaded shows that a failed load also releases what was there, not just
    // fails to fill it.
    Buffer(b.file).data = {1, 2, 3, 0};  // a file loaded before
    Buffer(b.file).length = 3;
    SetEdits(true);
    opt().SetChecked(b.id, false);
    // Clearing the main log lets the "length: " check below see only this click's lines.
    opt().SetText(kMainLogControlId, "");
    host->QueueFile(c.answer);

    ASSERT_TRUE(opt().Click(b.id));

    EXPECT_FALSE(opt().Checked(b.id));
    EXPECT_TRUE(Buffer(b.file).data.empty());
    EXPECT_EQ(Buffer(b.file).length, 0u);
    EXPECT_EQ(Edits(), "xxxxxxxxxx");
    if (!c.line.empty()) {
      EXPECT_TRUE(MainLogHas(c.line)) << MainLogText();
    }
    // A refused file never reports a length, so the failure is logged before any length line would
    // be.
    EXPECT_FALSE(MainLogHas("length: ")) << MainLogText();
  }
}

// A file that holds fewer bytes than its size says (sysfs files say a page) is not padded
// with zeros: it is refused like an unreadable one.
TEST_F(SingleModeButtons, AFileCutShortIsRefused) {
  // A sysfs file reports a size larger than the bytes a read returns.
  const std::string shortFile = "/sys/devices/system/cpu/online";
  std::error_code ec;
  const auto said = fs::file_size(shortFile, ec);
  // The test needs a file that reads shorter than its reported size; it skips where this one does
  // not.
  if (ec || testenv::ReadFile(shortFile).size() >= said) GTEST_SKIP() << "no file shorter than its size here";
  // 1004 is the User data button, kFileButtons[3].
  opt().SetChecked(1004, false);
  host->QueueFile(shortFile);

  ASSERT_TRUE(opt().Click(1004));

  EXPECT_FALSE(opt().Checked(1004));
  EXPECT_TRUE(Buffer(kFileUserData).data.empty());
  EXPECT_EQ(Buffer(kFileUserData).length, 0u);
  EXPECT_TRUE(MainLogHas("User data read file failed! \r\n")) << MainLogText();
}

// The buffers are what running jobs send from: while one holds the package, or a load is asked
// for, a click changes nothing and the operator is told to wait.
TEST_F(SingleModeButtons, WhileAJobHoldsThePackageTheFileButtonsChangeNothing) {
  // Three loaded bytes plus the trailing zero, in the same layout a real load leaves.
  const Bytes loaded = {9, 8, 7, 0};
  Buffer(kFileUserData).data = loaded;
  Buffer(kFileUserData).length = 3;
  opt().SetChecked(1004, true);
  const std::string path = Place("new.bin", testenv::FlashPattern(100, 1));
  SetEdits(true);
  {
    // The hold lasts until the closing brace and stands for a running job.
    PackageHold job(state().package);
    ASSERT_TRUE(job.held());
    // One checked button and one unchecked button, so neither checking nor unchecking gets through
    // while the package is held.
    for (int id : {1004, 998}) {
      const bool before = opt().Checked(id);
      ASSERT_TRUE(opt().Click(id));
      EXPECT_EQ(opt().Checked(id), before) << id;
    }
    EXPECT_TRUE(host->FileDialogs().empty());
    EXPECT_TRUE(Buffer(kFileUserData).data == loaded);
    EXPECT_EQ(Buffer(kFileUserData).length, 3u);
    EXPECT_TRUE(Buffer(kFileHwsetting).data.empty());
    EXPECT_EQ(Edits(), "oooooooooo");
    const std::vector<ui::HeadlessHost::Prompt> prompts = host->Prompts();
    // One warning per refused click, hence two.
    ASSERT_EQ(prompts.size(), 2u);
    for (const auto& p : prompts) {
      EXPECT_EQ(p.text, "please wait until every device is done!");
      EXPECT_EQ(p.caption, "WARNING");
    }
    // A load asked for meanwhile waits for the job too: the operator is told to wait for it.
    host->Clear();
    // The load request is withdrawn right after the click so it cannot block the load after the
    // hold ends.
    state().package.AskLoad();
    ASSERT_TRUE(opt().Click(998));
    state().package.WithdrawLoad();
    EXPECT_TRUE(Buffer(kFileHwsetting).data.empty());
    ASSERT_EQ(host->Prompts().size(), 1u);
    EXPECT_EQ(host->Prompts()[0].text, "Please wait while loading");
  }
  // Once the job let go, the same click loads.
  host->QueueFile(path);
  ASSERT_TRUE(opt().Click(998));
  EXPECT_TRUE(opt().Checked(998));
  EXPECT_EQ(Buffer(kFileHwsetting).length, 100u);
  EXPECT_EQ(state().package.holders(), 0);
  // TryBeginLoad succeeds only if the button's load has finished. EndLoad then releases the load
  // this check began.
  EXPECT_TRUE(state().package.TryBeginLoad()) << "the button's load has ended";
  state().package.EndLoad();
}

TEST_F(SingleModeButtons, KnKeyAndSystemResetTakeNoEditsAndResetOnlyIdleSlots) {
  StationState& s = state();
  for (int id : {1002, 1000}) {
    SCOPED_TRACE(id);
    // Every slot starts with a nonzero result, so a reset shows up as 0.
    for (int i = 0; i < kSlotCount; ++i) s.SlotResult[i] = 100;
    s.slots[5].Busy = 1;  // its job still runs
    SetEdits(true);
    opt().SetChecked(id, false);

    // First click: the button goes from unchecked to checked.
    ASSERT_TRUE(opt().Click(id));
    EXPECT_EQ(Edits(), "xxxxxxxxxx");
    for (int i = 0; i < kSlotCount; ++i) EXPECT_EQ(s.SlotResult[i].load(), 100) << "checking keeps results";

    SetEdits(true);
    // Second click: the button unchecks, which resets the results of idle slots only; busy slot 5
    // keeps 100.
    ASSERT_TRUE(opt().Click(id));
    EXPECT_EQ(Edits(), "xxxxxxxxxx");
    for (int i = 0; i < kSlotCount; ++i) EXPECT_EQ(s.SlotResult[i].load(), i == 5 ? 100 : 0) << i;
    // Slot 5 is made idle again so the next button starts from the same state.
    s.slots[5].Busy = 0;
  }
}

TEST_F(SingleModeButtons, ReadModeOpensStartAddressAndDataSizeEitherWay) {
  // The button starts unchecked, so the first click checks it and the second unchecks it. Both
  // directions must enable 1020 and 1028 and leave 1021 disabled.
  for (bool checkedAfter : {true, false}) {
    opt().SetEnabled(1020, false);
    opt().SetEnabled(1028, false);
    opt().SetEnabled(1021, false);
    ASSERT_TRUE(opt().Click(1136));
    EXPECT_EQ(opt().Checked(1136), checkedAfter);
    EXPECT_TRUE(opt().Enabled(1020));
    EXPECT_TRUE(opt().Enabled(1028));
    EXPECT_FALSE(opt().Enabled(1021));
  }
}

}  // namespace
}  // namespace station
