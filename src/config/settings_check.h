// The settings that no service could use, found before a configuration is
// saved or a bridge starts with it: the switcher's address, the three local
// addresses, the three ports, the TSL receivers, the tally source, vMix's and
// OBS's addresses and ports, OBS's password (text) and camera table. Normalisation lets any address through and
// silently replaces an unreadable port by its default; here such values are
// refused with a reason the operator can act on. A local address is tried
// with a bind, so one that is not on this machine is refused at the save
// rather than failing the next start.
//
// Stateless. Only the local-address check touches the system (it resolves
// and binds, sending nothing); callers may inject their own.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/config.h"

namespace lumivex {

// One unusable setting: its key, a message that names the key and the reason,
// and the reason alone (for a form that names the field in its own words).
struct SettingProblem {
    std::string field{};
    std::string message{};
    std::string reason{};
    bool operator==(const SettingProblem&) const = default;
};

// A save or start refused for a setting; nothing was saved or changed.
class SettingRejected : public std::runtime_error {
public:
    explicit SettingRejected(SettingProblem problem)
        : std::runtime_error(problem.message), _problem(std::move(problem)) {}
    const SettingProblem& problem() const noexcept { return _problem; }

private:
    SettingProblem _problem;
};

// Whether an address or a host name stands for an address of this machine.
using LocalNameCheck = std::function<bool(const std::string&)>;

// Resolves the address or name as the services do (its first IPv4 address)
// and tries to bind that address on a free port; no datagram is sent.
bool resolves_to_this_machine(const std::string& name);

// Four decimal numbers 0 to 255 joined by dots, written as the system writes a
// sender's address (no leading zeros, no blanks), so that the text compares
// equal to it.
bool is_dotted_ipv4(std::string_view text) noexcept;

// The first unusable setting of a record in the table's order, or none. The
// record is checked as posted, before normalisation; keys it lacks are not
// checked (their defaults are usable). A local address that `held` (the
// record in force) already has is not tried on this machine again: it may
// belong to a network the machine is not on now, and saving other settings
// must not depend on that.
std::optional<SettingProblem>
check_settings(const Config& record, const LocalNameCheck& is_local_name = resolves_to_this_machine,
               const Config& held = Config::object());

} // namespace lumivex
