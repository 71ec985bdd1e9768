#pragma once
// The two ways an operator loads an installation package, each on a worker thread of its own
// while the main dialog goes on: "open" (button 1067) chooses a file and unpacks it afresh
// into UnTarTmp; "reload img" (button 1145) loads again the package named in SYSTEM.ini from
// the tree the last "open" unpacked. For the NOR flash kind the chosen file is the NOR image
// itself. Both disable the main controls while they work, report a failed load on slot 0
// and in an error log file, and leave no image loaded after a failure. An UnTarTmp that
// cannot be emptied (a link in its place, which is never emptied through, or something in it
// that stays) refuses the load, with a message box and a main-log line naming it, so that
// an older package left in it is never taken for the new one.
namespace station {

// The thread bodies, run here on the calling thread; the parameter is not read and the result
// is 0. Each asks for its load first: from then on ImageLoading is set, the main controls are
// off, no job starts and a job that comes for the package waits. The package is replaced only
// once the running jobs have let it go ("open" shows its file dialog before that wait). Each
// ends, on every path, with ImageLoading 0, the main controls as the busy slots allow (all on
// when no slot is busy) and its running mark cleared; a stop ends the wait for the jobs too.
int OpenImageThread(void* param = nullptr);
int ReloadImageThread(void* param = nullptr);

// Start a thread on the station state's handle, unless one of that kind is still running
// (false then). A finished thread of the kind is joined first. The load is asked for before
// the thread is made, so that the next click already finds it. A thread the system cannot give
// is false too, with a main-log line, and nothing of the load is left asked for.
bool StartOpenImageThread();
bool StartReloadImageThread();

// What a failed load shows: slot 0's failure picture, an error log file with `detail` and
// slot 0's log, then slot 0's log emptied and its busy flag cleared. A busy slot 0 (a job
// prepared for it waits for the package) keeps its picture and flag; the main log shows the
// failure then. A slot 0 whose job is between two passes keeps its log as well: the error log
// file holds the failure without it.
void ReportImageLoadFailure(const char* detail);

}  // namespace station
