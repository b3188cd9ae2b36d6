// The web port scan from 8765 upwards. These tests hold the real web ports,
// so each runs in a network namespace of its own (see tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

#include "integration/process.h"
#include "integration/web_test_support.h"
#include "web/web_server.h"

namespace lumivex::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::unique_ptr<PortHolder>> hold_ports(int first, int count) {
    std::vector<std::unique_ptr<PortHolder>> held;
    for (int port = first; port < first + count; ++port)
        held.push_back(std::make_unique<PortHolder>(port));
    return held;
}

TEST(WebPorts, ABusyFirstPortMovesTheServerToTheNext) {
    auto held = hold_ports(8765, 1);
    LumivexProcess process;
    ASSERT_EQ(process.wait_for_port(), 8766);
    EXPECT_EQ(process.sandbox().opened_urls(), std::vector<std::string>{"http://127.0.0.1:8766"});
    auto messages = log_messages(8766);
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()),
              (std::vector<std::string>{"Port 8765 busy – looking for a free port",
                                        "Port 8765 busy – using port 8766",
                                        "Interface opened: http://127.0.0.1:8766"}));
    // The terminal tells where the desk went.
    std::string out = process.stdout_text();
    std::erase(out, '\r'); // a Windows console's line ends
    EXPECT_EQ(out, std::string("Lumivex ") + VERSION +
                       ": control desk at http://127.0.0.1:8766 (port 8765 is busy)\n");
}

// Another Lumivex, not just another program: its port is exclusive too.
TEST(WebPorts, ASecondProgramMovesToTheNextPort) {
    LumivexProcess first;
    ASSERT_EQ(first.wait_for_port(), 8765);
    LumivexProcess second;
    ASSERT_EQ(second.wait_for_port(), 8766);
    EXPECT_TRUE(has_message(log_messages(8766), "Port 8765 busy – using port 8766"));
    // Each answers on its own port.
    EXPECT_EQ(http_get(8765, "/api/status").status, 200);
    EXPECT_EQ(http_get(8766, "/api/status").status, 200);
}

// Not a crash: the operator has to free a port. The message stands alone,
// without a trace, on standard error and in the crash log, and the status is 1.
TEST(WebPorts, AllPortsBusyEndsStartUpWithAPlainMessage) {
    auto held = hold_ports(8765, 20);
    ProcessOptions options;
    options.prepare = [](Sandbox& sandbox) { fs::create_directories(sandbox.home / "Desktop"); };
    LumivexProcess process(std::move(options));
    auto status = process.wait_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const std::string expected = "Lumivex could not start (this is not a crash).\n"
                                 "lumivex::StartupError: No free web port found. Last error: " +
                                 target().address_in_use_text() + "\n";
    // Under Wine the emulator may add lines of its own to standard error.
    EXPECT_NE(process.stderr_text().find(expected), std::string::npos) << process.stderr_text();
    EXPECT_EQ(read_text_file(process.sandbox().crash_log()), expected);
    EXPECT_TRUE(process.sandbox().opened_urls().empty());
}

// The web server object itself, in this process: the native build only.
#define SKIP_UNDER_WINE()                                                                          \
    if (under_wine())                                                                              \
    GTEST_SKIP() << "tests the native web server in process; the Windows program is tested "       \
                    "from outside above"

// In process, so that the event log can be read after run() has failed.
struct ServerParts {
    ServerParts()
        : dir(fs::temp_directory_path() / ("lumivex-ports-" + std::to_string(::getpid()))) {
        fs::create_directories(dir);
        log = std::make_shared<EventLog>();
        bridge = std::make_shared<Bridge>(std::make_shared<ConfigStore>(dir / "config_v5.json"),
                                          std::make_shared<Status>(),
                                          std::make_shared<AirtimeStats>(), log);
        web = std::make_shared<WebServer>(bridge, dir);
    }
    ~ServerParts() { fs::remove_all(dir); }
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const auto& e : log->snapshot().entries)
            result.push_back(e.message);
        return result;
    }
    fs::path dir;
    std::shared_ptr<EventLog> log;
    std::shared_ptr<Bridge> bridge;
    std::shared_ptr<WebServer> web;
};

TEST(WebPorts, AllPortsBusyLogsOnlyTheFirstBusyLine) {
    SKIP_UNDER_WINE();
    auto held = hold_ports(8765, 20);
    ServerParts parts;
    try {
        parts.web->run();
        FAIL() << "run() served although every port was held";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No free web port found. Last error: Address already in use");
    }
    EXPECT_EQ(parts.messages(),
              std::vector<std::string>{"Port 8765 busy – looking for a free port"});
}

TEST(WebPorts, AnotherBindFailureStopsAtOnce) {
    SKIP_UNDER_WINE();
    ServerParts parts;
    // No descriptor left for a socket: the bind fails for a reason other than
    // a busy port, and no further port may be tried.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::string error;
    try {
        parts.web->run();
    } catch (const std::exception& e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error, std::system_category().message(EMFILE));
    EXPECT_TRUE(parts.messages().empty());
    EXPECT_EQ(parts.web->port(), 0);
}

} // namespace
} // namespace lumivex::testing
