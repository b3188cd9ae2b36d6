// UDPControl: the show-control command port. One text command per datagram,
// no reply. Built by the Bridge for each start; run() executes on a detached
// thread that holds a shared_from_this().
//
// Locks: none of its own; the M/E command takes the hub's _tally_lock for two
// field writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logger.h"
#include "platform/socket.h"
#include "state.h"

namespace lumivex {

class Bridge;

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

class UDPControl : public std::enable_shared_from_this<UDPControl> {
public:
    using BridgeGetter = std::function<std::shared_ptr<Bridge>()>;

    static constexpr std::size_t MAX_DATAGRAM = 2048;

    UDPControl(std::shared_ptr<AppState> state, std::shared_ptr<EventLog> log,
               BridgeGetter bridge_getter);

    void run();
    void stop() noexcept;

    static Command parse(std::string_view text);
    void execute(const Command& command);

    std::shared_ptr<AppState> state;
    std::shared_ptr<EventLog> log;
    BridgeGetter bridge_getter;

private:
    std::atomic<bool> _running{false};
    std::atomic<bool> _stopped{false};
    std::mutex _sock_mutex;
    std::shared_ptr<net::UdpSocket> _sock;
};

} // namespace lumivex
