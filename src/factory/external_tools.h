#pragma once
// The outside programs of the factory data, run as child processes: the archiver (the
// system's GNU tar, copied into the work folder as "tar.exe"), the key-bag generator that
// hands out the next secure key, and the key-bag viewer that reports the key bag's counters
// (tools/keybag). Every run must end by itself with status 0 within its time-out; a run past
// its time-out is ended and counts as failed. An archiver or viewer run for a job whose board
// goes meanwhile (plat::DeviceRemoved), or that is stopped, is ended at once and counts as
// failed too: its work is of no use. The generator is the exception: it raises the bag's
// counter before it writes the key out, so ending it half-way would spend a key that nobody
// gets; only its time-out ends it.
#include <cstdint>
#include <string>

#include "foundation/process_runner.h"

namespace station {

constexpr int64_t kArchiverTimeoutMs = 120000;
constexpr int64_t kKeyBagGeneratorTimeoutMs = 120000;
constexpr int64_t kKeyBagViewerTimeoutMs = 150000;

// Every archiver run writes ustar archives: the option goes into the child's environment only.
inline constexpr const char* kArchiverEnvironment = "TAR_OPTIONS=--format=ustar";
inline constexpr const char* kKeyBagViewerName = "keybag-view";

// The failure tag of the factory-data steps for a board that has gone (plat::DeviceRemoved):
// no key is taken for it and no tool runs on for it; the step fails as the exchange it can no
// longer have.
inline constexpr const char* kBoardGoneTag = "DEVICE_REMOVED_FAIL";

// The tag a caller hands back for a tool run that failed: kBoardGoneTag when the calling job's
// board has gone (which also ends the run), else `tag`.
std::string ToolFailure(const char* tag);

// The viewer in the tool folder, and the counters it writes: KeyTempDir + "nowidx.txt".
std::string KeyBagViewerExe();
std::string KeyIndexFile();

// Runs TempToolTarExe with `commandLine` (split as a command line is split; the exact lines
// begin with a blank, so the program name is empty) in TempToolDir; true when it ended with 0.
bool RunTarArchiver(const std::string& commandLine, int slot);

// Runs KeyBagGeneratorExe ("./keybag-gen") in the tool folder and waits for its end, whatever
// the calling job is told meanwhile (a stop, its board's removal): true when it ended with 0.
bool RunKeyBagGenerator(int slot);

// Runs the viewer in the tool folder, its outcome lines in slot 0's log.
ChildRun RunKeyBagViewer();

}  // namespace station
