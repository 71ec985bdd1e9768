/*
 * Starts children with posix_spawn and waits for them by checking waitpid with WNOHANG between
 * short sleeps or polls on a pidfd. SpawnProcess builds argument and environment arrays as
 * null-ended pointer lists over strings that must outlive the spawn call. WaitProcess counts its
 * deadline on the station clock only, while WaitProcessPatient and the unlimited wait also measure
 * real time. EndProcess kills and reaps a child. DetachProcess hands a running child to a detached
 * reaper thread, or else to a shared list of ids that each later DetachProcess sweeps.
 */
#include "platform/process.h"

#include <spawn.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/thread_failure.h"

extern char** environ;

namespace plat {

namespace {
// kPollMs bounds one sleep between two waitpid checks; kSliceMs bounds one poll on a pidfd, so a
// stop request is seen within that time.
constexpr int64_t kPollMs = 10;
constexpr int kSliceMs = 50;
}

namespace {

int64_t RealMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// An entry without '=' is its own name: find gives npos and substr then takes the whole string.
std::string VariableName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The caller's environment with `extra` put over it.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  // A caller entry is dropped when `extra` has the same name, and all of `extra` is appended; for
  // example PATH=/bin and HOME=/h with extra PATH=/x give HOME=/h, PATH=/x.
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = VariableName(entry);
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [&](const std::string& x) { return VariableName(x) == name; });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> Pointers(const std::vector<std::string>& words) {
  std::vector<char*> p;
  // The pointers point into `words`, so those strings must stay alive and unchanged until
  // posix_spawn has returned.
  for (const std::string& w : words) p.push_back(const_cast<char*>(w.c_str()));
  p.push_back(nullptr);
  return p;
}

}  // namespace

pid_t SpawnProcess(const std::string& program, const std::vector<std::string>& argv,
                   const std::string& cwd) {
  return SpawnProcess(program, argv, cwd, SpawnOptions{});
}

pid_t SpawnProcess(const std::string& program, const std::vector<std::string>& argv,
                   const std::string& cwd, const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions)) {
    errno = e;
    return -1;
  }
  posix_spawnattr_t attr;
  if (int e = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    errno = e;
    return -1;
  }
  int err = 0;
  // Each step runs only when the ones before it succeeded, so `err` keeps the first failure;
  // closefrom 3 leaves the child only its standard input, output and error.
  if (!cwd.empty()) err = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (!err) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A group id of 0 together with POSIX_SPAWN_SETPGROUP makes the child's own pid its group id,
  // which EndProcess's kill(-pid) relies on.
  if (!err && options.ownProcessGroup) err = posix_spawnattr_setpgroup(&attr, 0);
  if (!err && options.ownProcessGroup) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> words = argv;
  // An empty argv still gives the child an argv[0], the program path.
  if (words.empty()) words.push_back(program);
  std::vector<char*> args = Pointers(words);
  const std::vector<std::string> env =
      options.environment.empty() ? std::vector<std::string>{} : ChildEnvironment(options.environment);
  std::vector<char*> envp = Pointers(env);

  pid_t pid = -1;
  // Without extra entries `envp` holds only its null, and the caller's environ is passed unchanged
  // instead.
  if (!err)
    err = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(),
                      options.environment.empty() ? environ : envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err) {
    // posix_spawn returns its error instead of setting errno, so it is copied there for the
    // caller.
    errno = err;
    return -1;
  }
  return pid;
}

namespace {

// Why a wait that its token ended was cut short: the thread's stop, or its device's removal.
WaitOutcome CutShort() { return StopRequested() ? WaitOutcome::Stopped : WaitOutcome::Removed; }

// A child waited for without a limit is waited for in real time (it runs in real time whatever
// the clock), in slices so that a request of `ends` ends the wait.
WaitOutcome WaitUnlimited(pid_t pid, int* status, std::stop_token ends) {
  // The pidfd becomes readable when the child ends, which wakes poll at once; when pidfd_open
  // fails, the loop sleeps kPollMs on the real clock instead.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (pidfd >= 0) close(pidfd);
      if (status) *status = st;
      return WaitOutcome::Exited;
    }
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 means the child still runs; only then is the stop token consulted.
    if (r < 0 || ends.stop_requested()) {
      if (pidfd >= 0) close(pidfd);
      return r < 0 ? WaitOutcome::Failed : CutShort();
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, kSliceMs);
    } else {
      RealClock().SleepMs(kPollMs, ends);
    }
  }
}

// Children whose reaper thread could not be made: each later DetachProcess reaps those of them
// that have ended.
std::mutex g_unreapedLock;
std::vector<pid_t> g_unreaped;

void ReapEndedChildren() {
  std::lock_guard g(g_unreapedLock);
  std::erase_if(g_unreaped, [](pid_t pid) {
    int st;
    pid_t r;
    while ((r = waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {
    }
    return r != 0;  // reaped, or no longer a child of ours
  });
}

}  // namespace

// A child that this wait gives up on keeps running, whatever becomes of the board a job works
// with: only a stop of the calling thread ends the wait, not its board's removal.
WaitOutcome WaitProcess(pid_t pid, int64_t timeoutMs, int* status) {
  if (timeoutMs < 0) return WaitUnlimited(pid, status, CurrentStopToken());
  Clock& clk = clock();
  // With the clock at 1000 and a time-out of 300 the deadline is 1300; at 1295 the sleep is 5 ms,
  // not 10.
  const int64_t deadline = clk.NowMs() + timeoutMs;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (status) *status = st;
      return WaitOutcome::Exited;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitOutcome::Failed;
    }
    const int64_t left = deadline - clk.NowMs();
    if (left <= 0) return WaitOutcome::TimedOut;
    // SleepMs gives false when the calling thread's stop token was asked to stop.
    if (!clk.SleepMs(left < kPollMs ? left : kPollMs, CurrentStopToken())) return WaitOutcome::Stopped;
  }
}

WaitOutcome WaitProcessPatient(pid_t pid, int64_t timeoutMs, int* status) {
  // The wait token, unlike the stop token WaitProcess uses, also ends when the job's device is
  // removed.
  const std::stop_token ends = CurrentWaitToken();
  if (timeoutMs < 0) return WaitUnlimited(pid, status, ends);
  Clock& clk = clock();
  const int64_t deadline = clk.NowMs() + timeoutMs;
  const int64_t realEnd = RealMs() + clk.PeerPatienceMs(timeoutMs);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  WaitOutcome outcome = WaitOutcome::TimedOut;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == pid) {
      if (status) *status = st;
      outcome = WaitOutcome::Exited;
      break;
    }
    if (r < 0 || ends.stop_requested()) {
      outcome = r < 0 ? WaitOutcome::Failed : CutShort();
      break;
    }
    const int64_t realLeft = realEnd - RealMs();
    // With the real patience spent, a clock still short of its deadline sleeps the rest of it,
    // which moves a fast clock on; a cut sleep gives CutShort, and a spent deadline gives TimedOut
    // without sleeping.
    if (realLeft <= 0) {
      const int64_t left = deadline - clk.NowMs();
      outcome = left > 0 && !clk.SleepMs(left, ends) ? CutShort() : WaitOutcome::TimedOut;
      break;
    }
    // The slice never exceeds the real time left: with 30 ms left, the poll waits 30 ms.
    const int slice = static_cast<int>(std::min<int64_t>(realLeft, kSliceMs));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, slice);
    } else {
      RealClock().SleepMs(std::min<int64_t>(slice, kPollMs), ends);
    }
  }
  // Every path leaves the loop by break, so the pidfd is closed once.
  if (pidfd >= 0) close(pidfd);
  return outcome;
}

void EndProcess(pid_t pid) {
  // kill with 0 or -1 would reach the caller's own group or every process it may signal.
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);  // its group, when it leads one
  ::kill(pid, SIGKILL);
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

void DetachProcess(pid_t pid) {
  // The sweep runs before the pid check, so any call reaps children left over from earlier ones.
  ReapEndedChildren();
  if (pid <= 0) return;
  try {
    std::thread([pid] {
      int st;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    ReportThreadFailure(kReaperThreadName, e);
    std::lock_guard g(g_unreapedLock);
    g_unreaped.push_back(pid);
  }
}

}  // namespace plat
