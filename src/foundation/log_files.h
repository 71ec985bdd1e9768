#pragma once
// The files a board run leaves under the station folder's "log" folder: debug and error logs
// (one file per slot and second, named by time stamp and slot, holding the device logs saved
// in that second one after the other) and the history log (one line per finished run, one
// file per day and slot). Failures are shown to the operator in a message box (caption
// "ERROR") that blocks the calling thread until answered.
#include <string>

namespace station {

// Writes `logText`, `middleText` and `errorText`, in that order, to the file
// log/error_log/<stamp>-icon-<icon>.txt when `errorText` is not empty, else
// log/debug_log/<stamp>-icon-<icon>.txt; stamp like 2026Y-12M-09D-10h-05m-07s. A file of the
// same name (written in the same second for the same icon, by this thread or another) keeps
// its text: the three texts follow it, and two writers' texts never mix. True when the file
// was written.
bool WriteLogFile(int icon, const std::string& errorText, const std::string& middleText,
                  const std::string& logText);

// Writes the icon's device log to a debug log file and empties it; an empty log writes nothing,
// and so does a job whose slot has been bound again since it started (slot_claim.h).
void SaveDeviceLog(int icon);

// Appends one history line to log/history_log/<date>-TreadCont-<icon>-.txt. keyName and
// imageName are reduced to their file names ("NULL" stays; an empty one writes nothing and
// gives 0); keyNowCont is written as its number minus 1 unless it is "NULL". Nonzero when
// the line was written.
int WriteHistoryLog(int icon, const std::string& mac, const std::string& keyNowCont,
                    const std::string& keyMax, const std::string& keyName,
                    const std::string& imageName, const std::string& timeConsuming);

}  // namespace station
