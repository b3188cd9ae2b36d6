// The process's entry: reads the two informational options, creates the
// long-lived objects in their fixed order and gives the main thread to the web
// server. Only a StartupError (every web port taken: the operator's to mend) is
// caught, and reported without a trace; any other failure must reach the
// terminate handler while the stack still shows where it was thrown.
//
// Ctrl+C (SIGINT), SIGTERM and, on Windows, the console's close events quit
// the way the page's Quit button does: the bridge stops and the process ends
// with status 0. The quit runs on a thread of its own; the signal handler only
// wakes it.
#include <cerrno>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>
#endif

#include "app/bridge.h"
#include "app/event_log.h"
#include "app/status.h"
#include "config/config_store.h"
#include "platform/crash_log.h"
#include "platform/os.h"
#include "platform/resources.h"
#include "tally/airtime_stats.h"
#include "web/web_server.h"

namespace {

constexpr const char* USAGE = R"(Usage: lumivex [--help | --version]

KELVARO´s Lumivex passes an ATEM switcher's tally to Hollyland wireless units.
It takes no other arguments: started without any, it serves its control pages
on http://127.0.0.1:8765 (or the next free port up to 8784) and opens them in
the default browser. Quit with the page's Quit button or with Ctrl+C.

Options:
  --help     show this text and exit
  --version  show the version and exit
)";

// Answers --help and --version; nullopt means: run the program.
std::optional<int> answer_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
#if defined(__APPLE__)
        // Finder on older macOS passes a process serial number to bundles.
        if (arg.starts_with("-psn_"))
            continue;
#endif
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "Lumivex " << lumivex::VERSION << "\n";
            return 0;
        }
        std::cerr << "lumivex: unknown argument \"" << arg << "\"\n\n" << USAGE;
        return 2;
    }
    return std::nullopt;
}

std::filesystem::path resources_dir() {
#if defined(LUMIVEX_PACKAGED)
    return lumivex::find_packaged_resources(lumivex::os::executable_path().parent_path());
#else
    return lumivex::development_resources_dir();
#endif
}

// The quit that a signal asks for; set once, before any handler is installed.
std::function<void()>* g_quit = nullptr;

#if defined(_WIN32)

BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Windows runs this on a thread of its own, so the quit may block here.
        (*g_quit)();
        return TRUE;
    default:
        return FALSE;
    }
}

void quit_on_signals(std::function<void()> quit) {
    g_quit = new std::function<void()>(std::move(quit)); // lives until the process ends
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

#else

// Self-pipe: the handler writes one byte, a waiting thread reads it and quits.
int g_quit_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int) {
    int saved = errno;
    char byte = 1;
    [[maybe_unused]] auto written = ::write(g_quit_pipe[1], &byte, 1);
    errno = saved;
}

void quit_on_signals(std::function<void()> quit) {
    if (::pipe(g_quit_pipe) != 0)
        return; // the signals keep their default action: the process still ends
    for (int fd : g_quit_pipe)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC); // the browser opener must not inherit them
    // A burst of signals must never block the handler.
    ::fcntl(g_quit_pipe[1], F_SETFL, ::fcntl(g_quit_pipe[1], F_GETFL) | O_NONBLOCK);
    g_quit = new std::function<void()>(std::move(quit)); // lives until the process ends
    lumivex::os::start_thread([] {
        lumivex::ThreadGuard guard("Quit signal");
        char byte = 0;
        while (::read(g_quit_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        (*g_quit)();
    });
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

#endif

// A terminal line written to a pipe whose reader has gone (`lumivex | head -1`)
// must not end the program: the write fails and is ignored instead.
void ignore_broken_pipes() {
#if !defined(_WIN32)
    ::signal(SIGPIPE, SIG_IGN);
#endif
}

// Large blocks (a request body near its 1 MiB bound, say) come from the system
// and go back to it when freed. glibc would otherwise raise this threshold
// after the first such block is freed and keep later ones in each request
// thread's heap, so that memory never returned after a burst of big requests.
void return_large_blocks_to_the_system() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

} // namespace

int main(int argc, char** argv) {
    using namespace lumivex;
    return_large_blocks_to_the_system();
    ignore_broken_pipes();
    install_crash_handler();
    if (auto status = answer_arguments(argc, argv))
        return *status;
    std::filesystem::path resources = resources_dir();
    auto config = std::make_shared<ConfigStore>();
    auto status = std::make_shared<Status>();
    auto log = std::make_shared<EventLog>([status] { status->touch(); });
    auto stats = std::make_shared<AirtimeStats>();
    auto bridge = std::make_shared<Bridge>(config, status, stats, log);
    bridge->publish_config();
    auto web = std::make_shared<WebServer>(bridge, resources);
    quit_on_signals([bridge, web] {
        bridge->stop();
        web->shutdown();
    });
    log->log(std::string("KELVARO´s Lumivex v") + VERSION + " starting", "success");
    try {
        web->run();
    } catch (const StartupError& e) {
        report_startup_failure(e);
        return 1;
    }
    return 0;
}
