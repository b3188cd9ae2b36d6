/*
 * Writes reports of fatal failures without relying on the heap once a fault has happened. The
 * crash log path is copied into a fixed buffer ahead of time, so a handler only has to open, write
 * and close. On POSIX, the handlers for the listed signals run on an alternate stack, take up to
 * 64 frames with backtrace and write them through backtrace_symbols_fd. On Windows, an
 * unhandled-exception filter unwinds the faulting context itself and prints each frame as module
 * plus offset using hand-written digit routines. Every handler calls claim_or_wait first, writes
 * the report to the log and then to standard error, and ends through exit_failure.
 */
#include "platform/crash.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <typeinfo>

#if !defined(_WIN32)
#include <boost/stacktrace.hpp>
#endif

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>
// Selects the demangling path in demangle and current_exception_type; without it, both return the
// raw or fallback name.
#define LUMIVEX_HAS_CXXABI 1
#endif

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace lumivex::crash {

namespace {

// Set by the first thread that enters claim_or_wait and never cleared, because the process ends
// after that report.
std::atomic<bool> g_crashing{false};

// Room for the fault handler once a thread's own stack is used up: its trace
// and its writes need a few kilobytes.
#if defined(_WIN32)
constexpr ULONG STACK_GUARANTEE = 64 * 1024;
#else
// Used both for the main thread's static alternate stack and for each ThreadSignalStack's heap
// block.
constexpr std::size_t ALTERNATE_STACK_SIZE = 64 * 1024;
#endif

#if defined(_WIN32)

// Kept in UTF-16 so that a home folder outside the ANSI code page still works.
wchar_t g_crash_path[4096];

using Sink = HANDLE;
// INVALID_HANDLE_VALUE is what CreateFileW returns on failure, so open_crash_log's result can be
// compared with NO_SINK directly.
const Sink NO_SINK = INVALID_HANDLE_VALUE;

Sink standard_error() noexcept {
    return GetStdHandle(STD_ERROR_HANDLE);
}

void write_all(Sink sink, const char* data, std::size_t size) noexcept {
    // GetStdHandle gives null when no standard error is attached, and INVALID_HANDLE_VALUE on
    // failure; both skip the write.
    if (sink == nullptr || sink == INVALID_HANDLE_VALUE)
        return;
    while (size > 0) {
        // WriteFile takes a DWORD length, so a large report goes out in chunks of at most
        // 0x40000000 bytes.
        DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        // A failed or empty write ends output to this sink instead of looping forever.
        if (!WriteFile(sink, data, chunk, &written, nullptr) || written == 0)
            return;
        data += written;
        size -= written;
    }
}

Sink open_crash_log() noexcept {
    // Empty after set_log_path rejected an empty or over-long path, so no file is opened.
    if (g_crash_path[0] == L'\0')
        return NO_SINK;
    // CREATE_ALWAYS replaces an earlier log, and share mode 0 keeps other openers out while the
    // report is written.
    return CreateFileW(g_crash_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

void close_sink(Sink sink) noexcept {
    CloseHandle(sink);
}

#else

char g_crash_path[4096];

using Sink = int;
constexpr Sink NO_SINK = -1;

Sink standard_error() noexcept {
    return STDERR_FILENO;
}

void write_all(Sink fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        auto n = ::write(fd, data, size);
        // A failed or zero-byte write, including one interrupted by a signal, abandons this sink
        // instead of retrying.
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Replaces the crash log. The Desktop folder is never created: without it the
// open fails and the report goes to standard error only.
Sink open_crash_log() noexcept {
    if (g_crash_path[0] == '\0')
        return NO_SINK;
    // O_TRUNC replaces an earlier report, and O_CLOEXEC keeps the descriptor out of any child
    // process.
    return ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

void close_sink(Sink fd) noexcept {
    ::close(fd);
}

#endif

void write_text(Sink sink, const char* text) noexcept {
    write_all(sink, text, std::strlen(text));
}

#if defined(_WIN32)

struct FatalException {
    DWORD code;
    const char* name;
    const char* description;
};
// Maps the exception codes that have a readable name. Any other code is named by its hex value in
// on_unhandled_exception.
constexpr FatalException FATAL_EXCEPTIONS[] = {
    {EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION", "Access violation"},
    {EXCEPTION_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW", "Stack overflow"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION", "Illegal instruction"},
    {EXCEPTION_PRIV_INSTRUCTION, "EXCEPTION_PRIV_INSTRUCTION", "Privileged instruction"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO", "Integer division by zero"},
    {EXCEPTION_INT_OVERFLOW, "EXCEPTION_INT_OVERFLOW", "Integer overflow"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "EXCEPTION_FLT_DIVIDE_BY_ZERO",
     "Floating-point division by zero"},
    {EXCEPTION_FLT_INVALID_OPERATION, "EXCEPTION_FLT_INVALID_OPERATION",
     "Floating-point invalid operation"},
    {EXCEPTION_IN_PAGE_ERROR, "EXCEPTION_IN_PAGE_ERROR", "In-page error"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "EXCEPTION_DATATYPE_MISALIGNMENT", "Datatype misalignment"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED", "Array bounds exceeded"},
};

// Hex digits into a caller's buffer: nothing here may allocate, the heap may be
// what broke.
char* put_hex(char* out, unsigned long long value, int min_digits) noexcept {
    // Sixteen slots hold every nibble of a 64-bit value, and padding is capped there as well. For
    // example, put_hex(out, 0x1a2b, 8) writes "0x00001a2b" with no terminator, so the caller needs
    // room for up to 18 characters.
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    while (n < min_digits && n < 16)
        digits[n++] = '0';
    *out++ = '0';
    *out++ = 'x';
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

char* put_decimal(char* out, unsigned value) noexcept {
    // Twelve slots are more than the ten digits of any 32-bit unsigned value.
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

// The faulting thread's frames, the faulting instruction first, unwound from
// the exception's context so that the handler's own frames do not show.
int capture_frames(const CONTEXT& fault, void** frames, int max) noexcept {
#if defined(__x86_64__) || defined(_M_X64)
    // A copy, because RtlVirtualUnwind rewrites the context in place at each step.
    CONTEXT context = fault;
    int n = 0;
    // Stops at max frames or when unwinding reaches a zero instruction pointer, which is the end
    // of the chain.
    while (n < max && context.Rip != 0) {
        frames[n++] = reinterpret_cast<void*>(context.Rip);
        DWORD64 image_base = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
        if (function == nullptr) {
            // A leaf function: the return address is on top of the stack.
            context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
            context.Rsp += 8;
            continue;
        }
        void* handler_data = nullptr;
        DWORD64 establisher = 0;
        // Rewrites context to the caller's frame. UNW_FLAG_NHANDLER asks for no exception handler
        // lookup.
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context,
                         &handler_data, &establisher, nullptr);
    }
    return n;
#else
    (void)fault;
    // Outside x64, the trace starts from this function itself, so the handler's own frames come
    // first.
    return static_cast<int>(RtlCaptureStackBackTrace(0, static_cast<DWORD>(max), frames, nullptr));
#endif
}

// " 0# 0x00007ff7c2a61234 in lumivex.exe+0x1234" with its line break, into
// `line` (600 bytes); returns the length.
std::size_t format_frame(char* line, unsigned index, void* address) noexcept {
    char* p = line;
    // The pad keeps the '#' aligned for indexes 0 to 99; only up to 64 frames are taken.
    if (index < 10)
        *p++ = ' ';
    p = put_decimal(p, index);
    *p++ = '#';
    *p++ = ' ';
    p = put_hex(p, reinterpret_cast<unsigned long long>(address), 16);
    HMODULE module = nullptr;
    wchar_t wide[MAX_PATH];
    // FROM_ADDRESS makes the pointer be read as an address inside the module. UNCHANGED_REFCOUNT
    // takes no reference, so nothing has to be released.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module) &&
        GetModuleFileNameW(module, wide, MAX_PATH) > 0) {
        const wchar_t* base = wide;
        // Leaves base after the last separator, so only the file name is printed.
        for (const wchar_t* c = wide; *c; ++c)
            if (*c == L'\\' || *c == L'/')
                base = c + 1;
        std::memcpy(p, " in ", 4);
        p += 4;
        // The source length -1 counts the terminator in n. The 400-byte cap keeps the whole line
        // under 600 bytes.
        int n = WideCharToMultiByte(CP_UTF8, 0, base, -1, p, 400, nullptr, nullptr);
        if (n > 0)
            p += n - 1; // without the terminator
        *p++ = '+';
        // The HMODULE is the module's load address: 0x7ff7c2a61234 in a module at 0x7ff7c2a60000
        // gives "+0x1234". If the lookup fails, the line keeps only its index and address.
        p = put_hex(p,
                    reinterpret_cast<unsigned long long>(address) -
                        reinterpret_cast<unsigned long long>(module),
                    1);
    }
    *p++ = '\n';
    return static_cast<std::size_t>(p - line);
}

void write_frame(Sink sink, unsigned index, void* address) noexcept {
    char line[600];
    write_all(sink, line, format_frame(line, index, address));
}

void write_exception_report(Sink sink, const FatalException& fault, void* const* frames,
                            int count) noexcept {
    write_text(sink, "Fatal exception, most recent call first:\n");
    for (int i = 0; i < count; ++i)
        write_frame(sink, static_cast<unsigned>(i), frames[i]);
    write_text(sink, fault.name);
    write_text(sink, ": ");
    write_text(sink, fault.description);
    write_text(sink, "\n");
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
    claim_or_wait();
    DWORD code = info->ExceptionRecord->ExceptionCode;
    // Unknown codes keep their number in the name: "EXCEPTION_0xc0000409".
    char unknown_name[32] = "EXCEPTION_";
    // Writes just after "EXCEPTION_"; ten characters plus 10 hex characters and a terminator fit
    // in 32.
    put_hex(unknown_name + 10, code, 8);
    FatalException fault{code, unknown_name, "Fatal exception"};
    // If nothing matches, the generic fault built from unknown_name stays.
    for (const auto& known : FATAL_EXCEPTIONS)
        if (known.code == code)
            fault = known;
    void* frames[64];
    int count = capture_frames(*info->ContextRecord, frames, 64);
    Sink log = open_crash_log();
    if (log != NO_SINK) {
        write_exception_report(log, fault, frames, count);
        close_sink(log);
    }
    write_exception_report(standard_error(), fault, frames, count);
    exit_failure();
}

#else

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

void write_signal_report(Sink fd, const FatalSignal& signal, void* const* frames,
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
    // Used only if number is missing from FATAL_SIGNALS; every installed signal is in the table.
    FatalSignal signal{number, "SIGNAL", "Fatal signal"};
    for (const auto& known : FATAL_SIGNALS)
        if (known.number == number)
            signal = known;
    void* frames[64];
    // The frames include this handler and the signal trampoline above the faulting code.
    int count = ::backtrace(frames, 64);
    Sink fd = open_crash_log();
    if (fd != NO_SINK) {
        write_signal_report(fd, signal, frames, count);
        close_sink(fd);
    }
    write_signal_report(standard_error(), signal, frames, count);
    exit_failure();
}

#endif

} // namespace

void set_log_path(const std::filesystem::path& path) noexcept {
    const auto& native = path.native();
    // native is UTF-16 on Windows and narrow elsewhere, matching g_crash_path. With 4096 slots, at
    // most 4095 characters fit, leaving room for the terminator.
    if (native.empty() || native.size() >= std::size(g_crash_path)) {
        g_crash_path[0] = 0;
        return;
    }
    // Copies the terminator too, so open_crash_log gets a complete string.
    std::memcpy(g_crash_path, native.c_str(), (native.size() + 1) * sizeof g_crash_path[0]);
}

// Takes no claim itself; callers such as on_terminate call claim_or_wait before it.
void write_report(std::string_view report) noexcept {
    Sink log = open_crash_log();
    if (log != NO_SINK) {
        write_all(log, report.data(), report.size());
        close_sink(log);
    }
    write_all(standard_error(), report.data(), report.size());
}

void claim_or_wait() noexcept {
    // exchange returns the earlier value, so only the first caller sees false and goes on to
    // report.
    if (g_crashing.exchange(true)) {
        for (;;) {
#if defined(_WIN32)
            // Blocks this thread for good; the process ends when the reporting thread reaches
            // exit_failure.
            Sleep(INFINITE);
#else
            ::pause();
#endif
        }
    }
}

[[noreturn]] void exit_failure() noexcept {
#if defined(_WIN32)
    // Not ExitProcess: the loader lock or a DLL's detach code must not get a say.
    TerminateProcess(GetCurrentProcess(), 1);
    // Reached only if TerminateProcess returns, and it keeps the function from ever returning.
    std::_Exit(1);
#else
    ::_exit(1);
#endif
}

void install_fault_handlers() {
#if defined(_WIN32)
    // Room for the handler after a stack overflow on the main thread.
    ULONG guarantee = STACK_GUARANTEE;
    // The guarantee covers only the calling thread; other threads get theirs from
    // ThreadSignalStack.
    SetThreadStackGuarantee(&guarantee);
    // No "program stopped working" dialog: the report is the answer.
    SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS);
    SetUnhandledExceptionFilter(on_unhandled_exception);
#else
    // backtrace() loads the unwinder on first use, which is not safe inside a
    // signal handler; doing it once here makes later calls safe enough.
    void* prime[4];
    ::backtrace(prime, 4);

    // Its own stack lets the handler run after a stack overflow.
    static char alternate_stack[ALTERNATE_STACK_SIZE];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    // SA_ONSTACK runs the handler on the alternate stack. SA_RESETHAND restores the default action
    // on entry, so a fault inside the handler ends the process.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    // No extra signals are blocked; a second faulting thread is held back by claim_or_wait.
    sigemptyset(&action.sa_mask);
    for (const auto& signal : FATAL_SIGNALS)
        ::sigaction(signal.number, &action, nullptr);
#endif
}

ThreadSignalStack::ThreadSignalStack() noexcept {
#if defined(_WIN32)
    ULONG guarantee = STACK_GUARANTEE;
    SetThreadStackGuarantee(&guarantee);
#else
    // Each thread needs its own stack, so this one comes from the heap rather than static storage.
    _memory = std::malloc(ALTERNATE_STACK_SIZE);
    if (!_memory)
        return;
    stack_t stack{};
    stack.ss_sp = _memory;
    stack.ss_size = ALTERNATE_STACK_SIZE;
    // On failure the memory is released at once and _memory is left null, so the destructor does
    // nothing.
    if (::sigaltstack(&stack, nullptr) != 0) {
        std::free(_memory);
        _memory = nullptr;
    }
#endif
}

ThreadSignalStack::~ThreadSignalStack() {
#if !defined(_WIN32)
    if (!_memory)
        return;
    // The thread may still take a signal after this: never on freed memory.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    // Freed only after SS_DISABLE has taken the stack out of use.
    std::free(_memory);
#endif
}

std::string current_trace() {
#if defined(_WIN32)
    void* frames[64];
    // Leaves this function out.
    USHORT count = RtlCaptureStackBackTrace(1, 64, frames, nullptr);
    std::string trace;
    char line[600];
    for (USHORT i = 0; i < count; ++i)
        trace.append(line, format_frame(line, i, frames[i]));
    return trace;
#else
    // Skipping one frame leaves current_trace out, as on Windows; at most 64 frames.
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
#endif
}

std::string demangle(const char* name) {
#if defined(LUMIVEX_HAS_CXXABI)
    int status = 0;
    // The result is allocated with malloc and must be released with free; status 0 means success.
    // On failure the mangled name is returned unchanged.
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && readable ? readable : name;
    std::free(readable);
    return result;
#else
    return name;
#endif
}

std::string current_exception_type() {
#if defined(LUMIVEX_HAS_CXXABI)
    // Null when no exception is being handled, as when terminate was called directly.
    const std::type_info* info = abi::__cxa_current_exception_type();
    return info ? demangle(info->name()) : "unknown exception";
#else
    return "unknown exception";
#endif
}

} // namespace lumivex::crash
