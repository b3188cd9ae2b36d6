// The crash log: a failure that ends the process leaves its report in
// ~/Desktop/KELVARO_Bridge_crashlog.txt and on standard error, exit status 1.
// Also the report of a failure that ends only a background thread.
#pragma once

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/crash.h"

namespace lumivex {

class EventLog;

inline constexpr const char* CRASH_LOG_NAME = "KELVARO_Bridge_crashlog.txt";

// Installs the terminate handler (uncaught exceptions, with the trace of the
// throw site) and handlers for fatal signals.
void install_crash_handler();

// The environment variable through which the crash tests make one kind of
// thread overflow its stack as it starts: "stack-overflow:{thread name}",
// with a name that ThreadGuard is given (such as "Web request"). Read once by
// install_crash_handler; nothing else sets off the overflow.
inline constexpr const char* CRASH_TEST_VARIABLE = "LUMIVEX_CRASH_TEST";

// Held at the top of every thread the program starts, for the thread's life:
// the thread's own room for the crash report after a stack overflow, and the
// crash tests' trigger for threads of this name.
class ThreadGuard {
public:
    explicit ThreadGuard(std::string_view name) noexcept;

private:
    crash::ThreadSignalStack _signal_stack;
};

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
