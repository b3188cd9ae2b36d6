// The program as a whole: start-up order, the first log entry, and the crash
// log of a packaged program that finds no pages.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"

namespace lumivex::testing {
namespace {

namespace fs = std::filesystem;

std::string last_line(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n')
        trimmed.pop_back();
    auto nl = trimmed.rfind('\n');
    return nl == std::string::npos ? trimmed : trimmed.substr(nl + 1);
}

// The packaged variant, copied into <root>/app/bin so that every candidate
// directory of the search lies inside the sandbox.
ProcessOptions packaged(bool with_desktop, std::function<void(Sandbox&)> more = {}) {
    const fs::path program = target().packaged_program;
    ProcessOptions options;
    options.binary = fs::path("app") / "bin" / program.filename();
    options.prepare = [with_desktop, more, program](Sandbox& sandbox) {
        fs::path bin = sandbox.root / "app" / "bin";
        fs::create_directories(bin);
        fs::copy_file(program, bin / program.filename());
        if (with_desktop)
            fs::create_directories(sandbox.home / "Desktop");
        if (more)
            more(sandbox);
    };
    return options;
}

std::string expected_message(const Sandbox& sandbox) {
    fs::path app = sandbox.root / "app";
    const Target& t = target();
    return "Web resources not found: " + t.path_text(app / "Resources") + ", " +
           t.path_text(app / "share" / "lumivex") + ", " + t.path_text(app / "bin") + ", " +
           t.path_text(app / "bin" / "_internal");
}

TEST(PackagedStartup, MissingResourcesWriteTheCrashLogAndExitWithOne) {
    auto options = packaged(true);
    LumivexProcess process(std::move(options));
    ASSERT_EQ(process.wait_exit(), 1) << process.stderr_text();

    std::string log = read_text_file(process.sandbox().crash_log());
    EXPECT_EQ(last_line(log), "std::runtime_error: " + expected_message(process.sandbox()));
    // The trace shows where the failure was raised, not just main. A Windows
    // build names each frame's module and offset (a release program carries
    // no symbol names); addr2line on the build's lumivex.exe turns them into
    // source lines.
    const std::string frame = target().windows ? "lumivex.exe+0x" : "find_packaged_resources";
    EXPECT_NE(log.find(frame), std::string::npos) << log;
    EXPECT_NE(process.stderr_text().find(log), std::string::npos) << process.stderr_text();
    // Nothing was created before the failure: no configuration, no URL opened.
    EXPECT_FALSE(fs::exists(process.sandbox().config_file()));
    EXPECT_TRUE(process.sandbox().opened_urls().empty());
}

TEST(PackagedStartup, WithoutDesktopOnlyStandardErrorGetsTheReport) {
    auto options = packaged(false);
    LumivexProcess process(std::move(options));
    ASSERT_EQ(process.wait_exit(), 1);
    EXPECT_FALSE(fs::exists(process.sandbox().home / "Desktop"));
    EXPECT_EQ(last_line(process.stderr_text()),
              "std::runtime_error: " + expected_message(process.sandbox()));
}

TEST(PackagedStartup, ALaterCrashReplacesTheEarlierLog) {
    const std::string earlier(20000, 'x');
    auto options = packaged(true, [&](Sandbox& sandbox) {
        std::ofstream(sandbox.crash_log()) << earlier << "\nOld: earlier report\n";
    });
    LumivexProcess process(std::move(options));
    ASSERT_EQ(process.wait_exit(), 1);
    std::string log = read_text_file(process.sandbox().crash_log());
    EXPECT_EQ(log.find("xxxx"), std::string::npos);
    EXPECT_EQ(log.find("Old: earlier report"), std::string::npos);
    EXPECT_EQ(log, process.stderr_text());
}

// The development program with pages served from the source tree.
TEST(Startup, TheStartLineIsTheFirstEntryWithSequenceOne) {
    LumivexProcess process;
    int port = process.wait_for_port();
    ASSERT_NE(port, 0) << process.stderr_text();
    auto response = http_get(port, "/api/logs");
    ASSERT_EQ(response.status, 200);
    auto logs = nlohmann::json::parse(response.body);
    ASSERT_FALSE(logs["logs"].empty()) << response.body;
    auto first = logs["logs"][0];
    EXPECT_EQ(first["message"], "KELVARO´s Lumivex v8.10.9 starting");
    EXPECT_EQ(first["level"], "success");
    // Entry n carries sequence number n: the first one is number 1.
    EXPECT_EQ(logs["seq"].get<std::size_t>(), logs["logs"].size());
    // Starting with no configuration file creates none.
    EXPECT_FALSE(fs::exists(process.sandbox().config_file()));
}

struct ConfigFileCase {
    const char* name;
    std::string content;
    const char* expected; // keys of the served configuration to check
};

void PrintTo(const ConfigFileCase& c, std::ostream* out) {
    *out << c.name;
}

class UnusableConfigFile : public ::testing::TestWithParam<ConfigFileCase> {};

// The program starts and serves whatever the file holds, and leaves it as it was.
TEST_P(UnusableConfigFile, StartsAndKeepsTheFileUntouched) {
    ProcessOptions options;
    options.prepare = [](Sandbox& sandbox) {
        fs::create_directories(sandbox.config_file().parent_path());
        std::ofstream(sandbox.config_file(), std::ios::binary) << GetParam().content;
    };
    LumivexProcess process(std::move(options));
    int port = process.wait_for_port();
    ASSERT_NE(port, 0) << process.stderr_text();
    auto response = http_get(port, "/api/config");
    ASSERT_EQ(response.status, 200);
    auto config = nlohmann::json::parse(response.body)["config"];
    auto expected = nlohmann::json::parse(GetParam().expected);
    for (auto& [key, value] : expected.items())
        EXPECT_EQ(config[key], value) << key;
    EXPECT_EQ(read_text_file(process.sandbox().config_file()), GetParam().content);
    EXPECT_TRUE(process.running());
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableConfigFile,
    ::testing::Values(ConfigFileCase{"RandomBytes",
                                     std::string("\x00\xff{\"me_index\": 2\x80\x1b[0m", 16),
                                     R"({"me_index": 0, "atem_port": 9910})"},
                      ConfigFileCase{"List", "[1, 2, 3]", R"({"me_index": 0})"},
                      ConfigFileCase{"Number", "42", R"({"me_index": 0})"},
                      ConfigFileCase{"HugeNumbers",
                                     R"({"atem_port": 1e400, "videohub_port": 99999999999999999999,
                           "me_index": 2, "foo": "bar"})",
                                     R"({"atem_port": 9910, "videohub_port": 9990, "me_index": 2,
                           "foo": "bar"})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SignalCase {
    int signal;
    const char* last_line;
};

void PrintTo(const SignalCase& c, std::ostream* out) {
    *out << c.last_line;
}

class FatalSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(FatalSignalTest, LeavesACrashLogAndExitsWithOne) {
    if (under_wine())
        GTEST_SKIP() << "signals are POSIX: a Windows program gets none from outside";
    ProcessOptions options;
    options.prepare = [](Sandbox& sandbox) { fs::create_directories(sandbox.home / "Desktop"); };
    LumivexProcess process(std::move(options));
    ASSERT_NE(process.wait_for_port(), 0) << process.stderr_text();
    process.send_signal(GetParam().signal);
    ASSERT_EQ(process.wait_exit(), 1);
    std::string log = read_text_file(process.sandbox().crash_log());
    EXPECT_EQ(last_line(log), GetParam().last_line);
    EXPECT_NE(process.stderr_text().find(GetParam().last_line), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignalTest,
                         ::testing::Values(SignalCase{SIGSEGV, "SIGSEGV: Segmentation fault"},
                                           SignalCase{SIGABRT, "SIGABRT: Aborted"},
                                           SignalCase{SIGFPE, "SIGFPE: Floating-point exception"}),
                         [](const auto& info) {
                             std::string line = info.param.last_line;
                             return line.substr(0, line.find(':'));
                         });

// The Windows counterpart of the signal tests: a thread of the program
// touches address 0. The helper that makes it do so is built with the
// Windows build (tests/windows) and named by scripts/test-windows.
TEST(FatalException, AnAccessViolationLeavesACrashLogAndExitsWithOne) {
    const char* helpers = std::getenv("LUMIVEX_TEST_WINDOWS_HELPERS");
    if (!target().windows || !helpers)
        GTEST_SKIP() << "Windows builds only; the signal tests cover the others";
    ProcessOptions options;
    options.prepare = [](Sandbox& sandbox) { fs::create_directories(sandbox.home / "Desktop"); };
    LumivexProcess process(std::move(options));
    ASSERT_NE(process.wait_for_port(), 0) << process.stderr_text();
    ASSERT_EQ(process.run_beside(fs::path(helpers) / "lumivex-crash-injector.exe",
                                 {target().program.filename().string()}),
              0);
    ASSERT_EQ(process.wait_exit(), 1);
    const std::string last = "EXCEPTION_ACCESS_VIOLATION: Access violation";
    std::string log = read_text_file(process.sandbox().crash_log());
    EXPECT_EQ(last_line(log), last) << log;
    EXPECT_EQ(last_line(process.stderr_text()), last);
}

} // namespace
} // namespace lumivex::testing
