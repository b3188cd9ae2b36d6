// TslOutput: the tally for TSL UMD receivers (multiviewers, router panels,
// tally controllers). Each camera of the range is one display: its address
// from the address table, its lamps from the camera's own state (program,
// preview or both) and its text from the source's name for it. Every
// destination has a TslSender with a thread of its own, fed through a
// newest-value slot: show() only stages, deliver() wakes the senders, and no
// destination waits for another, for the core or for the units.
//
// Ownership: made by the bridge for its run and attached to the core; holds
// its senders by shared_ptr, and each sender's thread holds its sender. Lock
// order: _range_lock is taken under the core's tally lock, then a sender's
// slot.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/event_log.h"
#include "app/status.h"
#include "config/settings.h"
#include "outputs/tsl/tsl_sender.h"
#include "tally/tally_output.h"
#include "util/thread_annotations.h"

namespace lumivex {

class TslOutput : public TallyOutput {
public:
    // Whether two configurations differ in what the output reads at its start
    // (the camera range comes with reconfigure()).
    static bool settings_differ(const Settings& a, const Settings& b) noexcept {
        return a.tsl != b.tsl;
    }

    TslOutput(const Settings& settings, std::shared_ptr<Status> status,
              std::shared_ptr<EventLog> log);

    void start() override;
    void stop() noexcept override;

    void show(const TallyView& tally, bool send_now) override EXCLUDES(_range_lock);
    void deliver() override;
    void reconfigure(const Settings& settings) override EXCLUDES(_range_lock);

private:
    const std::shared_ptr<EventLog> _log;
    std::vector<std::shared_ptr<TslSender>> _senders;
    mutable Mutex _range_lock;
    std::int64_t _first GUARDED_BY(_range_lock);
    std::int64_t _last GUARDED_BY(_range_lock);
};

} // namespace lumivex
