/*
 * Test helpers for a factory station. The fixture points TEMP at its own folder before resetting
 * the app dir, so station work paths land under it. Key bags are made and read by running
 * keybag-make through Run, which spawns a program, waits for it and turns every failure into -1.
 * PausedGenerator swaps a generator for a script that blocks until a release file appears; its
 * destructor releases it and puts the real one back.
 */
#include "support/factory_env.h"

#include <sys/wait.h>

#include <algorithm>

#include "foundation/work_paths.h"
#include "platform/process.h"
#include "platform/profile.h"

namespace testenv {

namespace fs = std::filesystem;

// workDir is built from tempDir, so this relies on tempDir being declared before workDir.
FactoryFixture::FactoryFixture() : tempDir((dir / "temp").string()), workDir(tempDir + "/mvx_tool") {
  fs::create_directories(tempDir);
  temp_ = std::make_unique<ScopedEnv>("TEMP", tempDir);
  station::SetAppDir(appDir);  // the work paths follow the new TEMP
}

void FactoryFixture::FakeArchiver(const std::string& body) {
  fs::create_directories(workDir);
  // owner_all replaces the mode bits: the owner gets rwx and everyone else gets nothing.
  fs::permissions(workDir, fs::perms::owner_all);
  const fs::path tar = station::workPaths().TempToolTarExe;
  WriteFile(tar, "#!/bin/sh\n" + body + "\n");
  fs::permissions(tar, fs::perms::owner_all);
}

std::string FactoryFixture::MakeKeyBag(int keys, const std::vector<std::string>& options) {
  const std::string bag = (dir / "keys.bin").string();
  // On failure the empty path comes back and USBMPTOOL.ini is left untouched.
  if (!MakeKeyBagAt(stationFiles.toolDir, bag, keys, options)) return {};
  plat::WriteProfileString("FACTORY", "KEY PATH", bag, stationFiles.toolDir + "/USBMPTOOL.ini");
  return bag;
}

std::string FactoryFixture::BagRecord(const std::string& bag, int index, const std::string& what) {
  return BagRecordAt(stationFiles.toolDir, bag, index, what, dir / ("record-" + what));
}

int FactoryFixture::Run(const std::string& program, std::vector<std::string> args, const std::string& cwd) {
  // The program path also becomes argv[0].
  args.insert(args.begin(), program);
  const pid_t pid = plat::SpawnProcess(program, args, cwd);
  if (pid < 0) return -1;
  int status = -1;
  if (plat::WaitProcess(pid, -1, &status) != plat::WaitOutcome::Exited) return -1;
  // A child killed by a signal is not WIFEXITED, so it also yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MakeKeyBagAt(const std::string& toolDir, const std::string& bag, int keys,
                  const std::vector<std::string>& options) {
  // The fixed seed makes every bag of the same size identical. The caller's options come after the
  // defaults.
  std::vector<std::string> args = {"create", bag, "--keys", std::to_string(keys), "--seed", "3", "--force"};
  args.insert(args.end(), options.begin(), options.end());
  return FactoryFixture::Run(toolDir + "/keybag-make", args) == 0;
}

std::string BagRecordAt(const std::string& toolDir, const std::string& bag, int index, const std::string& what,
                        const std::filesystem::path& scratch) {
  // Removing the scratch file first means a run that succeeds but writes nothing reads as empty,
  // not as an earlier record.
  std::filesystem::remove(scratch);
  const std::vector<std::string> args = {"print", bag, std::to_string(index), what, "--out", scratch.string()};
  if (FactoryFixture::Run(toolDir + "/keybag-make", args) != 0) return {};
  return ReadFile(scratch);
}

long BagHandedOut(const std::string& bag) {
  const std::string bytes = ReadFile(bag);
  if (bytes.size() < 20) return -1;
  uint32_t counter = 0;
  // The counter is a little-endian 32-bit value in bytes 16–19. For example, bytes 05 01 00 00
  // give 0x105 = 261.
  for (int i = 3; i >= 0; --i) counter = (counter << 8) | static_cast<uint8_t>(bytes[16 + i]);
  return counter;
}

PausedGenerator::PausedGenerator(const std::string& at, const fs::path& work)
    : generator(at), raised(work / "raised"), release(work / "release") {
  const fs::path scratch = work / "generator";
  fs::create_directories(work);
  fs::remove(raised);
  fs::remove(release);
  // copy_file keeps the mode bits, so the .real copy stays executable.
  fs::copy_file(generator, generator + ".real", fs::copy_options::overwrite_existing);
  fs::remove(generator);
  // The key files go in in the generator's own order, the key last.
  const std::string folder = scratch.string();
  // Under set -e the script stops at its first failing step. It runs the real generator inside the
  // scratch copy, then touches raised and polls every 10 ms for release. Only then does it move
  // the four files into keytemp under the caller's working directory.
  WriteFile(generator, "#!/bin/sh\nset -e\nrm -rf " + folder + "\nmkdir -p " + folder + "\ncp USBMPTOOL.ini " +
                           folder + "/\n(cd " + folder + " && " + generator + ".real)\ntouch " + raised.string() +
                           "\nwhile [ ! -e " + release.string() + " ]; do sleep 0.01; done\nmkdir -p keytemp\n" +
                           "for f in env.txt sn.txt idx.txt key_bag_final_sig_enc.bin; do mv " + folder +
                           "/keytemp/$f keytemp/$f; done\n");
  fs::permissions(generator, fs::perms::owner_all);
}

PausedGenerator::~PausedGenerator() {
  Release();  // a run still waiting ends
  fs::remove(generator);
  // This undoes the constructor's copy, so the next run uses the real generator again.
  fs::rename(generator + ".real", generator);
}

bool PausedGenerator::WaitRaised(int seconds) const {
  return WaitRealSeconds(seconds, [&] { return fs::exists(raised); });
}

void PausedGenerator::Release() const { WriteFile(release.string(), ""); }

std::vector<std::string> UnpackedMembers(const std::string& archive, const fs::path& into) {
  // A fresh folder keeps members from an earlier unpack out of the list.
  fs::remove_all(into);
  fs::create_directories(into);
  if (FactoryFixture::Run("/usr/bin/env", {"tar", "-xf", archive, "-C", into.string()}) != 0) return {};
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(into)) {
    std::string name = fs::relative(e.path(), into).string();
    // is_directory follows links, so a symlink to a folder is listed without the slash.
    if (e.is_directory() && !e.is_symlink()) name += "/";
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testenv
