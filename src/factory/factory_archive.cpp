/*
 * Builds a slot's factory archive, factory_<slot>_tmp.tar, from the package's factory template,
 * using the tar archiver in the work folder; it also builds a blank variant that carries no board
 * data. Gen_factory_tar_file runs BuildOnce: the folders are emptied and remade, the key files are
 * placed, and the template is unpacked. The layout, MAC, serial number and key are then added and
 * everything is packed. The result is checked, and the whole build is repeated up to five times;
 * the first build that passes has its tar head recalculated and is moved to TempDir.
 * Gen_blank_factory_tar_file copies the template per board, unpacks it with the layout and may
 * pack it again. Every step returns the empty text on success or a failure tag, usually after a
 * line in the slot's log.
 */
#include "factory/factory_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include "factory/board_env_files.h"
#include "factory/board_files.h"
#include "factory/external_tools.h"
#include "factory/factory_check.h"
#include "factory/factory_work_files.h"
#include "factory/key_bag.h"
#include "factory/tar_head.h"
#include "factory/work_folder.h"
#include "foundation/file_utils.h"
#include "foundation/log_boxes.h"
#include "foundation/work_paths.h"
#include "package/layout_file.h"

namespace station {

namespace {

// Builds are numbered 0 to 4; a fifth failed check keeps the archive and ends the step.
constexpr int kBuilds = 5;

// What one build of a slot's archive works with.
struct Build {
  int slot;
  // These members refer to the caller's objects, so a Build lives only within one
  // Gen_factory_tar_file call.
  const BurnOption& option;
  const SlotTextTable& mac;
  const SlotTextTable& sn;
  std::string name;      // factory_<slot>_tmp.tar
  std::string templ;     // the package's factory template
  std::string layout;    // the package's layout.txt
  // With secure storage the key belongs to the storage archive: KeyFiles, AddKey and the check all
  // change on this flag.
  bool seStorage() const { return option.useSecureStorage != 0; }
};

// A failure tag after its slot-log line (none when `line` is empty).
std::string Failed(int slot, const std::string& tag, const std::string& line = {}) {
  // Returning the tag lets each caller log and fail in a single return statement.
  if (!line.empty()) PrintDeviceLog(slot, "%s", line.c_str());
  return tag;
}

// A file that is not there counts as removed, so only a failed delete of an existing file is a
// failure.
bool DeleteIfThere(const std::string& path) { return !FileExists(path) || DeleteFileRetry(path); }

// The archiver wrote something: an archive is never empty.
bool Packed(const std::string& archive) {
  struct stat st;
  // A failed stat, a non-regular file or a zero-byte file all count as not packed; for example,
  // the empty private file from Pack stays at 0 bytes if the archiver wrote nothing.
  return ::stat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::string PackageFolderFor(const BurnOption& option) {
  // The folder comes from the unpacked package tree; only when that gives nothing is it chosen
  // from nasEnable.
  const std::string folder = GetPackageDir(UnTarTmpDir());
  if (!folder.empty()) return folder;
  return option.nasEnable ? "/omv" : "/package5";
}

std::string LayoutPath(const std::string& packageFolder) {
  // The layout sits in the flash-size subfolder of the package folder, while the template sits
  // directly in the package folder.
  return workPaths().AppDir + "/UnTarTmp" + GetFlashSizeDir(packageFolder) + "/layout.txt";
}

std::string TemplatePath(const std::string& packageFolder) {
  return workPaths().AppDir + "/UnTarTmp" + packageFolder + "/" + "factory.tar";
}

// Something of an earlier board stays in the work folders: its files would go into this
// board's archive, so no archive is built.
std::string NotEmptiedLine() {
  return "the work folders under " + workPaths().TempToolDir + " cannot be emptied\r\n";
}

// The factory folder made afresh, with the template ready to unpack.
std::string PrepareFolders(const Build& b) {
  const WorkPaths& p = workPaths();
  // This slot's finished archive from an earlier run goes first, so a build that fails leaves no
  // old result in TempDir.
  if (!DeleteFileRetry(p.TempDir + "/" + b.name))
    return Failed(b.slot, "DELETE_FILE_FAIL", "delete file path failed - pc temp " + b.name);
  if (!CleanWorkFolders()) return Failed(b.slot, "CREATE_TMP_FACTORY_DIR_FAIL", NotEmptiedLine());
  if (!CreateMultiDir(p.TmpFactoryDir)) return "CREATE_TMP_FACTORY_DIR_FAIL";
  // Stale key files are removed from the factory folder only when this archive is to carry the
  // key.
  if (!b.seStorage()) {
    for (const std::string& key : {p.TmpFactorySigEncFile, p.TmpFactorySigDecFile})
      if (!DeleteIfThere(key)) return Failed(b.slot, "DELETE_FILE_FAIL", "delete file path failed :" + key);
  }
  // The template is made only when it is missing.
  if (!FileExists(b.templ) && !PrepareFactoryTemplate(b.slot, b.option))
    return Failed(b.slot, "CREATE_UNTARTEMP_FAIL", "create untar temp file failed\r\n");
  if (!DeleteIfThere(p.TempToolFactoryTar))
    return Failed(b.slot, "DELETE_PC_TEMP_FACTOY_TAR_FAIL", "delete pc temp factory.tar failed \r\n");
  // The template's copy in the tool folder is what UnpackTemplate unpacks and then deletes.
  if (!CopyFileRetry(b.templ, p.TempToolFactoryTar))
    return Failed(b.slot, "COPY_FILE_FAIL", "copy factory.tar to pc temp file failed\r\n");
  return {};
}

// The board's key files in the work folder. The first build of an archive that carries the
// key takes it (and the counters); otherwise the key files are where the first build, or the
// storage archive of this board, left them, unless the generator left a key waiting.
std::string KeyFiles(const Build& b, int build) {
  // The tag from PrepareSingleSecureKey is returned as it is, the empty text meaning success;
  // builds 1 to 4 take no new key, so a failed check never spends a second one.
  if (!b.seStorage() && build == 0) return PrepareSingleSecureKey(b.slot, KeyStep::Factory);
  // With no key waiting in the key folder, there is nothing to move.
  if (!FileExists(workPaths().KeyTempSigEncFile)) return {};
  if (MoveKeyTempFiles(b.slot)) return {};
  return Failed(b.slot, "MOVE_SECURE_KEY_TO_PC_TEMP_FAIL", "move raw secure key to pc temp failed\r\n");
}

std::string UnpackTemplate(const Build& b) {
  PrintDeviceLog(b.slot, "call process tar xvf pc tmp factory.tar\r\n");
  // The paths are relative to TempToolDir, where RunTarArchiver runs the archiver.
  if (!RunTarArchiver(" xvf ./factory.tar -C tmp/factory", b.slot))
    return ToolFailure("CALL_PROCESS_FAIL_GEN_FACTORY_COMMAND");
  // The outcome is ignored; PrepareFolders removes any leftover before the next copy.
  DeleteIfThere(workPaths().TempToolFactoryTar);
  return {};
}

std::string AddLayout(const Build& b) {
  const WorkPaths& p = workPaths();
  if (!FileExists(b.layout)) return Failed(b.slot, "GET_LAYOUT_TXT_FAIL", b.layout + " is not exist!\r\n");
  DeleteIfThere(p.TmpFactoryLayoutFile);
  if (!CopyFileRetry(b.layout, p.TmpFactoryLayoutFile))
    return Failed(b.slot, "COPY_LAYOUT_TXT_FAIL", "copy " + b.layout + " to pc  temp / tmp / factory failed\r\n");
  return {};
}

// The MAC as a parameter file (LK boot loader). The MAC file stays as it is, so there is no
// backup to put back.
std::string AddParameterFile(const Build& b) {
  const WorkPaths& p = workPaths();
  // The parameter file left in the tool folder is then moved into the factory folder, replacing
  // any earlier one.
  if (!SetSysParamEthaddr(b.mac, b.slot))
    return Failed(b.slot, "REGEN_SYSPARAM_FILE_FAIL", "set mac value to sysparam failed\r\n");
  if (!DeleteIfThere(p.TmpFactorySysParamFile))
    return Failed(b.slot, "DELETE_SYSPARAM_FILE_FAIL", "delete pc tmp facotry sysparam file failed\r\n");
  if (!MoveFileReplaceRetry(p.TempToolSysParamFile, p.TmpFactorySysParamFile))
    return Failed(b.slot, "MOVE_SYSPARAM_FILE_FAIL", "move sysparam to  pc tmp facotry sysparam failed\r\n");
  return {};
}

// The MAC as an environment image; the MAC file comes back from its backup for a next build.
std::string AddEnvironmentImage(const Build& b) {
  const WorkPaths& p = workPaths();
  // The order matters: the generated env file is moved into the factory folder first, and only
  // then can the backup take its place.
  if (!MakeDefaultEnvFile(b.mac, b.slot)) return Failed(b.slot, "REGEN_ENV_FILE_FAIL", "set mac value to env.txt failed\r\n");
  if (!DeleteIfThere(p.TmpFactoryEnvFile))
    return Failed(b.slot, "DELETE_ENV_FILE_FAIL", "delete pc tmp facotry env file failed\r\n");
  if (!MoveFileReplaceRetry(p.TempToolEnvFile, p.TmpFactoryEnvFile))
    return Failed(b.slot, "MOVE_ENV_FILE_FAIL", "move env.txt to  pc tmp facotry env failed\r\n");
  if (!MoveFileReplaceRetry(p.TempToolBkEnvFile, p.TempToolEnvFile))
    return Failed(b.slot, "MOVE_BK_ENV_FILE_FAIL", "move backup env.txt file to pc temp file failed");
  return {};
}

std::string AddMac(const Build& b) {
  // Without a MAC file the slot's MAC entry is cleared and the archive goes without one; this is
  // no failure.
  if (!FileExists(workPaths().TempToolEnvFile)) {
    b.mac.set(b.slot, "");
    return {};
  }
  // lkEnable chooses the parameter file over the environment image.
  return b.option.lkEnable ? AddParameterFile(b) : AddEnvironmentImage(b);
}

std::string AddSerialNumber(const Build& b) {
  const WorkPaths& p = workPaths();
  if (!FileExists(p.TempToolSnFile)) {
    b.sn.set(b.slot, "");
    return {};
  }
  DeleteIfThere(p.TmpFactorySnFile);
  // This tag has no log line of its own.
  if (!ReadSnFileToTable(p.TempToolSnFile, b.sn, b.slot)) return "READ_SNFILE_FAIL";
  // The serial number file is copied, not moved, so it is still there for a later build.
  if (!CopyFileRetry(p.TempToolSnFile, p.TmpFactorySnFile))
    return Failed(b.slot, "COPY_SN_FILE_FAIL", "copy sn file to pc tmp factory file failed \r\n");
  return {};
}

std::string AddKey(const Build& b) {
  const WorkPaths& p = workPaths();
  // With secure storage nothing is added; otherwise the encrypted key from the tool folder goes
  // into the factory folder.
  if (b.seStorage() || CopyFileRetry(p.TempToolSigEncFile, p.TmpFactorySigEncFile)) return {};
  return Failed(b.slot, "COPY_FILE_FAIL", "copy pc temp enckey.bin to pc temp  tmp factory  failed\r\n");
}

std::string Pack(const Build& b) {
  const std::string archive = workPaths().TempToolDir + b.name;
  const std::string n = std::to_string(b.slot);
  // The old archive is deleted first, so Packed can only see what this run wrote.
  if (!DeleteFileRetry(archive))
    return Failed(b.slot, "DELETE_FILE_FAIL", "delete pc tmp factory - factory_" + n + "_tmp.tar failed");
  PrintDeviceLog(b.slot, "call process tar cvf factory_%d_tmp.tar\r\n", b.slot);
  // The archive carries the key: the archiver writes into a file that is private from the start.
  if (!WritePrivateFile(archive, nullptr, 0))
    return Failed(b.slot, "CREATE_FACTORY_TAR_FAIL", "create " + archive + " failed\r\n");
  // The extra blanks are harmless, since the line is split on blanks.
  if (!RunTarArchiver(" cvf  ./factory_" + n + "_tmp.tar  tmp/factory", b.slot))
    return ToolFailure("CALL_PROCESS_FAIL_GEN_FACTORY_COMMAND");
  // A successful archiver run is not enough: an empty archive fails with RETRY_TAR_FACTORY_FAIL.
  return Packed(archive) ? std::string() : "RETRY_TAR_FACTORY_FAIL";
}

// One build, up to the packed archive; the empty text, or the tag it failed with.
std::string BuildOnce(const Build& b, int build) {
  using Step = std::string (*)(const Build&);
  PrintDeviceLog(b.slot, "Gen_factory_tar_file : retry count  [%d]\r\n", build);
  if (std::string t = PrepareFolders(b); !t.empty()) return t;
  if (std::string t = KeyFiles(b, build); !t.empty()) return t;
  // The steps stop at the first tag. The steps after UnpackTemplate write into the tmp/factory
  // folder it filled, and Pack archives that folder.
  for (Step step : {UnpackTemplate, AddLayout, AddMac, AddSerialNumber, AddKey, Pack})
    if (std::string t = step(b); !t.empty()) return t;
  return {};
}

// The check of a packed archive; the check folder is emptied after it.
std::string Check(int slot, const std::string& archive, bool key) {
  // `key` tells the check whether the archive must carry the key, which it does only without
  // secure storage.
  const std::string result = CheckFactoryTar(archive, slot, key);
  // The check folder is removed whatever the result, so the next check starts from empty.
  RemoveDirTree(workPaths().CheckFactoryDir, workPaths().TempToolDir);
  return result;
}

// After the last failed check the archive is kept in the tool folder for a look.
StatusTag KeepFailedArchive(int slot, const std::string& name, const std::string& tag, const char* line) {
  const WorkPaths& p = workPaths();
  // `line` is a format whose %s receives the tool folder.
  PrintDeviceLog(slot, line, p.ToolWorkDir.c_str());
  // The outcome of the move is ignored; the failure tag is returned either way.
  MoveFileReplaceRetry(p.TempToolDir + name, p.ToolWorkDir + "/" + name);
  return StatusTag::Fail(tag);
}

StatusTag Finish(const Build& b, const SlotTextTable* storageTable) {
  const WorkPaths& p = workPaths();
  const std::string archive = p.TempToolDir + b.name;
  // The head is recalculated while the archive is still in the tool folder.
  if (!RecalculateTarHead(archive, b.option, kTarHeadBuilt))
    return StatusTag::Fail(Failed(b.slot, "RECALCULATE_TARFILE_HEAD_FAIL", "recalculate factory tar head failed.\r\n"));
  // If the archive is gone after recalculation, the result is None, which is neither a failure nor
  // a path.
  if (!FileExists(archive)) return StatusTag::None();
  const std::string result = p.TempDir + "/" + b.name;
  if (!MoveFileReplaceRetry(archive, result))
    return StatusTag::Fail(Failed(b.slot, "MOVE_FILE_FAIL", "move " + b.name + " to pc tmp file failed\r\n"));
  PrintDeviceLog(b.slot, "pc temp factory.tar path [%d] : %s\n", b.slot, result.c_str());
  // The name is recorded only when this archive carries the key and the caller passed a table.
  if (!b.seStorage() && storageTable) storageTable->set(b.slot, b.name);
  return StatusTag::Path(result);
}

// What the blank builder works with: the template, its per-board copy and the layout.
struct Blank {
  int slot;
  const BurnOption& option;
  // When pack is false, the template is only unpacked: no archive is packed or checked, and a dump
  // folder is made.
  bool pack;
  std::string name, templ, copy, layout;
};

std::string BlankTemplateCopy(const Blank& b) {
  // The template is made on demand, then copied beside itself under this board's archive name.
  if (!FileExists(b.templ)) {
    PrintDeviceLog(b.slot, "try to use blank factory.tar in mp tool\r\n");
    if (!PrepareFactoryTemplate(b.slot, b.option)) return "CREATE_UNTAR_DIR_GEN_BLANK_FACTORY_FAIL";
    if (!FileExists(b.templ)) return Failed(b.slot, "COPY_FILE_FAIL", "sourceFilePath: " + b.templ + " not found!\r\n");
  }
  if (!CopyFileRetry(b.templ, b.copy)) return "COPY_FACTORY_BACKUP_FAIL";
  PrintDeviceLog(b.slot, "Source: %s \r\n", b.templ.c_str());
  PrintDeviceLog(b.slot, "Destination: %s \r\n", b.copy.c_str());
  PrintDeviceLog(b.slot, "checking Destination: %s\r\n", b.copy.c_str());
  if (!FileExists(b.copy)) return Failed(b.slot, "COPY_FACTORY_BACKUP_FAIL", "Destination: " + b.copy + " not found!\r\n");
  return {};
}

std::string BlankFolders(const Blank& b) {
  const WorkPaths& p = workPaths();
  if (!CleanWorkFolders()) return Failed(b.slot, "CREATE_PC_TMP_FACTORY_DIR_FAIL", NotEmptiedLine());
  PrintDeviceLog(b.slot, "create pc_temp_mvx_tool_tmp_factory_file_path \r\n");
  if (!CreateMultiDir(p.TmpFactoryDir)) return "CREATE_PC_TMP_FACTORY_DIR_FAIL";
  if (!b.pack) {
    PrintDeviceLog(b.slot, "create pc_temp_mvx_tool_dump_file_path.\r\n");
    if (!CreateMultiDir(p.DumpDir)) return "CREATE_PC_TMP_DUMP_DIR_FAIL";
  }
  // This runs on every blank build, after the work folders are emptied; the factory build instead
  // runs it once before its loop.
  if (!prepareTarCommand(b.slot)) return Failed(b.slot, "PREPARE_TAR_CMD_FAIL", "prepareTarCommand failed");
  return {};
}

// The template's per-board copy unpacked into the factory folder, with the layout beside it.
std::string BlankUnpack(const Blank& b) {
  const WorkPaths& p = workPaths();
  const std::string archive = p.TempToolDir + b.name;
  PrintDeviceLog(b.slot, "check pc_temp_mvx_tool_factory_tar_file_path exist ? \r\n");
  // The leftover factory.tar is deleted only when present, and a failed delete ends the build.
  if (FileExists(p.TempToolFactoryTar)) {
    PrintDeviceLog(b.slot, "delete pc temp factory.tar.\r\n");
    if (!DeleteFileRetry(p.TempToolFactoryTar))
      return Failed(b.slot, "DELETE_PC_TEMP_FACTOY_TAR_FAIL", "delete pc temp factory.tar failed.\r\n");
  }
  if (!DeleteFileRetry(archive)) return Failed(b.slot, "DELETE_FILE_FAIL", "delete file path failed - pc temp " + b.name);
  PrintDeviceLog(b.slot, "move factory %s to pc_temp_mvx_tool_file_factory_path \r\n", b.copy.c_str());
  // The per-board copy is moved away, so the next build's BlankTemplateCopy makes a fresh copy.
  if (!MoveFileReplaceRetry(b.copy, archive))
    return Failed(b.slot, "MOVE_FILE_FAIL", "move factory.tar to pc temp file failed\r\n");
  PrintDeviceLog(b.slot, "untar factory.tar \r\n");
  PrintDeviceLog(b.slot, "call process tar xvf pc tmp factory.tar l\r\n");
  if (!RunTarArchiver(" xvf ./" + b.name + " -C tmp/factory", b.slot))
    return ToolFailure("CALL_PROCESS_FAIL_GEN_FACTORY_COMMAND");
  if (!FileExists(b.layout)) return "LAYOUT_FILE_NO_FOUND_FAIL";
  PrintDeviceLog(b.slot, "copy layout: %s to pc_temp_mvx_tool_tmp_factory_layout_file_path \r\n", b.layout.c_str());
  if (!CopyFileRetry(b.layout, p.TmpFactoryLayoutFile)) return "MVX_TOOL_LAYOUT_FILE_NO_FOUND_FAIL";
  // The unpacked archive is removed, so packing starts from no old archive.
  if (!DeleteFileRetry(archive)) return "DELETE_MVX_TOOL_OLD_FACTORY_TAR_FAIL";
  return {};
}

std::string BlankOnce(const Blank& b, int build) {
  PrintDeviceLog(b.slot, "Gen_blank_factory_tar_file : retry count  [%d]\r\n", build);
  for (auto step : {BlankTemplateCopy, BlankFolders, BlankUnpack})
    if (std::string t = step(b); !t.empty()) return t;
  // A build that is not packed ends after the unpack.
  if (!b.pack) return {};
  if (!RunTarArchiver(" cvf ./" + b.name + " tmp/factory", b.slot))
    return ToolFailure("CALL_PROCESS_FAIL_GEN_FACTORY_COMMAND");
  return {};
}

}  // namespace

// For example, slot 3 gives "factory_3_tmp.tar".
std::string FactoryArchiveName(int slot) { return "factory_" + std::to_string(slot) + "_tmp.tar"; }

StatusTag Gen_factory_tar_file(int slot, const SlotTextTable& macTable, const SlotTextTable& snTable,
                               const BurnOption& option, const SlotTextTable* storageTable) {
  const std::string folder = PackageFolderFor(option);
  const Build b{slot, option, macTable, snTable, FactoryArchiveName(slot), TemplatePath(folder), LayoutPath(folder)};
  if (!prepareTarCommand(slot)) return StatusTag::Fail(Failed(slot, "PREPARE_TAR_CMD_FAIL", "prepareTarCommand failed"));
  // The loop ends only through a return: a pass, a failed step, a gone board, or the fifth failed
  // check.
  for (int build = 0;;) {
    if (std::string t = BuildOnce(b, build); !t.empty()) return StatusTag::Fail(t);
    // The archive is checked in the tool folder before Finish moves it.
    const std::string checked = Check(slot, workPaths().TempToolDir + b.name, !b.seStorage());
    if (checked.empty()) return Finish(b, storageTable);
    if (checked == kBoardGoneTag) return StatusTag::Fail(checked);  // no build helps a board that has gone
    if (++build == kBuilds) return KeepFailedArchive(slot, b.name, checked, "move failed factory.tar to %s\r\n");
  }
}

}  // namespace station

namespace station {

StatusTag Gen_blank_factory_tar_file(const std::string& packageFolder, int slot, const BurnOption& option,
                                     int packFlag) {
  const std::string name = FactoryArchiveName(slot);
  const Blank b{slot, option, packFlag != 0, name, TemplatePath(packageFolder),
                workPaths().AppDir + "/UnTarTmp" + packageFolder + "/" + name, LayoutPath(packageFolder)};
  const std::string archive = workPaths().TempToolDir + name;
  // Nothing is cleaned or made through a work folder that is refused.
  if (!PrepareWorkFolder(slot)) return StatusTag::Fail(Failed(slot, "PREPARE_TAR_CMD_FAIL", "prepareTarCommand failed"));
  if (!b.pack) PrintDeviceLog(slot, "Gen_blank_factory_tar_file : enter,only upgrade fw\r\n");
  for (int build = 0;;) {
    if (std::string t = BlankOnce(b, build); !t.empty()) return StatusTag::Fail(t);
    if (!b.pack) {
      PrintDeviceLog(slot, "The compressed file is not executed.\r\n");
      // "PASS" stands in the path's place when nothing was packed.
      return StatusTag::Path("PASS");
    }
    // A blank archive is checked without expecting a key.
    const std::string checked = Check(slot, archive, false);
    if (checked.empty()) break;
    if (checked == kBoardGoneTag) return StatusTag::Fail(checked);
    if (++build == kBuilds) return KeepFailedArchive(slot, name, checked, "move failed factory.tar to %s\r\n");
  }
  // Unlike Finish, the head is recalculated in place and the archive stays in the tool folder,
  // whose path is returned.
  if (!RecalculateTarHead(archive, option, kTarHeadBuilt)) return StatusTag::Fail("RECALCULATE_FACTORY_HEAD_FAIL");
  return StatusTag::Path(archive);
}

}  // namespace station
