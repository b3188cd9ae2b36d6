/*
 * Sets up the handling of failures that end the process: install_crash_handler points the crash
 * log at the desktop directory, registers on_terminate with std::set_terminate and installs the
 * fault handlers. When terminate is called, on_terminate builds a report with
 * format_failure_report from the current trace and the exception in flight, writes it through the
 * crash module and exits with failure.
 */
#include "debug_hook.h"

#include <string>
#include <typeinfo>

#include "platform/crash.h"
#include "platform/os.h"

namespace lumivex {

namespace {

[[noreturn]] void on_terminate() noexcept {
    crash::claim_or_wait();
    std::string trace;
    // A failure to get the trace still leaves an empty trace, so a report is written anyway.
    try {
        trace = crash::current_trace();
    } catch (...) {
    }
    // std::current_exception is null when terminate was called with no exception in flight, and
    // the report then shows the defaults set below.
    crash::write_report(format_failure_report(std::current_exception(), trace));
    crash::exit_failure();
}

} // namespace

std::string format_failure_report(std::exception_ptr failure, const std::string& trace) {
    std::string type = "std::terminate";
    std::string message = "called without an active exception";
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            type = crash::demangle(typeid(e).name());
            message = e.what();
        } catch (...) {
            type = crash::current_exception_type();
            message.clear();
        }
    }
    std::string report = "Unhandled failure, most recent call first:\n";
    report += trace;
    // The type line always starts on a line of its own. For example, a trace "f" becomes "f\n"
    // before it.
    if (!report.empty() && report.back() != '\n')
        report += '\n';
    report += type + ": " + message + "\n";
    return report;
}

void install_crash_handler() {
    try {
        crash::set_log_path(os::desktop_dir() / CRASH_LOG_NAME);
    } catch (...) {
        // If the desktop directory cannot be found, an empty path is passed and the handlers are
        // still installed.
        crash::set_log_path({});
    }
    std::set_terminate(on_terminate);
    crash::install_fault_handlers();
}

} // namespace lumivex
