// Runs the real program the way a user's machine would, but sealed off: a fresh
// HOME, a fake xdg-open first on PATH that records the URL it is given (which
// also tells the port), standard output and error captured to files. The child
// is killed and reaped when the object goes.
//
// The program under test is the native build unless the environment names
// another: LUMIVEX_TEST_PROGRAM (the program, e.g. lumivex.exe) and
// LUMIVEX_TEST_LAUNCHER (what runs it, e.g. scripts/wine-run). The launcher is
// run as `LAUNCHER PROGRAM` and must exec the program in its own process, so
// that signals and the exit status are the program's; `LAUNCHER --end` runs
// with the same environment once the program has ended. A program whose name
// ends in ".exe" is a Windows build: it keeps its files where Windows does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumivex::testing {

using namespace std::chrono_literals;

// The program the tests start, and what the tests need to know about it.
struct Target {
    std::filesystem::path program;
    // The same program in packaged mode (it searches the installed resource
    // locations); a Windows build is always packaged.
    std::filesystem::path packaged_program;
    std::string launcher; // empty: started directly
    bool windows = false;

    // How the program writes a path of this machine in its messages: as it
    // is, or under Wine as a path on drive Z: with backslashes.
    std::string path_text(const std::filesystem::path& path) const;
    // The system's text for a port that another socket holds.
    std::string address_in_use_text() const;
};
const Target& target();

// True when the program runs under Wine; tests of what only a native build
// can show skip themselves with `reason`.
inline bool under_wine() {
    return !target().launcher.empty();
}

// A fresh temporary directory tree, removed on destruction:
//   root/home        HOME of the child
//   root/bin         the fake xdg-open, first on PATH
//   root/urls.txt    one line per URL the child asked to open
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    std::filesystem::path root, home, bin_dir, url_file;

    std::vector<std::string> opened_urls() const;
    // The configuration file the child reads (not created here).
    std::filesystem::path config_file() const;
    std::filesystem::path crash_log() const;
    // Where a path that the program names (in an answer or a log line) lies
    // on this machine: under Wine the profile folder C:\users\<name> is home.
    std::filesystem::path host_path(const std::string& program_path) const;
};

struct ProcessOptions {
    // A relative path is taken inside the sandbox's root (for a copy that
    // prepare put there).
    std::filesystem::path binary = target().program;
    // Command-line arguments after the program's name.
    std::vector<std::string> args;
    // Runs after the sandbox exists and before the child starts: write a
    // configuration, create Desktop, copy the binary somewhere, ...
    std::function<void(Sandbox&)> prepare;
    // Extra or overriding environment variables.
    std::map<std::string, std::string> env;
};

class LumivexProcess {
public:
    explicit LumivexProcess(ProcessOptions options = {});
    ~LumivexProcess();
    LumivexProcess(const LumivexProcess&) = delete;
    LumivexProcess& operator=(const LumivexProcess&) = delete;

    Sandbox& sandbox() { return _sandbox; }
    pid_t pid() const { return _pid; }

    // The first URL handed to xdg-open, once there is one; empty when none
    // came in time or the child ended without one.
    std::optional<std::string> wait_for_url(std::chrono::milliseconds timeout = 20s);
    // The port of that URL; throws std::runtime_error when there is none.
    int wait_for_port(std::chrono::milliseconds timeout = 20s);

    // Exit status once the child has ended (128 + n when signal n ended it),
    // empty if it is still running at the time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
    bool running();
    void send_signal(int signal);
    // Runs another program of the target's kind beside this one, the same way
    // and with the same environment (under Wine: the same Windows user), and
    // waits for it; its exit status, or empty when it did not end in time.
    std::optional<int> run_beside(const std::filesystem::path& program,
                                  std::vector<std::string> args,
                                  std::chrono::milliseconds timeout = 30s);

    std::string stderr_text() const;
    std::string stdout_text() const;

private:
    Sandbox _sandbox;
    std::vector<std::string> _env; // the child's, as NAME=value
    pid_t _pid = -1;
    std::optional<int> _status;
};

// One HTTP exchange over 127.0.0.1; the connection is read until it closes.
struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
};
HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::string& body = {},
                          const std::map<std::string, std::string>& headers = {},
                          std::chrono::milliseconds timeout = 10s);
inline HttpResponse http_get(int port, const std::string& target) {
    return http_request(port, "GET", target);
}
// Sends raw bytes and returns whatever comes back until the peer closes.
std::string raw_exchange(int port, const std::string& bytes,
                         std::chrono::milliseconds timeout = 10s);

std::string read_text_file(const std::filesystem::path& path);

} // namespace lumivex::testing
