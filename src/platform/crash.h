// How a fatal failure leaves the process: the crash log's path held ready so
// that a fault handler only has to open it, reports written without locks,
// and the handlers for faults the operating system raises (signals on POSIX,
// unhandled structured exceptions on Windows). The report's wording for
// exceptions lives with the caller; this layer only writes and exits.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumivex::crash {

// Remembers where reports go. An empty or over-long path means standard error only.
void set_log_path(const std::filesystem::path& path) noexcept;

// Replaces the crash log with `report` (any failure is ignored: the folder is
// never created) and writes it to standard error.
void write_report(std::string_view report) noexcept;

// The first caller returns; a later one (a second failure while the first is
// being reported) waits for the process to end.
void claim_or_wait() noexcept;

// Ends the process at once with status 1: no destructors, no exit handlers.
[[noreturn]] void exit_failure() noexcept;

// Installs handlers for fatal faults (bad memory access, abort, illegal
// instruction, arithmetic faults). Each writes a report whose last line names
// the fault, e.g. "SIGSEGV: Segmentation fault", then exits with status 1.
void install_fault_handlers();

// Room for the fault handler on the calling thread after its stack has
// overflowed: an alternate signal stack of its own on POSIX (threads do not
// inherit the main thread's), a stack guarantee on Windows. Held at the top of
// every thread the program starts; the main thread gets one from
// install_fault_handlers. Failing to get one only costs that thread its report.
class ThreadSignalStack {
public:
    ThreadSignalStack() noexcept;
    ~ThreadSignalStack();
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

private:
    void* _memory = nullptr;
};

// The calling thread's stack, most recent call first, one frame a line. On
// Windows each frame names its module and offset ("lumivex.exe+0x1a2b"),
// which addr2line resolves against the build's own lumivex.exe whatever
// address the loader chose; elsewhere function names and source lines.
std::string current_trace();

// A type name as the source spells it.
std::string demangle(const char* name);

// Inside catch (...): the name of the exception's type, or "unknown exception".
std::string current_exception_type();

} // namespace lumivex::crash
