/*
 * Prepares and removes the folders that archives are unpacked into, without going through symbolic
 * links. FreshUnpackFolder first asks LinkedFolderOnTheWay for a link on the path, then deletes
 * the old tree, then asks WhyFolderNotEmpty whether anything is left, and only then recreates the
 * folder. Each refusal goes through RefuseUnpackFolder, which logs and shows the same text that
 * CannotEmptyText builds.
 */
#include "package/unpack_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/file_utils.h"
#include "foundation/log_boxes.h"
#include "foundation/progress_strip.h"
#include "foundation/station_state.h"
#include "foundation/work_paths.h"
#include "platform/ui.h"

namespace station {

std::string CannotEmptyText(const std::string& folder, const std::string& why, const char* what) {
  return "the folder " + folder + " cannot be emptied: " + why + "; " + what + " is not loaded";
}

void RefuseUnpackFolder(const std::string& folder, const std::string& why, const char* what) {
  const std::string text = CannotEmptyText(folder, why, what);
  PrintLog("%s\r\n", text.c_str());
  ui::MessageBox(text, "ERROR", ui::MB_OK | ui::MB_ICONWARNING);
}

bool FreshUnpackFolder(const std::string& folder, const char* what, ui::Dialog* progress) {
  // The link check comes before any deletion, so nothing is deleted through a link.
  const std::string linked = LinkedFolderOnTheWay(folder);
  if (!linked.empty()) {
    RefuseUnpackFolder(linked, "it is a symbolic link", what);
    return false;
  }
  // The tree is deleted with or without progress display; the removal of the folder itself may
  // fail, and that is acceptable.
  if (FileExists(folder)) {
    StationState& s = state();
    if (progress)
      DeleteDirTree(folder, true, progress, kProgressBarId, &s.UnpackProgressRange, &s.UnpackProgressPos);
    else
      DeleteDirTree(folder, true);
    ::rmdir(folder.c_str());  // a mount point stays: emptied is enough
  }
  // An empty reason means the folder is gone or empty. The check also runs when the folder did not
  // exist beforehand.
  const std::string why = WhyFolderNotEmpty(folder);
  if (!why.empty()) {
    RefuseUnpackFolder(folder, why, what);
    return false;
  }
  CreateDirTree(folder);
  return true;
}

void DropUnpackedTree(const std::string& folder) {
  DeleteDirTree(folder, true);
  ::rmdir(folder.c_str());
  const std::string why = WhyFolderNotEmpty(folder);
  // Nothing is refused here; a leftover tree only gets a log line.
  if (!why.empty()) PrintLog("%s\r\n", CannotEmptyText(folder, why, kPackageNotLoaded).c_str());
}

bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string LinkedFolderOnTheWay(const std::string& folder) {
  const std::string& base = workPaths().AppDir;
  // The folder counts as below the base only with a '/' right after the base. For example,
  // "/st2/x" is not below "/st", while "/st/a" is.
  const bool below = !base.empty() && folder.size() > base.size() && folder.compare(0, base.size(), base) == 0 &&
                     folder[base.size()] == '/';
  // For a folder outside the base, the loop is skipped and only the folder itself is checked at
  // the end.
  size_t at = below ? base.size() : folder.size();
  while (at < folder.size()) {
    const size_t start = folder.find_first_not_of('/', at);
    if (start == std::string::npos) break;  // only separators left
    at = folder.find('/', start);
    if (at == std::string::npos) at = folder.size();
    // Each step is a longer prefix of the path. With base "/st" and folder "/st/a/b", the steps
    // are "/st/a" and then "/st/a/b"; the base itself is never checked.
    const std::string step = folder.substr(0, at);
    struct stat st;
    // A missing step ends the walk with no link found.
    if (::lstat(step.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return step;
  }
  return !below && IsLink(folder) ? folder : std::string();
}

}  // namespace station
