// The crash log: a failure that ends the process leaves its report in
// ~/Desktop/KELVARO_Bridge_crashlog.txt and on standard error, exit status 1.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace lumivex {

inline constexpr const char* CRASH_LOG_NAME = "KELVARO_Bridge_crashlog.txt";

// Installs the terminate handler (uncaught exceptions, with the trace of the
// throw site) and handlers for fatal signals.
void install_crash_handler();

// The report for the exception in flight: the trace, then "{type}: {message}".
std::string format_failure_report(std::exception_ptr failure, const std::string& trace);

} // namespace lumivex
