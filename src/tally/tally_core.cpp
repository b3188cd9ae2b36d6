/*
 * Holds the tally the bridge shows and routes everything that changes it: source reports arrive
 * through Port, operator actions through the public setters, and both become a TallyChange from
 * TallyModel under _tally_lock. _apply() then writes the status and stages the view on every
 * output, still under the lock; _deliver() sends to peers only after the lock is released. A
 * generation number, raised on each attach and detach of a source, makes a let-go source's Port
 * deaf. The output list is copy-on-write, so a delivery walks its own snapshot without the lock.
 * Flashes run on a detached thread, one _change per phase.
 */
#include "tally/tally_core.h"

#include <algorithm>
#include <thread>

#include "util/background.h"

namespace lumivex {

namespace {

std::string cam_text(std::int64_t cam) {
    // Camera 0 means none and shows as "OFF".
    return cam == 0 ? "OFF" : std::to_string(cam);
}

} // namespace

std::string me_tally_line(int me_index, std::int64_t red, std::int64_t green, bool send_preview) {
    // M/E numbers are 0-based inside and 1-based in the line: me_tally_line(0, 2, 3, false) gives
    // "M/E 1: Red → 2 | Green → OFF".
    return "M/E " + std::to_string(me_index + 1) + ": Red → " + cam_text(red) + " | Green → " +
           (send_preview ? cam_text(green) : std::string("OFF"));
}

// A source's way in, deaf once its generation is no longer the core's.
class TallyCore::Port : public SourcePort {
public:
    // Each port keeps the core alive as long as a source holds it.
    Port(std::shared_ptr<TallyCore> core, std::uint64_t generation)
        : _core(std::move(core)), _generation(generation) {}
    using SourcePort::tally;
    void tally(std::span<const BusTally> buses) override {
        _core->_source_tally(_generation, buses);
    }
    void names(const CameraNames& names) override { _core->_source_names(_generation, names); }
    void connected(bool connected, double last_heard) override {
        _core->_source_connected(_generation, connected, last_heard);
    }

private:
    const std::shared_ptr<TallyCore> _core;
    const std::uint64_t _generation;
};

TallyCore::TallyCore(Settings settings, std::shared_ptr<Status> status,
                     std::shared_ptr<AirtimeStats> stats, std::shared_ptr<EventLog> log)
    : _status(std::move(status)), _stats(std::move(stats)), _log(std::move(log)),
      _settings(std::move(settings)),
      _outputs(std::make_shared<const std::vector<std::shared_ptr<TallyOutput>>>()) {}

// --- Outputs and sources ----------------------------------------------------

void TallyCore::attach_output(std::shared_ptr<TallyOutput> output) {
    Lock lock(_tally_lock);
    output->reconfigure(_settings);
    // A new output is configured and given the current view before it joins the list; false means
    // it is staged without a broadcast.
    output->show(_model.view(_settings), false);
    // The list is copied and swapped, so a _deliver() walking the old list is not disturbed.
    auto outputs = std::make_shared<std::vector<std::shared_ptr<TallyOutput>>>(*_outputs);
    outputs->push_back(std::move(output));
    _outputs = std::move(outputs);
}

void TallyCore::detach_output(const std::shared_ptr<TallyOutput>& output) {
    Lock lock(_tally_lock);
    auto outputs = std::make_shared<std::vector<std::shared_ptr<TallyOutput>>>(*_outputs);
    // Outputs are matched by pointer; one not in the list leaves it unchanged.
    std::erase(*outputs, output);
    _outputs = std::move(outputs);
}

std::shared_ptr<SourcePort> TallyCore::attach_source(int buses) {
    Lock lock(_tally_lock);
    _forget_source();
    // A count below 1 becomes 1 and one above MAX_BUSES becomes MAX_BUSES.
    _source_buses = std::clamp(buses, 1, MAX_BUSES);
    // The generation read here is the one _forget_source() just raised, so this port is the only
    // one heard.
    return std::make_shared<Port>(shared_from_this(), _source.generation);
}

void TallyCore::detach_source() {
    Lock lock(_tally_lock);
    _forget_source();
    // With no source, the configured M/E is followed as set, up to the last bus.
    _source_buses = MAX_BUSES;
}

void TallyCore::_forget_source() {
    // Everything known from the old source is dropped; only the generation carries over, one
    // higher.
    _source = SourceState{.generation = _source.generation + 1};
    // Nobody speaks for the old source any more: it counts as lost now.
    _stats->end_source(_stats->now());
    _status->update([](StatusFields& s) { s.atem_connected = false; });
}

void TallyCore::reconfigure(const Settings& settings) {
    TallyChange change;
    Outputs outputs;
    {
        Lock lock(_tally_lock);
        _settings = settings;
        for (const auto& output : *_outputs)
            output->reconfigure(_settings);
        // The source's values are shown through the new camera range, and
        // every output gets a fresh dump: its routing may have changed too.
        const Bus& bus = _source.buses[static_cast<std::size_t>(_followed_bus())];
        std::optional<std::int64_t> program, preview;
        if (bus.program)
            _source.shown_program = program = _camera(*bus.program);
        if (bus.preview)
            _source.shown_preview = preview = _camera(*bus.preview);
        _source.shown_on_air = _cameras(bus.on_air);
        _source.shown_on_preview = _cameras(bus.on_preview);
        change = _model.set_atem(program, preview, _settings, &_source.shown_on_air,
                                 &_source.shown_on_preview);
        // Forced, so every output is sent a full state even when the tally itself did not change.
        change.broadcast = true;
        _apply(change);
        outputs = _outputs;
    }
    _deliver(change, outputs);
}

// --- Changes ----------------------------------------------------------------

int TallyCore::_followed_bus() const {
    // The configured M/E capped at the source's last bus: M/E index 3 with a one-bus source such
    // as vMix follows bus 0.
    return std::min(_settings.me_index, _source_buses - 1);
}

std::int64_t TallyCore::_camera(std::int64_t input) const {
    // An input outside the tally range becomes 0, no camera.
    return _settings.in_tally_range(input) ? input : 0;
}

InputSet TallyCore::_cameras(const InputSet& inputs) const {
    InputSet out;
    // Inputs outside the tally range are left out; the result never holds more than the input set
    // did.
    for (std::uint16_t input : inputs)
        if (_settings.in_tally_range(input))
            out.insert(input);
    return out;
}

void TallyCore::_apply(const TallyChange& change) {
    // A stopped run counts no airtime, whatever the operator still shows.
    if (change.red_stats && _running)
        _stats->set_manual_red(*change.red_stats);
    const TallyView& v = change.view;
    const int me = _followed_bus() + 1;
    // The status shows a green only where the configuration passes greens on.
    const std::int64_t preview = _settings.send_preview ? v.shown_green() : 0;
    const std::int64_t flash_camera = v.flash_running ? _model.flash_camera() : 0;
    _status->update([&](StatusFields& s) {
        s.program = v.red;
        s.preview = preview;
        s.manual_mode = v.manual_mode;
        s.flash_running = v.flash_running;
        s.flash_colour = !v.flash_colour                       ? ""
                         : *v.flash_colour == TallyColour::red ? "red"
                                                               : "green";
        s.flash_camera = flash_camera;
        s.active_me = me;
        s.on_air.clear();
        s.on_preview.clear();
        // A camera goes on the preview list only when the view shows greens.
        for (const CameraTally& cam : v.cameras) {
            if (cam.program)
                s.on_air.push_back(cam.camera);
            if (cam.preview && v.show_green)
                s.on_preview.push_back(cam.camera);
        }
    });
    // Staging only: no peer is written to under this lock.
    for (const auto& output : *_outputs)
        output->show(v, change.broadcast);
}

void TallyCore::_deliver(const TallyChange& change, const Outputs& outputs) {
    // Only a broadcast change is sent; a null list sends nothing.
    if (!change.broadcast || !outputs)
        return;
    for (const auto& output : *outputs)
        output->deliver(); // the lock is free again; waits for no peer
}

// Runs op under the lock, applies its change, and delivers with a snapshot of the outputs after
// the lock is released, so no peer is written to under the lock.
template <class Op> TallyChange TallyCore::_change(Op op) {
    TallyChange change;
    Outputs outputs;
    {
        Lock lock(_tally_lock);
        change = op();
        _apply(change);
        outputs = _outputs;
    }
    _deliver(change, outputs);
    return change;
}

TallyModel TallyCore::tally() const {
    Lock lock(_tally_lock);
    // A copy, so the caller reads it without the lock.
    return _model;
}

TallyView TallyCore::view() const {
    Lock lock(_tally_lock);
    return _model.view(_settings);
}

// --- What the source reports ------------------------------------------------

void TallyCore::_source_tally(std::uint64_t generation, std::span<const BusTally> buses) {
    // Example: vMix reports bus 0 program 2, preview 3 while shown_program was 1; both buses count
    // as changed, the model is set, outputs get the change and the M/E line is logged. The same
    // report again ends at the !changed check with nothing done.
    TallyChange change;
    Outputs outputs;
    bool changed = false;     // anything the configured M/E shows
    bool bus_changed = false; // its program or preview bus
    int me = 0;
    bool send_preview = false;
    {
        Lock lock(_tally_lock);
        if (generation != _source.generation)
            return; // a source the bridge has let go
        me = _followed_bus();
        send_preview = _settings.send_preview;
        std::optional<std::int64_t> program;
        std::optional<std::int64_t> preview;
        // Raw values are kept for every bus, followed or not, so select_me() and reconfigure() can
        // show a bus from its last report.
        for (const BusTally& bus : buses) {
            if (bus.me < 0 || bus.me >= MAX_BUSES)
                continue; // no M/E of the tally nor of the statistics
            Bus& seen = _source.buses[static_cast<std::size_t>(bus.me)];
            if (bus.program) {
                if (_running)
                    _stats->set_source_program(
                        bus.me, _settings.in_stat_range(*bus.program) ? *bus.program : 0);
                seen.program = *bus.program;
            }
            if (bus.preview)
                seen.preview = *bus.preview;
            if (bus.on_air)
                seen.on_air = *bus.on_air;
            if (bus.on_preview)
                seen.on_preview = *bus.on_preview;
            // Only the followed bus drives what is shown.
            if (bus.me != me)
                continue;
            for (auto [value, shown] : {std::pair{&bus.on_air, &_source.shown_on_air},
                                        std::pair{&bus.on_preview, &_source.shown_on_preview}}) {
                // A report without this value leaves the shown set as it was.
                if (!*value)
                    continue;
                InputSet cams = _cameras(**value);
                if (cams != *shown) {
                    *shown = cams;
                    changed = true;
                }
            }
            for (auto [value, cam, shown] :
                 {std::tuple{bus.program, &program, &_source.shown_program},
                  std::tuple{bus.preview, &preview, &_source.shown_preview}}) {
                // An unset program or preview leaves the shown value and the model's input
                // untouched.
                if (!value)
                    continue;
                const std::int64_t c = _camera(*value);
                *cam = c;
                if (*shown != c) {
                    *shown = c;
                    changed = bus_changed = true;
                }
            }
        }
        // Nothing shown changed: no model update, no delivery, no log.
        if (!changed)
            return;
        change = _model.set_atem(program, preview, _settings, &_source.shown_on_air,
                                 &_source.shown_on_preview);
        _apply(change);
        outputs = _outputs;
    }
    _deliver(change, outputs);
    // The line tells the buses; a keyer or transition alone leaves them.
    if (bus_changed)
        _log->log(me_tally_line(me, change.atem_program, change.atem_preview, send_preview),
                  "info");
}

void TallyCore::_source_names(std::uint64_t generation, const CameraNames& names) {
    Lock lock(_tally_lock);
    // Under the lock, so that a page shows a new camera under its name from
    // the tally of the same message on.
    if (generation == _source.generation)
        _status->update([&](StatusFields& s) { s.camera_names = names; });
}

void TallyCore::_source_connected(std::uint64_t generation, bool connected, double last_heard) {
    Lock lock(_tally_lock);
    if (generation != _source.generation)
        return;
    // A loss drops what the source said but keeps the generation, so the same port is heard again
    // after a reconnect; airtime ends at its last data.
    if (!connected) {
        // What the source said ends with its last data: the pages date the
        // loss from there, and airtime stops counting there.
        _source = SourceState{.generation = generation};
        _stats->end_source(last_heard);
    }
    _status->update([&](StatusFields& s) {
        // The change time is set only on a change to disconnected, dated by the last data rather
        // than now.
        if (s.atem_connected != connected && !connected)
            s.atem_changed_at = last_heard;
        s.atem_connected = connected;
    });
}

// --- The operator's rules ---------------------------------------------------

void TallyCore::set_manual_red(std::int64_t cam) {
    // Each operator rule is the model's decision, applied and delivered through _change().
    _change([&]() REQUIRES(_tally_lock) { return _model.set_manual_red(cam, _settings); });
}

void TallyCore::set_manual_green(std::int64_t cam) {
    _change([&]() REQUIRES(_tally_lock) { return _model.set_manual_green(cam, _settings); });
}

void TallyCore::clear_manual_green() {
    _change([&]() REQUIRES(_tally_lock) { return _model.clear_manual_green(_settings); });
}

void TallyCore::manual_off() {
    _change([&]() REQUIRES(_tally_lock) { return _model.manual_off(_settings); });
}

// Hands the tally back to the source's values.
void TallyCore::auto_() {
    _change([&]() REQUIRES(_tally_lock) { return _model.auto_(_settings); });
}

// Switches the followed M/E, clamped to 0 to MAX_BUSES - 1, shows it from its stored bus values in
// automatic mode, and logs its line even when nothing changed; a bus that never reported counts as
// camera 0.
void TallyCore::select_me(int me_index) {
    int me = 0;
    bool send_preview = false;
    auto change = _change([&]() REQUIRES(_tally_lock) {
        _settings.me_index = std::clamp(me_index, 0, MAX_BUSES - 1);
        me = _followed_bus();
        send_preview = _settings.send_preview;
        const Bus& seen = _source.buses[static_cast<std::size_t>(me)];
        _source.shown_on_air = _cameras(seen.on_air);
        _source.shown_on_preview = _cameras(seen.on_preview);
        auto change = _model.auto_with_atem(_camera(seen.program.value_or(0)),
                                            _camera(seen.preview.value_or(0)), _settings,
                                            _source.shown_on_air, _source.shown_on_preview);
        // Change detection goes on from the values shown.
        _source.shown_program = change.atem_program;
        // Set to what the model shows, so the next report of the same values counts as no change.
        _source.shown_preview = change.atem_preview;
        return change;
    });
    _log->log(me_tally_line(me, change.atem_program, change.atem_preview, send_preview), "info");
}

// --- Flashing ---------------------------------------------------------------

void TallyCore::flash_current_red() {
    _flash_request(TallyColour::red);
}

void TallyCore::flash_current_green() {
    _flash_request(TallyColour::green);
}

void TallyCore::_flash_request(TallyColour colour) {
    Lock lock(_tally_lock);
    const bool green = colour == TallyColour::green;
    // Decided under the lock, so two requests at once cannot both start a flash.
    auto request = _model.request_flash(colour, _settings);
    switch (request.refusal) {
    case TallyModel::FlashRefusal::no_valid_camera:
        _log->log(green ? "Green tally flash not possible: no valid green tally active"
                        : "Red tally flash not possible: no valid red tally active",
                  "warn");
        return;
    case TallyModel::FlashRefusal::already_running:
        _log->log("Flash already running", "warn");
        return;
    case TallyModel::FlashRefusal::none:
        break;
    }
    try {
        // The thread holds shared_from_this(), keeping the core alive until the flash ends; its
        // first phase waits for this lock to be released.
        start_detached(_log, "Flash", [self = shared_from_this(), colour, cam = request.cam] {
            self->_flash_run(colour, cam);
        });
    } catch (const std::system_error& e) {
        // A thread that could not start must not leave the model believing a flash runs.
        _model.cancel_flash();
        _log->log(std::string("Flash could not start: ") + e.what(), "error");
    }
}

void TallyCore::_flash_run(TallyColour colour, std::int64_t cam) {
    const std::string name = colour == TallyColour::green ? "Green" : "Red";
    // Five cycles of camera on then off, each phase flash_phase long, then the model restores the
    // tally.
    const std::string camera = ": camera " + std::to_string(cam);
    _log->log(name + " tally flash started" + camera, "udp");
    auto phase = [&](std::int64_t shown) {
        _change([&]()
                    REQUIRES(_tally_lock) { return _model.flash_phase(colour, shown, _settings); });
    };
    try {
        for (int cycle = 0; cycle < 5; ++cycle) {
            // Checked before each cycle, so a stop ends the blinking within one cycle.
            if (!_running)
                break; // the run has stopped
            phase(cam);
            std::this_thread::sleep_for(flash_phase);
            phase(0);
            std::this_thread::sleep_for(flash_phase);
        }
    } catch (...) {
        // A failed phase ends the blinking; the restore below still runs, so
        // no override stays set and the next flash can start.
        report_thread_failure(_log.get(), "Flash");
    }
    // Runs after a normal end, a stop or a failed phase alike, so the flash state is always ended.
    _change([&]() REQUIRES(_tally_lock) { return _model.end_flash(colour, _settings); });
    _log->log(name + " tally flash finished" + camera, "udp");
}

} // namespace lumivex
