#include "support/test_env.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testenv {

namespace {

// The default stack size of new threads before LeaveNoRoomForThreads; 0 while it is in force.
size_t g_usualStack = 0;

// Makes `size` the default stack size of new threads.
bool SetDefaultStack(size_t size) {
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return false;
  const bool set = pthread_attr_setstacksize(&attr, size) == 0 && pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return set;
}

}  // namespace

int LeaveNoRoomForThreads() {
  static_assert(sizeof(size_t) == 8, "the refused stack is sized for a 64-bit address space");
  // Past what any 64-bit address space gives a process: the mapping of such a stack fails
  // whatever memory is free, and no stack that an ended thread left for reuse is large enough.
  // The address space itself is not limited: a limit tight enough to refuse a stack leaves the
  // child's other threads (a simulated board's, GLib's) short of memory as well, whenever one
  // of them first allocates after it.
  constexpr size_t kNoRoom = size_t{1} << 60;
  if (g_usualStack == 0) {
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return 90;
    const int got = pthread_attr_getstacksize(&attr, &g_usualStack);
    pthread_attr_destroy(&attr);
    if (got != 0 || g_usualStack == 0) return 90;
  }
  if (!SetDefaultStack(kNoRoom)) return 91;
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    return 0;
  }
  return 92;  // a thread was made all the same
}

bool GiveRoomForThreadsBack() {
  if (g_usualStack == 0 || !SetDefaultStack(g_usualStack)) return false;
  g_usualStack = 0;
  return true;
}

namespace {
std::atomic<int> g_counter{0};
}

ScratchDir::ScratchDir() {
  // Under the system temporary folder: device nodes are sockets, whose paths must stay short.
  auto base = std::filesystem::temp_directory_path() / "fst";
  path_ = base / (std::to_string(getpid()) + "-" + std::to_string(g_counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path& p) {
  const std::string s = ReadFile(p);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  if (const char* v = std::getenv(name.c_str())) {
    had_ = true;
    old_ = v;
  }
  setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

int64_t UntilStartedClock::PeerPatienceMs(int64_t) {
  WaitRealSeconds(10, [&] { return std::filesystem::exists(marker_); });
  return 0;
}

bool WaitRealSeconds(int seconds, const std::function<bool()>& done) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (done()) return true;
    plat::RealClock().SleepMs(10);
  }
  return done();
}

}  // namespace testenv

namespace testenv {

StationFixture::StationFixture() : runtime("STATION_RUNTIME_DIR", (dir / "run").string()) {
  station::CreateNamedMutexes(*station);
}

}  // namespace testenv

namespace testenv {

std::set<int> ThreadIds() {
  std::set<int> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(std::stoi(e.path().filename()));
  return ids;
}

int ThreadsLeftSince(const std::set<int>& before) {
  auto left = [&] {
    const std::set<int> now = ThreadIds();
    return static_cast<int>(std::count_if(now.begin(), now.end(), [&](int id) { return !before.count(id); }));
  };
  Eventually([&] { return left() == 0; });
  return left();
}

int OpenDescriptorCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.is_symlink() ? 1 : 0;
  return n;
}

}  // namespace testenv

namespace testenv {

ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(old_)); }

int ModeOf(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool RewritingClock::Sleep(int64_t ms, std::stop_token stop) {
  if (std::filesystem::is_directory(file_.parent_path())) std::ofstream(file_) << "held";
  return FastClock::Sleep(ms, stop);
}

}  // namespace testenv
