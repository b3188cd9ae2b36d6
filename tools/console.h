#pragma once
// Output shared by the user tools: lines stamped with the local time of day,
// whole even when several threads print at once.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/os.h"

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

} // namespace lumivex::tools
