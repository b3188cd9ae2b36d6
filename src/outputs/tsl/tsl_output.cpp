/*
 * Fans the core's tally out to one TslSender per configured destination. show() copies the tally
 * and the current camera range into a frame and stages it in every sender, and deliver() wakes
 * them so their own threads send it. reconfigure() changes the range that later frames carry, and
 * _range_lock keeps show() from reading a half-changed range.
 */
#include "outputs/tsl/tsl_output.h"

#include "util/background.h"

namespace lumivex {

TslOutput::TslOutput(const Settings& settings, std::shared_ptr<Status> status,
                     std::shared_ptr<EventLog> log)
    : _log(log), _first(settings.input_first), _last(settings.input_last) {
    for (const TslDestination& d : settings.tsl.destinations)
        _senders.push_back(std::make_shared<TslSender>(d, settings.tsl, status, log));
    // This frame is staged before start(), so each sender's first frame has no tally and shows
    // every camera of the range off.
    const TslFrame all_off{
        .cameras = {}, .first = settings.input_first, .last = settings.input_last};
    for (const auto& sender : _senders)
        sender->put(all_off);
}

void TslOutput::start() {
    for (const auto& sender : _senders)
        launch_service_thread(_log, "TSL thread", [sender] { sender->run(); });
}

void TslOutput::stop() noexcept {
    for (const auto& sender : _senders)
        sender->stop();
}

void TslOutput::show(const TallyView& tally, bool send_now) {
    (void)send_now; // a change not sent now still goes out with the next repeat
    TslFrame frame{.cameras = tally.cameras};
    {
        Lock lock(_range_lock);
        // The range is read under the lock, so a frame never pairs the first of one configuration
        // with the last of another.
        frame.first = _first;
        frame.last = _last;
    }
    for (const auto& sender : _senders)
        sender->put(frame);
}

void TslOutput::deliver() {
    for (const auto& sender : _senders)
        sender->wake();
}

void TslOutput::reconfigure(const Settings& settings) {
    Lock lock(_range_lock);
    _first = settings.input_first;
    _last = settings.input_last;
}

} // namespace lumivex
