// What the unit tests need from the system that differs between POSIX and
// Windows (where they run as a cross-built program under Wine).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <stdlib.h>
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#endif

namespace lumivex::testing {

// Polls `pred` for what no wait exists, such as the kernel freeing a port.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

#if defined(_WIN32)
// Files carry no owner/group/other permission bits on Windows.
inline constexpr bool HAS_POSIX_FILE_MODES = false;
// The system's wording of the socket errors that the tests provoke.
inline const std::string ADDRESS_IN_USE_TEXT =
    "Only one usage of each socket address (protocol/network address/port) is normally "
    "permitted.";
inline const std::string ADDRESS_NOT_AVAILABLE_TEXT =
    "The requested address is not valid in its context.";
#else
inline constexpr bool HAS_POSIX_FILE_MODES = true;
inline const std::string ADDRESS_IN_USE_TEXT = "Address already in use";
inline const std::string ADDRESS_NOT_AVAILABLE_TEXT = "Cannot assign requested address";
#endif

// Wine binds a UDP socket meant for one local address to all addresses (its
// way of receiving broadcasts per interface), so on Wine such a bind neither
// fails for a foreign address nor fixes the sender address. Real Windows does
// both like POSIX.
inline bool udp_binds_to_any_address() {
#if defined(_WIN32)
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// Points the home directory (HOME; USERPROFILE on Windows) at `dir` for one
// test and puts the old value back.
class ScopedHome {
public:
    explicit ScopedHome(const std::filesystem::path& dir) {
#if defined(_WIN32)
        if (const wchar_t* old = _wgetenv(L"USERPROFILE"))
            _old = std::filesystem::path(old);
        _wputenv_s(L"USERPROFILE", dir.c_str());
#else
        if (const char* old = std::getenv("HOME"))
            _old = std::filesystem::path(old);
        ::setenv("HOME", dir.c_str(), 1);
#endif
    }
    ~ScopedHome() {
#if defined(_WIN32)
        _wputenv_s(L"USERPROFILE", _old ? _old->c_str() : L"");
#else
        if (_old)
            ::setenv("HOME", _old->c_str(), 1);
        else
            ::unsetenv("HOME");
#endif
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    std::optional<std::filesystem::path> _old;
};

// Makes writes past `bytes` fail for as long as it lives: the file size limit
// stands in for a full disk, since the tests run as root. Windows has no such
// limit; there supported() is false and nothing changes.
class FileSizeLimit {
public:
    static constexpr bool supported() {
#if defined(_WIN32)
        return false;
#else
        return true;
#endif
    }
#if defined(_WIN32)
    explicit FileSizeLimit(unsigned long long) {}
#else
    explicit FileSizeLimit(rlim_t bytes) {
        _handler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &_old);
        rlimit small = _old;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &_old);
        std::signal(SIGXFSZ, _handler);
    }

private:
    rlimit _old{};
    void (*_handler)(int) = nullptr;
#endif
public:
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
};

// The exit status of a command run through std::system or pclose, -1 when it
// did not exit normally.
inline int command_exit_status(int status) {
#if defined(_WIN32)
    return status;
#else
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

} // namespace lumivex::testing
