// The crash log: a failure that ends the process leaves its report in
// ~/Desktop/KELVARO_Bridge_crashlog.txt and on standard error, exit status 1.
// Also the report of a failure that ends only a background thread.
#pragma once

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumivex {

class EventLog;

inline constexpr const char* CRASH_LOG_NAME = "KELVARO_Bridge_crashlog.txt";

// Installs the terminate handler (uncaught exceptions, with the trace of the
// throw site) and handlers for fatal signals.
void install_crash_handler();

// The report for the exception in flight: the trace, then "{type}: {message}".
std::string format_failure_report(std::exception_ptr failure, const std::string& trace);

// The message of a failure: what() for a std::exception, else its type's name.
std::string failure_message(std::exception_ptr failure);

// Inside a catch block at the top of a background thread: the failure report
// on standard error and one "ERROR {what}: {message}" line in the event log
// (when there is one). The process goes on.
void report_thread_failure(EventLog* log, std::string_view what) noexcept;

// A start-up failure that is the operator's to mend, not a fault of the
// program (every web port taken): main reports its message without a trace.
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes the report of a StartupError to the crash log and standard error.
void report_startup_failure(const StartupError& failure) noexcept;

} // namespace lumivex
