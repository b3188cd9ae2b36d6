// The operating system's folders, executable path and URL opening.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>

namespace lumivex::os {

// The user's home directory (HOME, or the account database).
std::filesystem::path home_dir();

// The data directory root for the system: APPDATA on Windows (or the home's
// AppData/Roaming), ~/Library/Application Support on macOS, ~/.local/share elsewhere.
std::filesystem::path user_data_root();

std::filesystem::path desktop_dir();   // <home>/Desktop
std::filesystem::path downloads_dir(); // <home>/Downloads

// The running executable, absolute, symbolic links resolved.
std::filesystem::path executable_path();

// The calendar time of `when` in the local time zone (thread-safe).
std::tm local_time(std::time_t when);

// Opens the URL in the default browser without a shell; the result is ignored.
void open_url(const std::string& url) noexcept;

} // namespace lumivex::os
