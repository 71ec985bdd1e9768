/*
 * Keeps one process-wide report function in an atomic pointer, so any thread may set it or call
 * it.
 */
#include "platform/thread_failure.h"

#include <atomic>

namespace plat {

namespace {
std::atomic<ThreadFailureReport> g_report{nullptr};
}

void SetThreadFailureReport(ThreadFailureReport report) { g_report.store(report); }

void ReportThreadFailure(const char* thread, const std::system_error& e) {
  // A single load means a concurrent SetThreadFailureReport cannot swap the function between the
  // check and the call.
  if (ThreadFailureReport report = g_report.load()) report(thread, e.what());
}

}  // namespace plat
