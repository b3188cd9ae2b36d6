/*
 * Answers where the user's folders and the executable are, converts times to local calendar time,
 * starts detached threads and opens URLs. Windows, macOS and other POSIX branches are chosen at
 * compile time. The per-system rules for the data root and the URL opener are pure functions of a
 * System value, and the live functions feed them THIS_SYSTEM and environment values. open_url uses
 * start_thread, either to run the shell call on Windows or to reap the spawned opener elsewhere.
 */
#include "platform/os.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>

#include <objbase.h>
#include <process.h>
#include <shellapi.h>
#include <shlobj.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/crash.h"

#if !defined(_WIN32)
// The environment that posix_spawnp passes on, so the opener inherits this process's variables.
extern char** environ;
#endif

namespace lumivex::os {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
// Windows keeps the environment in UTF-16; the narrow view would mangle any
// character outside the ANSI code page.
std::wstring wide_env(const wchar_t* name) {
    // An unset variable reads as empty, as a set but empty one does; callers treat both as absent.
    const wchar_t* value = _wgetenv(name);
    return value ? std::wstring(value) : std::wstring();
}

std::wstring widen(const std::string& utf8) {
    if (utf8.empty())
        return {};
    // The first call measures the UTF-16 length and the second fills it. The two UTF-8 bytes of
    // "é" become one wide character.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

// The thread's entry point: takes over the body that start_thread allocated.
unsigned __stdcall run_thread(void* owned) noexcept {
    // Taking ownership frees the body when the thread returns; noexcept makes an escaping
    // exception end the process.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(owned));
    (*body)();
    return 0;
}
#else
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}
#endif

} // namespace

fs::path home_dir() {
#if defined(_WIN32)
    // Tried in order: USERPROFILE, then HOMEDRIVE joined with HOMEPATH, then the known profile
    // folder, then C:\.
    if (std::wstring profile = wide_env(L"USERPROFILE"); !profile.empty())
        return fs::path(profile);
    std::wstring drive = wide_env(L"HOMEDRIVE");
    std::wstring path = wide_env(L"HOMEPATH");
    if (!drive.empty() && !path.empty())
        return fs::path(drive + path);
    PWSTR known = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known))) {
        fs::path profile(known);
        CoTaskMemFree(known);
        return profile;
    }
    // The known-folder buffer must be freed even when the lookup fails.
    CoTaskMemFree(known);
    return fs::path(L"C:\\");
#else
    // Tried in order: HOME, then the account database entry, then "/".
    std::string home = env("HOME");
    if (!home.empty())
        return fs::path(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return fs::path(pw->pw_dir);
    return fs::path("/");
#endif
}

fs::path user_data_root_for(System system, const fs::path& home, const fs::path& appdata) {
    switch (system) {
    case System::windows:
        // An empty APPDATA falls back to the home's AppData/Roaming, so home /h gives
        // /h/AppData/Roaming.
        return appdata.empty() ? home / "AppData" / "Roaming" : appdata;
    case System::macos:
        return home / "Library" / "Application Support";
    case System::other:
        break;
    }
    return home / ".local" / "share";
}

fs::path user_data_root() {
#if defined(_WIN32)
    return user_data_root_for(THIS_SYSTEM, home_dir(), fs::path(wide_env(L"APPDATA")));
#else
    return user_data_root_for(THIS_SYSTEM, home_dir(), {});
#endif
}

const char* url_opener_for(System system) noexcept {
    switch (system) {
    case System::windows:
        // Windows has no opener program; open_url's Windows branch does not use this value.
        return "";
    case System::macos:
        return "open";
    case System::other:
        break;
    }
    return "xdg-open";
}

fs::path desktop_dir() {
    return home_dir() / "Desktop";
}

fs::path downloads_dir() {
    return home_dir() / "Downloads";
}

fs::path executable_path() {
#if defined(_WIN32)
    // 32768 wide characters holds the longest extended-length path. n excludes the NUL, so the
    // resize trims the unused tail.
    std::wstring buffer(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return fs::weakly_canonical(fs::path(buffer));
#elif defined(__APPLE__)
    uint32_t size = 0;
    // With a zero size the first call fails but reports the bytes needed; c_str() stops the path
    // at the NUL.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    _NSGetExecutablePath(buffer.data(), &size);
    return fs::weakly_canonical(fs::path(buffer.c_str()));
#else
    // canonical resolves the /proc link to the real file and throws if it cannot.
    return fs::canonical("/proc/self/exe");
#endif
}

std::tm local_time(std::time_t when) {
    // The reentrant variants fill this local struct instead of std::localtime's shared buffer; a
    // failed conversion leaves it zero.
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &when);
#else
    localtime_r(&when, &local);
#endif
    return local;
}

void start_thread(std::function<void()> body) {
#if defined(_WIN32)
    // The body moves to the heap because the thread outlives this frame. release() runs only after
    // the start succeeds, so on failure the unique_ptr still frees it.
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    const auto handle = _beginthreadex(nullptr, 0, run_thread, owned.get(), 0, nullptr);
    if (handle == 0)
        throw std::system_error(errno, std::generic_category(), "no thread");
    owned.release(); // the thread's now
    // Closing this handle does not stop the thread; it only leaves nothing to join.
    CloseHandle(reinterpret_cast<HANDLE>(handle));
#else
    std::thread(std::move(body)).detach();
#endif
}

void open_url(const std::string& url) noexcept {
    // Catches any exception from widen, the lambda's copy or start_thread, so the noexcept promise
    // holds and a failed open changes nothing.
    try {
#if defined(_WIN32)
        // The shell's handler for the URL's scheme opens it: no command line
        // is built and no console program is involved. The shell may use COM,
        // so it gets a thread with an apartment of its own.
        start_thread([wide = widen(url)] {
            crash::ThreadSignalStack signal_stack;
            // Uninitialised below only when this succeeded; S_FALSE counts as success and must
            // still be balanced.
            HRESULT com =
                CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
            SHELLEXECUTEINFOW info{};
            info.cbSize = sizeof info;
            // SEE_MASK_NOASYNC makes the call finish before the thread moves on to CoUninitialize;
            // SEE_MASK_FLAG_NO_UI keeps error dialogs from appearing.
            info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
            info.lpVerb = L"open";
            info.lpFile = wide.c_str();
            info.nShow = SW_SHOWNORMAL;
            ShellExecuteExW(&info);
            if (SUCCEEDED(com))
                CoUninitialize();
        });
#else
        const char* opener = url_opener_for(THIS_SYSTEM);
        // Spawned directly, never through a shell; the child is reaped in the
        // background so no zombie is left behind.
        std::string program = opener;
        std::string argument = url;
        // posix_spawnp needs writable char pointers, hence the local copies: argv is the opener,
        // then the URL.
        char* argv[] = {program.data(), argument.data(), nullptr};
        pid_t pid = 0;
        // posix_spawnp looks the opener up on PATH; if it cannot spawn, nothing further happens.
        if (posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) == 0) {
            start_thread([pid] {
                crash::ThreadSignalStack signal_stack;
                int status = 0;
                // Blocks only this thread until the opener exits, collecting its status.
                waitpid(pid, &status, 0);
            });
        }
#endif
    } catch (const std::exception&) {
        // Opening the browser is a convenience; the operator can type the URL.
    }
}

} // namespace lumivex::os
