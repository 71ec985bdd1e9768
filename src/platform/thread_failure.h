#pragma once
// A thread that the system cannot give (no room for its stack, no more threads allowed) is no
// reason to end the station: the code that asked for it goes on without it, and tells the
// refusal to one report, which the station points at its main log.
#include <system_error>

namespace plat {

// Receives the name of the thread that could not be made and the system's reason.
using ThreadFailureReport = void (*)(const char* thread, const char* reason);

// Sets the report; nullptr tells refusals to nobody.
void SetThreadFailureReport(ThreadFailureReport report);

// Tells the report that the thread `thread` could not be made, for the reason `e` gives.
void ReportThreadFailure(const char* thread, const std::system_error& e);

}  // namespace plat
