// The operating system's folders, executable path and URL opening.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

namespace lumivex::os {

// Whose conventions for folders and opening URLs apply. Each system's rules
// are plain functions of their inputs below, so that every one of them is
// compiled and tested on any build machine, not only on its own system.
enum class System { windows, macos, other };
#if defined(_WIN32)
inline constexpr System THIS_SYSTEM = System::windows;
#elif defined(__APPLE__)
inline constexpr System THIS_SYSTEM = System::macos;
#else
inline constexpr System THIS_SYSTEM = System::other;
#endif

// The user's home directory (HOME, or the account database; USERPROFILE on Windows).
std::filesystem::path home_dir();

// The data directory root for the system: APPDATA on Windows (or the home's
// AppData/Roaming), ~/Library/Application Support on macOS, ~/.local/share elsewhere.
std::filesystem::path user_data_root();
// The same rule for any system, given the home folder and the APPDATA value
// (empty when unset; only Windows reads it).
std::filesystem::path user_data_root_for(System system, const std::filesystem::path& home,
                                         const std::filesystem::path& appdata);

// The program that hands a URL to the default browser (macOS: open; others:
// xdg-open); empty on Windows, where the shell opens it without a program.
const char* url_opener_for(System system) noexcept;

std::filesystem::path desktop_dir();   // <home>/Desktop
std::filesystem::path downloads_dir(); // <home>/Downloads

// The running executable, absolute, symbolic links resolved.
std::filesystem::path executable_path();

// The calendar time of `when` in the local time zone (thread-safe).
std::tm local_time(std::time_t when);

// Opens the URL in the default browser without a shell; the result is ignored.
void open_url(const std::string& url) noexcept;

// Runs `body` on a new detached thread; throws std::system_error when no
// thread can be started. An exception that escapes `body` ends the process.
// On Windows the thread comes straight from the C runtime, not through
// std::thread: the threads library under it there (winpthreads) recycles the
// record of a detached thread that is ending while a new thread may already
// have been given it, and that new thread then never runs its body or reads a
// null argument (seen under Wine as a switcher link that never started).
void start_thread(std::function<void()> body);

} // namespace lumivex::os
