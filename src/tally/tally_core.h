// TallyCore: the tally of one bridge run. It holds what the source reports
// (each bus's latest program and preview), applies the operator's rules on top
// (the M/E choice, manual red and green, flash, automatic: TallyModel), writes
// the outcome into the status and the airtime statistics, and hands every
// change to every attached output. It knows no source or output by kind.
//
// A change runs under the tally lock: the model decides, the status and the
// statistics are written, and each output stages what it is to show. With the
// lock free again, each output delivers. Nothing here waits for a peer.
//
// Ownership: built by the Bridge for each run and held by shared_ptr; the
// flash worker and every SourcePort hold one too. Threads are never joined.
//
// Lock order: _tally_lock comes after the Bridge lock; under it only the
// outputs' staging locks, the AirtimeStats, Status and EventLog locks are
// taken, in that order.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/event_log.h"
#include "app/status.h"
#include "config/settings.h"
#include "tally/airtime_stats.h"
#include "tally/tally_model.h"
#include "tally/tally_output.h"
#include "tally/tally_source.h"
#include "util/thread_annotations.h"

namespace lumivex {

// "M/E {me}: Red → {red} | Green → {green}", 0 written as OFF, and the green
// as OFF too where it is not passed on. `me_index` counts from 0.
std::string me_tally_line(int me_index, std::int64_t red, std::int64_t green, bool send_preview);

class TallyCore : public std::enable_shared_from_this<TallyCore> {
public:
    // Buses a source may report: a switcher has at most four M/Es.
    static constexpr int MAX_BUSES = 4;

    TallyCore(Settings settings, std::shared_ptr<Status> status,
              std::shared_ptr<AirtimeStats> stats, std::shared_ptr<EventLog> log);

    // Outputs. An attached output is shown the current tally at once.
    void attach_output(std::shared_ptr<TallyOutput> output) EXCLUDES(_tally_lock);
    void detach_output(const std::shared_ptr<TallyOutput>& output) EXCLUDES(_tally_lock);

    // The port for a new source with `buses` buses (a switcher's M/Es; a
    // software mixer has one); the previous source's port goes deaf, and what
    // it reported is forgotten. The tally follows the configured M/E where the
    // source has it, and the source's last bus where it has fewer.
    std::shared_ptr<SourcePort> attach_source(int buses = MAX_BUSES) EXCLUDES(_tally_lock);
    // No source from now on: the old port goes deaf.
    void detach_source() EXCLUDES(_tally_lock);

    // Takes the settings of a save that restarted nothing that matters here,
    // and shows the tally as they give it.
    void reconfigure(const Settings& settings) EXCLUDES(_tally_lock);

    // The operator's rules.
    void set_manual_red(std::int64_t cam) EXCLUDES(_tally_lock);
    void set_manual_green(std::int64_t cam) EXCLUDES(_tally_lock);
    void clear_manual_green() EXCLUDES(_tally_lock);
    void manual_off() EXCLUDES(_tally_lock);
    void auto_() EXCLUDES(_tally_lock);
    void flash_current_red() EXCLUDES(_tally_lock);
    void flash_current_green() EXCLUDES(_tally_lock);
    // Shows another M/E: back to automatic mode with that M/E's latest program
    // and preview as the source last reported them (0 where none), in one
    // change; logs the "M/E …" line. Serialised with the source's reports, so
    // none of the old M/E lands after it.
    void select_me(int me_index) EXCLUDES(_tally_lock);

    // The run is over: a running flash ends at its next phase.
    void stop() noexcept { _running = false; }

    // A copy of the tally rules' state, and the tally shown now.
    TallyModel tally() const EXCLUDES(_tally_lock);
    TallyView view() const EXCLUDES(_tally_lock);

    // Flash phase length; tests and benchmarks may shorten it before a flash.
    std::chrono::milliseconds flash_phase{300};

private:
    class Port;
    struct Bus {
        std::optional<std::int64_t> program; // input numbers, as reported
        std::optional<std::int64_t> preview;
        InputSet on_air; // inputs visible on its outputs, as reported
        InputSet on_preview;
    };
    // What the source said: forgotten when it is lost, replaced or detached.
    struct SourceState {
        std::uint64_t generation = 0; // the port that may speak
        std::array<Bus, MAX_BUSES> buses{};
        // The configured M/E's values last handed to the model: change detection.
        std::optional<std::int64_t> shown_program{};
        std::optional<std::int64_t> shown_preview{};
        InputSet shown_on_air{};
        InputSet shown_on_preview{};
    };

    // What a source's port reports, for the port of `generation` only.
    void _source_tally(std::uint64_t generation, std::span<const BusTally> buses)
        EXCLUDES(_tally_lock);
    void _source_names(std::uint64_t generation, const CameraNames& names) EXCLUDES(_tally_lock);
    void _source_connected(std::uint64_t generation, bool connected, double last_heard)
        EXCLUDES(_tally_lock);

    // The bus the tally follows: the configured M/E within the source's buses.
    int _followed_bus() const REQUIRES(_tally_lock);
    // The camera an input shows as: 0 outside the tally range.
    std::int64_t _camera(std::int64_t input) const REQUIRES(_tally_lock);
    // The cameras among `inputs`: those in the tally range.
    InputSet _cameras(const InputSet& inputs) const REQUIRES(_tally_lock);
    // Carries out a change: statistics, status and the outputs' staging.
    void _apply(const TallyChange& change) REQUIRES(_tally_lock);
    // Runs `op` on the model under the tally lock, carries out its change, and
    // then lets the outputs deliver with the lock free again.
    template <class Op> TallyChange _change(Op op) EXCLUDES(_tally_lock);
    using Outputs = std::shared_ptr<const std::vector<std::shared_ptr<TallyOutput>>>;
    // The outputs deliver what they staged, with the lock free again.
    static void _deliver(const TallyChange& change, const Outputs& outputs);
    void _forget_source() REQUIRES(_tally_lock);
    void _flash_request(TallyColour colour) EXCLUDES(_tally_lock);
    void _flash_run(TallyColour colour, std::int64_t cam) EXCLUDES(_tally_lock);

    const std::shared_ptr<Status> _status;
    const std::shared_ptr<AirtimeStats> _stats;
    const std::shared_ptr<EventLog> _log;
    std::atomic<bool> _running{true};

    mutable Mutex _tally_lock; // the model and outputs' staging never call back
    Settings _settings GUARDED_BY(_tally_lock);
    TallyModel _model GUARDED_BY(_tally_lock);
    SourceState _source GUARDED_BY(_tally_lock);
    int _source_buses GUARDED_BY(_tally_lock) = MAX_BUSES;
    // Replaced whole on a change, so a delivery walks its copy without the lock.
    Outputs _outputs GUARDED_BY(_tally_lock);
};

} // namespace lumivex
