/*
 * Sets up a throwaway station for the bench. It makes a /tmp root with dev, temp, station and
 * build folders, and points USB_DEVICE_ROOT, TEMP and STATION_RUNTIME_DIR into that root. It
 * installs the station files, builds an eMMC package into the station's UnTarTmp folder, and
 * registers a freshly made key bag in the tool's profile. FactoryStation records the first failure
 * in error_ and stops there, and Attach then hands the package folder to a StationState and makes
 * its named mutexes. FactoryBoard plugs a simulated eMMC board into a slot, describes it in the
 * options dialog, reads its flash info and opens its USB device, and its destructor undoes this in
 * reverse.
 */
#include "support/factory_station.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>

#include "foundation/work_paths.h"
#include "mkpackage/mkpackage.h"
#include "package/layout_file.h"
#include "platform/device_nodes.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "usblink/usb_device.h"

namespace benchsupport {

namespace fs = std::filesystem;
using namespace station;

namespace {

// Runs a program to its end in real time; true when it exited with 0.
bool RunToEnd(const std::string& program, std::vector<std::string> args) {
  // The program path also becomes argv[0], because the argument list handed to the child starts
  // with the program name.
  args.insert(args.begin(), program);
  const pid_t pid = plat::SpawnProcess(program, args, "");
  if (pid < 0) return false;
  int status = -1;
  // Anything but a normal exit counts as failure, whether the wait did not end with Exited or the
  // child ended by a signal.
  if (plat::WaitProcess(pid, -1, &status) != plat::WaitOutcome::Exited) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

FactoryStation::FactoryStation(int keys) {
  // mkdtemp rewrites the six X's in place, so the template must be a writable array rather than a
  // pointer to a literal.
  char tmpl[] = "/tmp/bench-factory-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "no folder in /tmp";
    return;
  }
  // root_ stays empty when mkdtemp fails, and the destructor relies on that to skip the removal.
  root_ = tmpl;
  // The runtime folder is left to the station, which makes it as it makes its own.
  for (const char* d : {"/dev", "/temp", "/station", "/build"}) fs::create_directories(root_ + d);
  // The overwrite flag 1 replaces any value already in the environment, so these lookups point at
  // the bench root even when the variables were set before.
  setenv("USB_DEVICE_ROOT", (root_ + "/dev").c_str(), 1);
  setenv("TEMP", (root_ + "/temp").c_str(), 1);
  setenv("STATION_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
  const std::string appDir = root_ + "/station";
  SetAppDir(appDir);  // the work paths follow TEMP
  try {
    const mkpackage::StationFiles files = mkpackage::InstallStationFiles(appDir);
    mkpackage::PackageOptions o;
    o.emmc = true;
    o.outDir = root_ + "/build/pkg";
    const mkpackage::PackageInfo pkg = mkpackage::BuildPackage(o);
    // The built package tree is copied under the app dir as UnTarTmp; a filesystem error here
    // throws and is caught below.
    fs::copy(pkg.treeDir, appDir + "/UnTarTmp", fs::copy_options::recursive);
    // The folder is kept with a leading slash, the form in which Attach passes it on as
    // PackageSubdir.
    packageFolder_ = "/" + o.packageFolder;

    // The fixed seed and first MAC make the bag's contents the same on every run; only the key
    // count varies with `keys`.
    const std::string bag = root_ + "/build/keys.bin";
    if (!RunToEnd(files.toolDir + "/keybag-make",
                  {"create", bag, "--keys", std::to_string(keys), "--seed", "5", "--first-mac", "0010203040A0",
                   "--force"})) {
      error_ = "keybag-make did not make the key bag";
      return;
    }
    // Both entries go into the USBMPTOOL.ini of the installed tool folder, in its FACTORY section.
    plat::WriteProfileString("FACTORY", "KEY PATH", bag, files.toolDir + "/USBMPTOOL.ini");
    plat::WriteProfileString("FACTORY", "KEY CONT", "0", files.toolDir + "/USBMPTOOL.ini");
  } catch (const std::exception& e) {
    // Any std::exception from installing, building or copying ends the setup with its message.
    // root_ stays set, so the destructor still removes what was made.
    error_ = std::string("package: ") + e.what();
  }
}

FactoryStation::~FactoryStation() {
  // The app dir is cleared first, so nothing keeps pointing into the folder that is about to be
  // removed.
  SetAppDir("");
  if (root_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps remove_all from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

bool FactoryStation::Attach(StationState& s) {
  s.PackageSubdir = packageFolder_;
  // On failure, `why` receives the reason, which is folded into error_.
  if (std::string why; !CreateNamedMutexes(s, &why)) {
    error_ = "the named mutexes could not be made: " + why;
    return false;
  }
  return true;
}

void DescribeEmmc() {
  // Writes the board's settings as text into the options dialog of the global state and clears the
  // total-size edit; FactoryBoard calls this before GetFlashInfo.
  ui::Dialog& d = state().optionsDlg;
  d.SetText(option_id::kFlashType, "2");
  d.SetText(option_id::kTransmissionSizeK, "256");
  d.SetText(option_id::kOneWriteSizeM, "16");
  d.SetText(kFlashTotalSizeEdit, "");
}

FactoryBoard::FactoryBoard(int slot) : slot_(slot) {
  boardsim::BoardConfig cfg;
  cfg.flash = boardsim::FlashKind::Emmc;
  // 16 << 20 bytes is 16 MiB (16777216 bytes).
  cfg.emmcBytes = 16ull << 20;
  cfg.requireDdrEnable = false;  // the installation before the stage did the hardware setting
  // Each slot gets its own key. For example, slot 1 at i = 2 gives 0x5A ^ 34 ^ 1 = 0x79. From i =
  // 16 on, i * 17 passes 255, and the cast keeps only the low byte.
  for (size_t i = 0; i < cfg.key.size(); ++i) cfg.key[i] = static_cast<uint8_t>(0x5A ^ (i * 17) ^ slot);
  board_ = std::make_unique<boardsim::Board>(cfg);
  const std::string path = board_->Plug(plat::ClassFolder(kUsbClassGuid), "factory-" + std::to_string(slot));
  DescribeEmmc();
  GetFlashInfo(info_, slot);
  // With an empty plug path, no device is opened and DeviceHandle is left as it was.
  if (!path.empty()) dev().DeviceHandle = OpenUsbDevice(path.c_str());
}

FactoryBoard::~FactoryBoard() {
  // The handle is closed and reset to kInvalidHandle before the board is unplugged, so later users
  // of dev() see no open device.
  CloseDevice(dev().DeviceHandle);
  dev().DeviceHandle = kInvalidHandle;
  board_->Unplug();
}

}  // namespace benchsupport
