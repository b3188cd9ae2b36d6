#include "tally/tally_core.h"

#include <thread>

#include "util/background.h"

namespace lumivex {

namespace {

std::string dump_of(const TallyView& view) {
    return VideohubServer::status_dump(view.inputs_top, view.pgm, view.pvw);
}

} // namespace

TallyCore::TallyCore(std::shared_ptr<AppState> state_,
                                     std::shared_ptr<EventLog> log_)
    : state(std::move(state_)), log(std::move(log_)),
      _server(std::make_shared<VideohubServer>(state, log,
                                               dump_of(TallyModel{}.view(*state->settings())))),
      bound(_server->bound) {}

// --- Server -----------------------------------------------------------------

void TallyCore::start() {
    auto settings = state->settings();
    _server->serve(settings->hollyland_bind_ip.text, settings->videohub_port);
}

void TallyCore::stop() {
    _server->stop();
}

std::optional<std::string> TallyCore::bind_error() const {
    return _server->bind_error();
}

int TallyCore::listening_port() const {
    return _server->listening_port();
}

// --- The units' dump -------------------------------------------------------

std::string TallyCore::payload() const {
    auto settings = state->settings();
    std::lock_guard lock(_tally_lock);
    return dump_of(_model.view(*settings));
}

void TallyCore::broadcast() {
    auto settings = state->settings();
    {
        std::lock_guard lock(_tally_lock);
        _server->broadcast(dump_of(_model.view(*settings)));
    }
    _server->deliver();
}

TallyModel TallyCore::tally() const {
    std::lock_guard lock(_tally_lock);
    return _model;
}

// --- Tally operations -------------------------------------------------------

void TallyCore::_apply(const TallyChange& change) {
    if (change.red_stats)
        state->update_red_stats(*change.red_stats);
    StatusUpdate u;
    u.program = change.view.red;
    u.preview = change.view.shown_green();
    u.manual_mode = change.view.manual_mode;
    u.flash_running = change.view.flash_running;
    u.flash_colour = !change.view.flash_colour                       ? ""
                     : *change.view.flash_colour == TallyColour::red ? "red"
                                                                     : "green";
    state->update(u);
    // Only into the units' slots: no unit is written to under this lock.
    if (change.broadcast)
        _server->broadcast(dump_of(change.view));
    else
        _server->set_current(dump_of(change.view));
}

template <class Op> TallyChange TallyCore::_change(Op op) {
    auto settings = state->settings();
    TallyChange change;
    {
        std::lock_guard lock(_tally_lock);
        change = op(*settings);
        _apply(change);
    }
    if (change.broadcast)
        _server->deliver(); // the lock is free again; waits for no unit
    return change;
}

std::pair<std::int64_t, std::int64_t>
TallyCore::set_atem(std::optional<std::int64_t> program,
                            std::optional<std::int64_t> preview) {
    auto change = _change([&](const Settings& s) { return _model.set_atem(program, preview, s); });
    return {change.atem_program, change.atem_preview};
}

void TallyCore::set_manual_red(std::int64_t cam) {
    _change([&](const Settings& s) { return _model.set_manual_red(cam, s); });
}

void TallyCore::set_manual_green(std::int64_t cam) {
    _change([&](const Settings& s) { return _model.set_manual_green(cam, s); });
}

void TallyCore::clear_manual_green() {
    _change([&](const Settings& s) { return _model.clear_manual_green(s); });
}

void TallyCore::manual_off() {
    _change([&](const Settings& s) { return _model.manual_off(s); });
}

void TallyCore::auto_() {
    _change([&](const Settings& s) { return _model.auto_(s); });
}

std::pair<std::int64_t, std::int64_t> TallyCore::auto_with_atem(std::int64_t program,
                                                                        std::int64_t preview) {
    auto change =
        _change([&](const Settings& s) { return _model.auto_with_atem(program, preview, s); });
    return {change.atem_program, change.atem_preview};
}

// --- Flashing ---------------------------------------------------------------

void TallyCore::flash_current_red() {
    _flash_request(TallyColour::red);
}

void TallyCore::flash_current_green() {
    _flash_request(TallyColour::green);
}

void TallyCore::_flash_request(TallyColour colour) {
    auto settings = state->settings();
    std::lock_guard lock(_tally_lock);
    const bool green = colour == TallyColour::green;
    auto request = _model.request_flash(colour, *settings);
    switch (request.refusal) {
    case TallyModel::FlashRefusal::no_valid_camera:
        log->log(green ? "Green tally flash not possible: no valid green tally active"
                       : "Red tally flash not possible: no valid red tally active",
                 "warn");
        return;
    case TallyModel::FlashRefusal::already_running:
        log->log("Flash already running", "warn");
        return;
    case TallyModel::FlashRefusal::none:
        break;
    }
    try {
        start_detached(log, "Flash", [self = shared_from_this(), colour, cam = request.cam] {
            self->_flash_run(colour, cam);
        });
    } catch (const std::system_error& e) {
        _model.cancel_flash();
        log->log(std::string("Flash could not start: ") + e.what(), "error");
    }
}

void TallyCore::_flash_run(TallyColour colour, std::int64_t cam) {
    const std::string name = colour == TallyColour::green ? "Green" : "Red";
    const std::string camera = ": camera " + std::to_string(cam);
    log->log(name + " tally flash started" + camera, "udp");
    auto phase = [&](std::int64_t shown) {
        _change([&](const Settings& s) { return _model.flash_phase(colour, shown, s); });
    };
    try {
        for (int cycle = 0; cycle < 5; ++cycle) {
            if (!running())
                break; // the server has stopped, or never ran
            phase(cam);
            std::this_thread::sleep_for(flash_phase);
            phase(0);
            std::this_thread::sleep_for(flash_phase);
        }
    } catch (...) {
        // A failed phase ends the blinking; the restore below still runs, so
        // no override stays set and the next flash can start.
        report_thread_failure(log.get(), "Flash");
    }
    _change([&](const Settings& s) { return _model.end_flash(colour, s); });
    log->log(name + " tally flash finished" + camera, "udp");
}

} // namespace lumivex
