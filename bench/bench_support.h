// Small helpers shared by the benchmark programs: options, percentiles, free
// ports, process CPU and memory from /proc, and a markdown table printer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "platform/socket.h"

namespace lumivex::bench {

using Clock = std::chrono::steady_clock;

// "--name value" options with defaults; unknown names are an error.
class Args {
public:
    Args(int argc, char** argv, std::map<std::string, std::string> defaults)
        : _values(std::move(defaults)) {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                std::cout << "options (defaults):";
                for (auto& [k, v] : _values)
                    std::cout << " --" << k << " " << v;
                std::cout << "\n";
                std::exit(0);
            }
            if (!arg.starts_with("--") || i + 1 >= argc || !_values.count(arg.substr(2)))
                throw std::invalid_argument("unknown or incomplete option " + arg);
            _values[arg.substr(2)] = argv[++i];
        }
    }
    std::string text(const std::string& name) const { return _values.at(name); }
    long number(const std::string& name) const { return std::stol(_values.at(name)); }
    double real(const std::string& name) const { return std::stod(_values.at(name)); }
    std::vector<int> list(const std::string& name) const {
        std::vector<int> out;
        std::stringstream in(_values.at(name));
        for (std::string item; std::getline(in, item, ',');)
            out.push_back(std::stoi(item));
        return out;
    }

private:
    std::map<std::string, std::string> _values;
};

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0; // microseconds
    std::size_t count = 0;
};

inline Percentiles percentiles(std::vector<double> us) {
    Percentiles p;
    p.count = us.size();
    if (us.empty())
        return p;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        auto i = static_cast<std::size_t>(q * static_cast<double>(us.size() - 1) + 0.5);
        return us[std::min(i, us.size() - 1)];
    };
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    p.max = us.back();
    return p;
}

inline double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

inline std::string fixed(double value, int decimals = 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A port that was free a moment ago on 127.0.0.1 (TCP; UDP ports are taken by
// binding port 0 where they are needed).
inline int free_tcp_port() {
    net::TcpListener probe("127.0.0.1", 0, 1);
    int port = probe.local().port;
    probe.close();
    return port;
}

inline int free_udp_port() {
    net::UdpSocket probe("127.0.0.1", 0);
    int port = probe.local().port;
    probe.close();
    return port;
}

// User plus system CPU time of a process, in microseconds.
inline double process_cpu_us(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos)
        throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    std::vector<std::string> v;
    while (fields >> f)
        v.push_back(f);
    // Fields after the name start at "state" (field 3): utime is field 14, stime 15.
    double ticks = std::stod(v.at(11)) + std::stod(v.at(12));
    return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Nanosecond scheduler figures summed over a process's live threads: time on
// a CPU, and time spent runnable but waiting for one (a busy machine's share).
struct SchedTimes {
    double run_ms = 0;
    double wait_ms = 0;
};
inline SchedTimes process_sched(pid_t pid) {
    SchedTimes t;
    std::error_code ec;
    for (auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        double run = 0, wait = 0;
        if (in >> run >> wait) {
            t.run_ms += run / 1e6;
            t.wait_ms += wait / 1e6;
        }
    }
    return t;
}

// Resident set size in kB.
inline long process_rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return -1;
}

// Rows of a markdown table: | benchmark | figure | value | goal |.
inline void row(const std::string& bench, const std::string& figure, const std::string& value,
                const std::string& goal = "") {
    std::cout << "| " << bench << " | " << figure << " | " << value << " | " << goal << " |"
              << std::endl;
}

} // namespace lumivex::bench
