// TslSender: one TSL destination. Its thread sends a display whenever that
// display's message changes, and every display again each repeat interval, so
// a receiver that starts late catches up. Over TCP it keeps one connection;
// a destination that cannot be reached is tried again with growing pauses
// (0.5 s doubling to 10 s) and logged once per outage.
//
// Ownership: made and fed by the TslOutput; its thread holds it by
// shared_ptr. Lock order: its slot's mutex only; the Status and EventLog are
// called with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/event_log.h"
#include "app/status.h"
#include "config/tsl_settings.h"
#include "tally/tally_model.h"
#include "util/latest_slot.h"

namespace lumivex {

// What the output stages for its senders: the cameras with a tally and the
// camera range in force.
struct TslFrame {
    std::vector<CameraTally> cameras;
    std::int64_t first = 1;
    std::int64_t last = 0;
};

class TslSender {
public:
    // Cameras of one range that become displays; beyond, the range is cut.
    static constexpr std::int64_t MAX_CAMERAS = 1024;
    static constexpr std::chrono::milliseconds FIRST_RETRY{500};
    static constexpr std::chrono::milliseconds LAST_RETRY{10000};
    // Bounds a TCP connect and a send that the receiver does not take.
    static constexpr std::chrono::milliseconds TCP_TIMEOUT{1000};

    // The message of each display address, as sent to `destination` (over
    // TCP, 5.0 messages in their frames): every camera of the range, off where
    // it has no tally; an address that two cameras share shows the first, and
    // an address the protocol cannot carry is left out.
    static std::map<std::int64_t, std::string> messages(const TslFrame& frame,
                                                        const CameraNames& names,
                                                        const TslSettings& settings,
                                                        const TslDestination& destination);

    TslSender(TslDestination destination, TslSettings settings, std::shared_ptr<Status> status,
              std::shared_ptr<EventLog> log);

    // Stages the newest frame; only the thread sends.
    void put(TslFrame frame) { _slot.put(std::move(frame)); }
    void wake() { _slot.wake(); }
    // Ends the thread at its next wake-up; pending frames are dropped.
    void stop() noexcept { _slot.close(); }

    // The thread's body; returns once stopped.
    void run();

private:
    class Link;

    const TslDestination _destination;
    const TslSettings _settings;
    const std::shared_ptr<Status> _status;
    const std::shared_ptr<EventLog> _log;
    LatestSlot<TslFrame> _slot;
};

} // namespace lumivex
