// The program's command line and its quit signals, through the real binary:
// --help and --version answer and end without starting anything, any other
// argument is a usage error, and Ctrl+C or SIGTERM quit like the Quit button.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "version.h"
#include "web_test_support.h"

namespace lumivex::testing {
namespace {

namespace fs = std::filesystem;

struct ArgumentsCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out; // expected in standard output
    const char* err; // expected in standard error
};

void PrintTo(const ArgumentsCase& c, std::ostream* out) {
    *out << c.name;
}

class ArgumentsTest : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(ArgumentsTest, AnswersAndEndsWithoutStarting) {
    const auto& c = GetParam();
    ProcessOptions options;
    options.args = c.args;
    LumivexProcess process(std::move(options));
    ASSERT_EQ(process.wait_exit(), c.status) << process.stderr_text();
    // Windows writes its console text with CR LF line ends.
    auto out = process.stdout_text();
    std::erase(out, '\r');
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    EXPECT_NE(process.stderr_text().find(c.err), std::string::npos) << process.stderr_text();
    // Nothing was served or written: no browser, no configuration.
    EXPECT_TRUE(process.sandbox().opened_urls().empty());
    EXPECT_FALSE(fs::exists(process.sandbox().config_file()));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ArgumentsTest,
    ::testing::Values(
        ArgumentsCase{"Help", {"--help"}, 0, "Usage: lumivex [--help | --version]", ""},
        ArgumentsCase{"ShortHelp", {"-h"}, 0, "Ctrl+C", ""},
        ArgumentsCase{"Version", {"--version"}, 0, "Lumivex 8.10.9\n", ""},
        ArgumentsCase{"Unknown", {"--port=9000"}, 2, "", "unknown argument \"--port=9000\""},
        ArgumentsCase{"Word", {"start"}, 2, "", "Usage: lumivex"},
        ArgumentsCase{"HelpAfterUnknown", {"-x", "--help"}, 2, "", "unknown argument \"-x\""}),
    [](const auto& info) { return std::string(info.param.name); });

class QuitSignalTest : public ::testing::TestWithParam<int> {};

// With the bridge running, the signal quits as the Quit button does: the
// process ends with 0, with no crash log and nothing on standard error.
TEST_P(QuitSignalTest, QuitsWithZeroAndNoCrashLog) {
    if (under_wine() && GetParam() == SIGTERM)
        GTEST_SKIP() << "Windows has no SIGTERM: Wine ends the program at once on it";
    ProcessOptions options;
    options.prepare = [](Sandbox& sandbox) { fs::create_directories(sandbox.home / "Desktop"); };
    LumivexProcess process(std::move(options));
    int port = process.wait_for_port();
    int videohub = free_tcp_port();
    json cfg{{"atem_enabled", false},        {"atem_ip", "127.0.0.1"},
             {"atem_local_ip", "127.0.0.1"}, {"hollyland_bind_ip", "127.0.0.1"},
             {"videohub_port", videohub},    {"udp_control_enabled", false}};
    ASSERT_EQ(post(port, "/api/start", cfg.dump()).body, R"({"ok":true})");

    process.send_signal(GetParam());
    ASSERT_EQ(process.wait_exit(10s), 0) << process.stderr_text();
    EXPECT_FALSE(fs::exists(process.sandbox().crash_log()));
    EXPECT_EQ(process.stderr_text(), "");
    // The terminal saw where the desk was, and that the program ended.
    std::string out = process.stdout_text();
    std::erase(out, '\r'); // a Windows console's line ends
    // Another test's program may hold 8765 meanwhile: then the line says so.
    const std::string moved = port == 8765 ? "" : " (port 8765 is busy)";
    EXPECT_EQ(out, std::string("Lumivex ") + VERSION + ": control desk at http://127.0.0.1:" +
                       std::to_string(port) + moved + "\nLumivex stopped.\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

} // namespace
} // namespace lumivex::testing
