#include "debug_hook.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>

#include <boost/stacktrace.hpp>

#include "platform/os.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace lumivex {

namespace {

// Worked out at installation, so that a signal handler only has to open it.
char g_crash_path[4096];
std::atomic<bool> g_crashing{false};

std::string demangle(const char* name) {
#if defined(_WIN32)
    return name;
#else
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && readable ? readable : name;
    std::free(readable);
    return result;
#endif
}

void write_all(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        auto n = ::write(fd, data, size);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void write_text(int fd, const char* text) noexcept {
    write_all(fd, text, std::strlen(text));
}

// Replaces the crash log. The Desktop folder is never created: without it the
// open fails and the report goes to standard error only.
int open_crash_log() noexcept {
    if (g_crash_path[0] == '\0')
        return -1;
    return ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// A second failure while the first is being reported waits for its exit.
void claim_or_wait() noexcept {
    if (g_crashing.exchange(true))
        for (;;)
            ::pause();
}

[[noreturn]] void on_terminate() noexcept {
    claim_or_wait();
    std::string trace;
    try {
        trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    } catch (...) {
    }
    std::string report = format_failure_report(std::current_exception(), trace);
    int fd = open_crash_log();
    if (fd >= 0) {
        write_all(fd, report.data(), report.size());
        ::close(fd);
    }
    write_all(STDERR_FILENO, report.data(), report.size());
    ::_exit(1);
}

struct FatalSignal {
    int number;
    const char* name;
    const char* description;
};
constexpr FatalSignal FATAL_SIGNALS[] = {
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGABRT, "SIGABRT", "Aborted"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGFPE, "SIGFPE", "Floating-point exception"},
    {SIGILL, "SIGILL", "Illegal instruction"},
};

void write_signal_report(int fd, const FatalSignal& signal, void* const* frames,
                         int count) noexcept {
    write_text(fd, "Fatal signal, most recent call first:\n");
    ::backtrace_symbols_fd(frames, count, fd);
    write_text(fd, signal.name);
    write_text(fd, ": ");
    write_text(fd, signal.description);
    write_text(fd, "\n");
}

// Only async-signal-safe calls from here on (backtrace was primed at install).
void on_fatal_signal(int number) noexcept {
    claim_or_wait();
    FatalSignal signal{number, "SIGNAL", "Fatal signal"};
    for (const auto& known : FATAL_SIGNALS)
        if (known.number == number)
            signal = known;
    void* frames[64];
    int count = ::backtrace(frames, 64);
    int fd = open_crash_log();
    if (fd >= 0) {
        write_signal_report(fd, signal, frames, count);
        ::close(fd);
    }
    write_signal_report(STDERR_FILENO, signal, frames, count);
    ::_exit(1);
}

} // namespace

std::string format_failure_report(std::exception_ptr failure, const std::string& trace) {
    std::string type = "std::terminate";
    std::string message = "called without an active exception";
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            type = demangle(typeid(e).name());
            message = e.what();
        } catch (...) {
#if defined(_WIN32)
            type = "unknown exception";
#else
            const std::type_info* info = abi::__cxa_current_exception_type();
            type = info ? demangle(info->name()) : "unknown exception";
#endif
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

void install_crash_handler() {
    try {
        std::string path = (os::desktop_dir() / CRASH_LOG_NAME).string();
        if (path.size() < sizeof g_crash_path)
            std::memcpy(g_crash_path, path.c_str(), path.size() + 1);
    } catch (...) {
        g_crash_path[0] = '\0';
    }
    std::set_terminate(on_terminate);

    // backtrace() loads the unwinder on first use, which is not safe inside a
    // signal handler; doing it once here makes later calls safe enough.
    void* prime[4];
    ::backtrace(prime, 4);

    // Its own stack lets the handler run after a stack overflow.
    static char alternate_stack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const auto& signal : FATAL_SIGNALS)
        ::sigaction(signal.number, &action, nullptr);
}

} // namespace lumivex
