#pragma once
// Shared by the user tools: their command-line options, and output lines
// stamped with the local time of day, whole even when several threads print.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "version.h"

namespace lumivex::tools {

inline void print(const std::string& line) {
    using namespace std::chrono;
    static std::mutex print_mutex;
    auto now = system_clock::now();
    std::tm local = os::local_time(system_clock::to_time_t(now));
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(ms));
    std::lock_guard lock(print_mutex);
    std::cout << stamp << "  " << line << std::endl;
}

// A whole number, and nothing else.
inline std::optional<long> to_long(std::string_view text) {
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A number within [low, high], decimals allowed, and nothing else.
inline std::optional<double> to_real(const std::string& text, double low, double high) {
    try {
        std::size_t used = 0;
        double value = std::stod(text, &used);
        if (used == text.size() && value >= low && value <= high)
            return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A number of seconds within [low, high], and nothing else.
inline std::optional<double> to_seconds(const std::string& text, double low, double high) {
    return to_real(text, low, high);
}

// Walks the command line one option at a time, "--name value" and
// "--name=value" alike. A usage error goes to `fail`, which must not return.
// --help (-h) and --version are answered here, alike for every tool.
class OptionReader {
public:
    OptionReader(int argc, char** argv, std::function<void(const std::string&)> fail,
                 std::string tool, const char* usage)
        : _args(argv + 1, argv + argc), _fail(std::move(fail)), _tool(std::move(tool)),
          _usage(usage) {}

    // Moves to the next option; false after the last.
    bool next() {
        if (++_at >= _args.size())
            return false;
        _name = _args[_at];
        _attached.reset();
        if (auto eq = _name.find('='); _name.starts_with("--") && eq != std::string::npos) {
            _attached = _name.substr(eq + 1);
            _name.resize(eq);
        }
        if (_name == "--help" || _name == "-h") {
            std::cout << _usage;
            std::exit(0);
        }
        if (_name == "--version") {
            std::cout << _tool << " (Lumivex) " << VERSION << "\n";
            std::exit(0);
        }
        return true;
    }

    const std::string& name() const { return _name; }

    // The option's value: after "=", or the next argument.
    std::string value() {
        if (_attached)
            return *_attached;
        if (_at + 1 >= _args.size())
            fail(_name + " needs a value");
        return _args[++_at];
    }

    // A whole number within [low, high].
    long number(long low, long high) {
        std::string text = value();
        auto v = to_long(text);
        if (!v || *v < low || *v > high)
            fail(_name + " wants a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high) + ", not \"" + text + "\"");
        return *v;
    }

    [[noreturn]] void fail(const std::string& message) const {
        _fail(message);
        std::abort(); // `fail` promised not to return
    }

    [[noreturn]] void unknown() const { fail("unknown option \"" + _args[_at] + "\""); }

private:
    std::vector<std::string> _args;
    std::function<void(const std::string&)> _fail;
    std::string _tool;
    const char* _usage;
    std::size_t _at = static_cast<std::size_t>(-1);
    std::string _name;
    std::optional<std::string> _attached;
};

// Carries out the commands typed on standard input until one asks to quit
// (`command` returns false). At the end of input (started in the background,
// or input from a file) the tool keeps serving until it is interrupted.
[[noreturn]] inline void run_console(const std::function<bool(const std::string&)>& command) {
    bool quit_asked = false;
    for (std::string line; !quit_asked && std::getline(std::cin, line);)
        quit_asked = !command(line);
    if (!quit_asked) {
        print("end of input: still serving, Ctrl+C ends");
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::fflush(stdout);
    std::_Exit(0); // threads of the tool may be asleep; nothing else needs ending
}

} // namespace lumivex::tools
