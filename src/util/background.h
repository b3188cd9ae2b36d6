// Starting the detached threads that every service runs its loops on.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "app/event_log.h"
#include "platform/crash_log.h"
#include "platform/os.h"

namespace lumivex {

// Starts `body` on a detached thread. Whatever escapes `body` ends only that
// thread, with the failure report on standard error and one "ERROR {what}: …"
// line in the event log. Throws std::system_error when no thread can be
// started: the caller decides what that means.
template <class Body>
void start_detached(std::shared_ptr<EventLog> log, std::string what, Body body) {
    os::start_thread(
        [log = std::move(log), what = std::move(what), body = std::move(body)]() mutable {
            ThreadGuard guard(what);
            try {
                body();
            } catch (...) {
                report_thread_failure(log.get(), what);
            }
        });
}

// Starts a service's thread. A thread that cannot be started is one log line,
// "ERROR {what}: …", and the caller goes on without it.
template <class Body>
void launch_service_thread(const std::shared_ptr<EventLog>& log, const std::string& what,
                           Body body) {
    try {
        start_detached(log, what, std::move(body));
    } catch (const std::system_error& e) {
        log->log("ERROR " + what + ": " + e.what(), "error");
    }
}

} // namespace lumivex
