#include "platform/os.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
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

#if !defined(_WIN32)
extern char** environ;
#endif

namespace lumivex::os {

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace

fs::path home_dir() {
#if defined(_WIN32)
    std::string profile = env("USERPROFILE");
    if (!profile.empty()) return fs::u8path(profile);
    return fs::u8path(env("HOMEDRIVE") + env("HOMEPATH"));
#else
    std::string home = env("HOME");
    if (!home.empty()) return fs::path(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path("/");
#endif
}

fs::path user_data_root() {
#if defined(_WIN32)
    if (const wchar_t* appdata = _wgetenv(L"APPDATA"); appdata && *appdata)
        return fs::path(appdata);
    return home_dir() / "AppData" / "Roaming";
#elif defined(__APPLE__)
    return home_dir() / "Library" / "Application Support";
#else
    return home_dir() / ".local" / "share";
#endif
}

fs::path desktop_dir() { return home_dir() / "Desktop"; }

fs::path downloads_dir() { return home_dir() / "Downloads"; }

fs::path executable_path() {
#if defined(_WIN32)
    std::wstring buffer(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return fs::weakly_canonical(fs::path(buffer));
#elif defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    _NSGetExecutablePath(buffer.data(), &size);
    return fs::weakly_canonical(fs::path(buffer.c_str()));
#else
    return fs::canonical("/proc/self/exe");
#endif
}

void open_url(const std::string& url) noexcept {
    try {
#if defined(_WIN32)
        std::wstring wide(url.begin(), url.end()); // the URL is plain ASCII
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
#if defined(__APPLE__)
        const char* opener = "open";
#else
        const char* opener = "xdg-open";
#endif
        // Spawned directly, never through a shell; the child is reaped in the
        // background so no zombie is left behind.
        std::string program = opener;
        std::string argument = url;
        char* argv[] = {program.data(), argument.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) == 0) {
            std::thread([pid] {
                int status = 0;
                waitpid(pid, &status, 0);
            }).detach();
        }
#endif
    } catch (...) {
        // Opening the browser is a convenience; the operator can type the URL.
    }
}

} // namespace lumivex::os
