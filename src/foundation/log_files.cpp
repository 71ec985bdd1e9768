/*
 * Writes the debug, error and history log files under the work folder's log folder. WriteLogFile
 * stamps the time, makes the folders and picks the error or debug folder by whether an error text
 * was given. It hands the texts to AppendLogTexts, which appends and syncs them under a per-slot
 * mutex; its result becomes a message box only after the lock is gone. SaveDeviceLog moves a
 * device log's text into a debug file and empties the box. WriteHistoryLog builds one
 * comma-separated line and appends it to a file kept per day and slot.
 */
#include "foundation/log_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "foundation/file_utils.h"
#include "foundation/log_boxes.h"
#include "foundation/slot_claim.h"
#include "foundation/station_state.h"
#include "foundation/work_paths.h"
#include "platform/clock.h"
#include "platform/ui.h"

namespace station {

namespace {

struct tm LocalNow() {
  // The wall time comes from the platform clock; localtime_r fills a local struct instead of
  // shared static storage.
  const time_t now = static_cast<time_t>(plat::clock().WallSeconds());
  struct tm local {};
  localtime_r(&now, &local);
  return local;
}

std::string Format(const struct tm& t, const char* format) {
  char buf[64] = {};
  strftime(buf, sizeof buf, format, &t);
  return buf;
}

void ErrorBox(const char* text) { ui::MessageBox(text, "ERROR", ui::MB_OK | ui::MB_ICONWARNING); }

// write may take fewer bytes than asked, so the loop resumes after each partial write; EINTR
// retries, any other error gives false with part of the text possibly written.
bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One lock per slot number: a loader and a job that write a slot's log file of the same second
// append their texts one after the other, never into each other.
std::mutex& LogFileLock(int icon) {
  static std::array<std::mutex, kSlotCount> locks;
  // The modulo keeps any icon, a negative one included after the unsigned cast, inside the array;
  // icons kSlotCount apart share a lock.
  return locks[static_cast<unsigned>(icon) % locks.size()];
}

enum class Appended { Done, NotOpened, Failed, ErrorTextFailed };

// Appends the texts to `file`, made when it is missing, under the slot's lock. The message
// boxes are the caller's, so that none waits for the operator with the lock held.
Appended AppendLogTexts(int icon, const std::string& file, const std::string& errorText,
                        const std::string& middleText, const std::string& logText) {
  std::lock_guard g(LogFileLock(icon));
  // O_APPEND puts each write at the current end of the file, so a file already written this second
  // keeps its text and gains the new texts after it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Appended::NotOpened;
  // Each text is synced before the next is written, so when a later write fails the earlier texts
  // are already on disk. Only a failure on the error text is reported as ErrorTextFailed and gets
  // a message box from the caller.
  if (!WriteAll(fd, logText) || ::fsync(fd) != 0 || !WriteAll(fd, middleText) || ::fsync(fd) != 0) {
    ::close(fd);
    return Appended::Failed;
  }
  if (!WriteAll(fd, errorText) || ::fsync(fd) != 0) {
    ::close(fd);
    return Appended::ErrorTextFailed;
  }
  // A failing close counts as Failed, which the caller returns as false without a message box.
  return ::close(fd) == 0 ? Appended::Done : Appended::Failed;
}

struct LogFolders {
  std::string log, error, debug, history;
};

LogFolders Folders() {
  // The paths are built anew on each call from workPaths().AppDir.
  const std::string log = workPaths().AppDir + "/log";
  return {log, log + "/error_log", log + "/debug_log", log + "/history_log"};
}

// The log, error_log and history_log folders, stopping at the first that cannot be made.
// `historyLine` is the device-log text for a history_log folder that fails.
bool MakeLogFolders(int icon, const LogFolders& f, const char* historyLine) {
  // The debug folder is not made here; WriteLogFile makes it only when it writes a debug file.
  // Only a failing history folder also writes to the device log, with `historyLine` as the format
  // and the folder path as its argument.
  if (!CreateMultiDir(f.log)) {
    ErrorBox("create log directory failed!");
    return false;
  }
  if (!CreateMultiDir(f.error)) {
    ErrorBox("create error_log directory failed!");
    return false;
  }
  if (!CreateMultiDir(f.history)) {
    PrintDeviceLog(icon, historyLine, f.history.c_str());
    ErrorBox("create history_log directory fail!");
    return false;
  }
  return true;
}

// "NULL" stays, empty stays empty (the caller stops), anything else becomes its file name.
std::string NameOf(const std::string& text) {
  if (text == "NULL" || text.empty()) return text;
  return GetFileNameFromPath(text);
}

}  // namespace

bool WriteLogFile(int icon, const std::string& errorText, const std::string& middleText,
                  const std::string& logText) {
  // Two calls for the same icon in the same second build the same stamp and so append to the same
  // file.
  const std::string stamp = Format(LocalNow(), "%YY-%mM-%dD-%Hh-%Mm-%Ss");
  const std::string iconText = std::to_string(icon);
  const LogFolders f = Folders();
  if (!MakeLogFolders(icon, f, "create directory:%s failed!\r\n")) return false;

  std::string file;
  if (!errorText.empty()) {
    file = f.error + "/" + stamp + "-icon-" + iconText + ".txt";
  } else {
    if (!CreateMultiDir(f.debug)) {
      PrintDeviceLog(icon, "create directory:%s failed!\r\n", f.debug.c_str());
      return false;
    }
    file = f.debug + "/" + stamp + "-icon-" + iconText + ".txt";
  }

  switch (AppendLogTexts(icon, file, errorText, middleText, logText)) {
    case Appended::Done:
      return true;
    case Appended::NotOpened:
      ErrorBox("create log file failed!");
      return false;
    case Appended::ErrorTextFailed:
      ErrorBox("write log file failed!");
      return false;
    case Appended::Failed:
      return false;
  }
  // Reached only by a value outside the four enumerators.
  return false;
}

void SaveDeviceLog(int icon) {
  SlotChange change(icon);
  if (!change.allowed()) return;
  const std::string text = DeviceLogText(icon);
  // An empty box writes no file and is left as it is.
  if (text.empty()) return;
  WriteLogFile(icon, "", "", text);
  // The box is emptied whatever WriteLogFile returned.
  SetDeviceLogText(icon, "");
}

int WriteHistoryLog(int icon, const std::string& mac, const std::string& keyNowCont,
                    const std::string& keyMax, const std::string& keyName,
                    const std::string& imageName, const std::string& timeConsuming) {
  const struct tm now = LocalNow();
  const std::string date = Format(now, "%YY-%mM-%dD");
  const std::string time = Format(now, "%Hh-%Mm-%Ss");
  const std::string iconText = std::to_string(icon);

  const std::string key = NameOf(keyName);
  // An empty key or image name returns 0 before any folder is made.
  if (key.empty()) return 0;
  const std::string image = NameOf(imageName);
  if (image.empty()) return 0;
  const std::string count =
      keyNowCont == "NULL" ? keyNowCont : std::to_string(std::atoi(keyNowCont.c_str()) - 1);

  const LogFolders f = Folders();
  if (!MakeLogFolders(icon, f, "create directory:%s fail!\r\n")) return 0;

  const std::string file = f.history + "/" + date + "-TreadCont-" + iconText + "-.txt";
  const std::string line = "Thread=" + iconText + ",MAC=" + mac + ",KeyNowCont=" + count +
                           ",KeyMax=" + keyMax + ",Time=" + time + ",KeyName=" + key +
                           ",ImageNam=" + image + ",time consuming=" + timeConsuming + "\r\n";

  int fd;
  if (!FileExists(file)) {
    // O_EXCL makes the open fail when the file appeared after FileExists, and that ends in the
    // "create history file fail!" box.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      ErrorBox("create history file fail!");
      return 0;
    }
    if (!WriteAll(fd, line)) {
      ::close(fd);
      ErrorBox("write history file fail!");
      return 0;
    }
  } else {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
      ErrorBox("create history file failed!");
      return 0;
    }
    if (!WriteAll(fd, line)) {
      ::close(fd);
      ErrorBox("write history file failed!");
      return 0;
    }
  }
  // The result rests on fsync alone; the close result is not checked.
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  return flushed ? 1 : 0;
}

}  // namespace station
