// The registrations of every service a bridge run may hold: the tally
// sources, the tally outputs and the command ports. A new source or output is
// one entry here (with its settings check and its factory) and a folder of
// its own; neither the core nor the Bridge changes for it.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "app/event_log.h"
#include "app/service.h"
#include "app/status.h"
#include "config/settings.h"

namespace lumivex {

class TallyCommands;
class TallyCore;

// What a service may be built with.
struct ServiceParts {
    std::shared_ptr<Status> status;
    std::shared_ptr<EventLog> log;
    std::shared_ptr<TallyCore> core;
    std::shared_ptr<TallyCommands> commands;
};

enum class ServiceRole { output, control, source };

struct ServiceRegistration {
    std::string_view name; // as the log names it
    ServiceRole role;
    // Whether two configurations differ in what the service reads: a save
    // that changes it restarts the service, and only then.
    bool (*settings_differ)(const Settings& a, const Settings& b) noexcept;
    // The service for a configuration, not yet started; nothing where the
    // configuration has it off. A source takes its port from the core here.
    std::shared_ptr<Service> (*make)(const Settings& settings, const ServiceParts& parts);
};

// In the order they start: outputs first, so that units may connect before
// the first tally arrives.
std::span<const ServiceRegistration> tally_services();

} // namespace lumivex
