// UDPControl: the show-control command port. One text command per datagram,
// no reply. It parses each datagram and hands the command to the operator's
// command service, which the web pages share. Built by the Bridge for each
// start; run() executes on a detached thread that holds a shared_from_this().
//
// Locks: none of its own beyond its lifecycle's, which only hands the socket
// over; the commands take theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/event_log.h"
#include "app/service.h"
#include "app/status.h"
#include "app/tally_commands.h"
#include "config/settings.h"
#include "platform/socket.h"
#include "text/peer_text.h"
#include "util/service_lifecycle.h"

namespace lumivex {

enum class CommandKind {
    none,
    me,
    red,
    green,
    flash,
    flashgreen,
    auto_,
    off,
    greenoff,
    start,
    stop,
    resetstats,
    savestats,
};

struct Command {
    CommandKind kind = CommandKind::none;
    std::int64_t value = 0;
    bool operator==(const Command&) const = default;
};

class UDPControl : public Service, public std::enable_shared_from_this<UDPControl> {
public:
    static constexpr std::size_t MAX_DATAGRAM = 2048;

    UDPControl(Settings settings, std::shared_ptr<Status> status, std::shared_ptr<EventLog> log,
               std::shared_ptr<TallyCommands> commands);

    // Whether two configurations differ in what the port reads.
    static bool settings_differ(const Settings& a, const Settings& b) noexcept;

    // Runs run() on a thread of its own.
    void start() override;

    // The listener's thread body; returns when disabled, on a set-up failure or
    // after stop(). Never throws.
    void run();
    // Any thread, also the listener's own (the "stop" and "start" commands).
    // A stop before run() has bound keeps run() from listening at all.
    void stop() noexcept override;
    // The socket the loop receives on while it holds one (closing it fails the
    // loop as a failing socket would); empty before the loop binds and after.
    std::shared_ptr<net::UdpSocket> socket() const { return _life.socket(); }

    static Command parse(std::string_view text);
    // Carries out one command; a failure inside it becomes one error line.
    void execute(const Command& command);

    const Settings settings;
    std::shared_ptr<Status> status;
    std::shared_ptr<EventLog> log;
    std::shared_ptr<TallyCommands> commands;

private:
    void _handle(const net::Datagram& datagram);
    void _execute(const Command& command); // may throw; execute() reports it

    ServiceLifecycle<net::UdpSocket> _life;
    // Ignored datagrams, quoted and folded; used by the listener's thread only.
    PeerLineFolder _ignored{log, "warn"};
};

} // namespace lumivex
