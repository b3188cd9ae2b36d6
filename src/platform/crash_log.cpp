#include "platform/crash_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>

#include "app/event_log.h"
#include "platform/crash.h"
#include "platform/os.h"

namespace lumivex {

namespace {

// The thread name whose threads overflow their stack as they start (crash
// tests only); empty for every normal run. Written before any thread starts.
char g_overflow_thread[128];

// Recurses until the stack is used up: the frame stays live across the call,
// so the compiler cannot turn the recursion into a loop.
[[gnu::noinline]] std::size_t overflow_stack(std::size_t depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == 0)
        return 0; // never: depth only grows
    return overflow_stack(depth + 1) + static_cast<std::size_t>(frame[0]);
}

[[noreturn]] void on_terminate() noexcept {
    crash::claim_or_wait();
    std::string trace;
    try {
        trace = crash::current_trace();
    } catch (...) {
        // No memory for the trace: the report still names the failure.
    }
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
    if (!report.empty() && report.back() != '\n')
        report += '\n';
    report += type + ": " + message + "\n";
    return report;
}

std::string failure_message(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return crash::current_exception_type();
    }
}

void report_thread_failure(EventLog* log, std::string_view what) noexcept {
    // Reporting must not fail in turn: out of memory here leaves the report
    // unwritten, and the thread still ends quietly.
    try {
        auto failure = std::current_exception();
        std::string report = format_failure_report(failure, "Failure in a background thread (" +
                                                                std::string(what) + "):\n");
        std::fputs(report.c_str(), stderr);
        if (log)
            log->log("ERROR " + std::string(what) + ": " + failure_message(failure), "error");
    } catch (...) {
    }
}

void report_startup_failure(const StartupError& failure) noexcept {
    try {
        // No trace: the program did nothing wrong, the operator has to act.
        std::string report = std::string("Lumivex could not start (this is not a crash).\n") +
                             "lumivex::StartupError: " + failure.what() + "\n";
        crash::write_report(report);
    } catch (...) {
        crash::write_report("lumivex::StartupError\n");
    }
}

ThreadGuard::ThreadGuard(std::string_view name) noexcept {
    if (g_overflow_thread[0] != '\0' && name == g_overflow_thread)
        overflow_stack(1);
}

void install_crash_handler() {
    constexpr std::string_view overflow = "stack-overflow:";
    const char* test = std::getenv(CRASH_TEST_VARIABLE);
    if (test && std::string_view(test).starts_with(overflow) &&
        std::strlen(test) - overflow.size() < sizeof g_overflow_thread)
        std::strcpy(g_overflow_thread, test + overflow.size());
    try {
        crash::set_log_path(os::desktop_dir() / CRASH_LOG_NAME);
    } catch (const std::exception&) {
        // No home folder: reports go to standard error only.
        crash::set_log_path({});
    }
    std::set_terminate(on_terminate);
    crash::install_fault_handlers();
}

} // namespace lumivex
