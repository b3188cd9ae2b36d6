// The per-user folders, the executable's path and whole-file replacement, on
// whichever system the tests run (natively, or as a Windows build under Wine).
#include "config/paths.h"
#include "platform/files.h"
#include "platform/os.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#if defined(_WIN32)
#include <stdlib.h>
#endif

namespace fs = std::filesystem;
using namespace lumivex;

namespace {

#if defined(_WIN32)
using EnvChar = wchar_t;
#define LV_ENV(text) L##text
// Empty optional when _wgetenv finds no such variable.
std::optional<std::wstring> get_env(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value ? std::optional<std::wstring>(value) : std::nullopt;
}
// An absent value is passed as an empty string, which _wputenv_s takes as removing the variable.
void put_env(const wchar_t* name, const std::optional<std::wstring>& value) {
    _wputenv_s(name, value ? value->c_str() : L"");
}
#else
using EnvChar = char;
#define LV_ENV(text) text
std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}
// setenv overwrites any current value; an empty optional removes the variable instead.
void put_env(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}
#endif

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    using String = std::basic_string<EnvChar>;
    // Reads the old value before writing, so the destructor can restore it, or remove the variable
    // if it was unset. The name is kept only as a pointer, so it must outlive the guard, as string
    // literals do.
    ScopedEnv(const EnvChar* name, std::optional<String> value) : _name(name), _old(get_env(name)) {
        put_env(_name, value);
    }
    ~ScopedEnv() { put_env(_name, _old); }
    // Copying is deleted so that the old value is restored exactly once.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const EnvChar* _name;
    std::optional<String> _old;
};

// A fresh directory whose name holds characters outside ASCII, as user names do.
fs::path make_temp_dir(const std::string& tag) {
    // Seeded once per process; the random suffix keeps directories from separate calls apart.
    static std::mt19937 generator{std::random_device{}()};
    std::u8string name = u8"lumivex-os-J\u00f6rg-";
    // Each tag character is appended as one char8_t, so the tag must be ASCII for the name to stay
    // valid UTF-8.
    for (char c : tag + "-" + std::to_string(generator()))
        name += static_cast<char8_t>(c);
    fs::path dir = fs::temp_directory_path() / fs::path(name);
    fs::create_directories(dir);
    return dir;
}

} // namespace

#if defined(_WIN32)

// APPDATA is returned exactly as set, non-ASCII name included, and the application folder is
// appended to it.
TEST(DataDirectory, WindowsUsesAppDataAsGivenEvenWithNonAsciiCharacters) {
    fs::path home = make_temp_dir("appdata");
    fs::path appdata = home / u8"Roaming \u00e9t\u00e9";
    ScopedEnv set_appdata(L"APPDATA", appdata.wstring());
    EXPECT_EQ(os::user_data_root(), appdata);
    EXPECT_EQ(app_data_dir(), appdata / "KELVAROsLumivex");
    fs::remove_all(home);
}

// Both an empty and an unset APPDATA fall back to AppData/Roaming under USERPROFILE, whose guard
// stays in force across both rounds.
TEST(DataDirectory, WindowsFallsBackToTheProfileWhenAppDataIsUnsetOrEmpty) {
    fs::path home = make_temp_dir("profile");
    ScopedEnv set_profile(L"USERPROFILE", home.wstring());
    for (std::optional<std::wstring> appdata :
         {std::optional<std::wstring>(L""), std::optional<std::wstring>()}) {
        ScopedEnv set_appdata(L"APPDATA", appdata);
        EXPECT_EQ(os::home_dir(), home);
        EXPECT_EQ(app_data_dir(), home / "AppData" / "Roaming" / "KELVAROsLumivex");
    }
    EXPECT_EQ(os::desktop_dir(), home / "Desktop");
    EXPECT_EQ(os::downloads_dir(), home / "Downloads");
    fs::remove_all(home);
}

#else

TEST(DataDirectory, FollowsTheHomeDirectory) {
    fs::path home = make_temp_dir("home");
    ScopedEnv set_home("HOME", home.string());
    ScopedEnv set_xdg("XDG_DATA_HOME", (home / "elsewhere").string()); // not consulted
    EXPECT_EQ(os::home_dir(), home);
#if defined(__APPLE__)
    EXPECT_EQ(app_data_dir(), home / "Library" / "Application Support" / "KELVAROsLumivex");
#else
    // On a Mac the root is Library/Application Support under HOME; on other systems it is
    // .local/share.
    EXPECT_EQ(app_data_dir(), home / ".local" / "share" / "KELVAROsLumivex");
#endif
    EXPECT_EQ(os::desktop_dir(), home / "Desktop");
    EXPECT_EQ(os::downloads_dir(), home / "Downloads");
    // Working the path out creates nothing.
    EXPECT_TRUE(fs::is_empty(home));
    fs::remove_all(home);
}

#endif

// Every system's folder rule, whichever system runs the tests: the macOS
// rules are otherwise compiled on a Mac only.
TEST(DataDirectory, EachSystemsRuleFromItsInputs) {
    const fs::path home = fs::path("base") / u8"J\u00f6rg";
    const fs::path appdata = fs::path("elsewhere") / "Roaming";
    struct Case {
        os::System system;
        fs::path appdata;
        fs::path expected;
    };
    const Case cases[] = {
        {os::System::windows, appdata, appdata},
        {os::System::windows, {}, home / "AppData" / "Roaming"},
        {os::System::macos, appdata, home / "Library" / "Application Support"},
        {os::System::other, appdata, home / ".local" / "share"},
    };
    // user_data_root_for is a pure function of its inputs. Windows takes appdata when given and
    // otherwise AppData/Roaming under home, while macOS and other systems ignore appdata.
    for (const auto& c : cases)
        EXPECT_EQ(os::user_data_root_for(c.system, home, c.appdata), c.expected)
            << static_cast<int>(c.system) << " " << c.appdata;
    EXPECT_STREQ(os::url_opener_for(os::System::macos), "open");
    EXPECT_STREQ(os::url_opener_for(os::System::other), "xdg-open");
    // Windows gets an empty opener string.
    EXPECT_STREQ(os::url_opener_for(os::System::windows), "");
}

// The path must be absolute, name an existing regular file, and carry the test executable's name.
TEST(ExecutablePath, IsTheRunningTestProgramAbsolute) {
    fs::path exe = os::executable_path();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_TRUE(fs::is_regular_file(exe));
    EXPECT_NE(exe.filename().string().find("lumivex_unit_tests"), std::string::npos)
        << exe.string();
}

TEST(AtomicWrite, ReplacesAnExistingFileInANonAsciiFolderAndLeavesNoTemporary) {
    fs::path dir = make_temp_dir("atomic");
    fs::path target = dir / u8"config_\u00fc.json";
    // The old contents are longer than the new, so any bytes left over from writing in place would
    // show in the read.
    files::write_file(target, "old contents that are longer");
    files::write_atomically(target, "new", ".tmp-", ".json");
    EXPECT_EQ(files::read_file(target), std::optional<std::string>("new"));
    // Exactly one entry means only the target remains and no temporary file was left behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir))
        ++entries;
    EXPECT_EQ(entries, 1);
    fs::remove_all(dir);
}
