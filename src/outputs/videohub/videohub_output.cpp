#include "outputs/videohub/videohub_output.h"

#include <algorithm>

#include "tally/tally_model.h"
#include "util/background.h"

namespace lumivex {

std::int64_t VideohubOutput::mapped(std::int64_t cam, const Settings& settings) noexcept {
    if (!settings.in_tally_range(cam))
        return 0;
    std::int64_t value = 0;
    if (__builtin_add_overflow(cam, settings.input_offset, &value))
        return 0;
    // A router has a bounded number of inputs; beyond it there is nothing to route to.
    return value >= 1 && value <= MAX_ROUTED_INPUT ? value : 0;
}

VideohubRoute VideohubOutput::route(const TallyView& tally, const Settings& settings) noexcept {
    VideohubRoute r;
    r.pgm = mapped(tally.red, settings);
    r.pvw = tally.show_green ? mapped(tally.green, settings) : 0;
    // The label list grows with the range, so a runaway input_last must not
    // make a dump of gigabytes: the router never offers more than its maximum.
    const std::int64_t range_top = settings.input_last >= settings.input_first
                                       ? std::min(settings.input_last, MAX_ROUTED_INPUT)
                                       : 0;
    r.inputs_top = std::max({std::int64_t{0}, range_top, r.pgm, r.pvw});
    return r;
}

bool VideohubOutput::listener_differs(const Settings& a, const Settings& b) noexcept {
    return a.hollyland_bind_ip != b.hollyland_bind_ip || a.videohub_port != b.videohub_port;
}

namespace {

std::string dump_of(const VideohubRoute& r) {
    return VideohubServer::status_dump(r.inputs_top, r.pgm, r.pvw);
}

} // namespace

VideohubOutput::VideohubOutput(Settings settings, std::shared_ptr<Status> status,
                               std::shared_ptr<EventLog> log)
    : _bind_ip(settings.hollyland_bind_ip.text), _port(settings.videohub_port), _log(log),
      _routing(settings),
      _server(std::make_shared<VideohubServer>(std::move(status), std::move(log),
                                               dump_of(route(TallyView{}, settings)))) {}

void VideohubOutput::start() {
    launch_service_thread(_log, "VideoHub thread", [server = _server, ip = _bind_ip, port = _port] {
        server->serve(ip, port);
    });
}

void VideohubOutput::stop() noexcept {
    _server->stop();
}

std::optional<std::string> VideohubOutput::start_failure(std::chrono::milliseconds wait) {
    if (!_server->bound.wait_for(wait))
        return std::nullopt; // no answer in time: counted as started
    auto error = _server->bind_error();
    if (!error || error->empty())
        return std::nullopt;
    return "Bridge NOT fully started: Hollyland-VideoHub-Server konnte Port nicht binden (" +
           *error + "). Laeuft eine andere Instanz der App?";
}

void VideohubOutput::show(const TallyView& tally, bool send_now) {
    std::string dump;
    {
        Lock lock(_routing_lock);
        dump = dump_of(route(tally, _routing));
    }
    // Only into the units' slots: no unit is written to here.
    if (send_now)
        _server->broadcast(std::move(dump));
    else
        _server->set_current(std::move(dump));
}

void VideohubOutput::deliver() {
    _server->deliver();
}

void VideohubOutput::reconfigure(const Settings& settings) {
    Lock lock(_routing_lock);
    _routing = settings;
}

} // namespace lumivex
