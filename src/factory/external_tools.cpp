#include "factory/external_tools.h"

#include "foundation/work_paths.h"
#include "platform/clock.h"

namespace station {

std::string ToolFailure(const char* tag) { return plat::DeviceRemoved() ? kBoardGoneTag : tag; }

std::string KeyBagViewerExe() { return workPaths().ToolWorkDir + "/" + kKeyBagViewerName; }

std::string KeyIndexFile() { return workPaths().KeyTempDir + "nowidx.txt"; }

bool RunTarArchiver(const std::string& commandLine, int slot) {
  const WorkPaths& p = workPaths();
  return call_createProcessStatus(p.TempToolTarExe, commandLine, p.TempToolDir, kArchiverTimeoutMs, slot,
                                  {kArchiverEnvironment})
      .Succeeded();
}

bool RunKeyBagGenerator(int slot) {
  const WorkPaths& p = workPaths();
  // The generator spends the bag's next key before it writes it out: once started, it is let
  // run to its end (or its time-out), so that the key it hands out is never lost.
  const plat::ScopedUncutWaits uncut(plat::Masked::StopAndRemoval);
  return call_createProcessStatus(p.KeyBagGeneratorExe, std::string("./") + kKeyBagGeneratorName, p.ToolWorkDir,
                                  kKeyBagGeneratorTimeoutMs, slot)
      .Succeeded();
}

ChildRun RunKeyBagViewer() {
  return call_createProcessStatus(KeyBagViewerExe(), std::string("./") + kKeyBagViewerName,
                                  workPaths().ToolWorkDir + "/", kKeyBagViewerTimeoutMs, 0);
}

}  // namespace station
