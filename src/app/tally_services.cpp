/*
 * Builds the table of service registrations that tally_services hands out. Each entry pairs a name
 * and a role with a settings comparison and a factory. A factory returns nullptr when the
 * configuration turns its service off. The source factories also take a source port from the core
 * through attach_source. The array lists the outputs, then the control port, then the sources.
 */
#include "app/tally_services.h"

#include <array>

#include "app/udp_control.h"
#include "outputs/tsl/tsl_output.h"
#include "outputs/videohub/videohub_output.h"
#include "sources/atem/atem_reader.h"
#include "sources/obs/obs_reader.h"
#include "sources/vmix/vmix_reader.h"
#include "tally/tally_core.h"

namespace lumivex {

namespace {

// Built for every configuration; VideohubOutput::listener_differs decides when it restarts.
std::shared_ptr<Service> make_videohub(const Settings& settings, const ServiceParts& parts) {
    return std::make_shared<VideohubOutput>(settings, parts.status, parts.log);
}

std::shared_ptr<Service> make_tsl(const Settings& settings, const ServiceParts& parts) {
    // TSL that is off, or on with no destination, gives no TSL service at all.
    if (!settings.tsl.enabled || settings.tsl.destinations.empty())
        return nullptr;
    return std::make_shared<TslOutput>(settings, parts.status, parts.log);
}

std::shared_ptr<Service> make_udp_control(const Settings& settings, const ServiceParts& parts) {
    // Built even when off: it logs that it is.
    return std::make_shared<UDPControl>(settings, parts.status, parts.log, parts.commands);
}

// One source runs at a time: the choice of source starts one and stops the other.
bool atem_differs(const Settings& a, const Settings& b) noexcept {
    // Example: switching tally_source from "atem" to "vmix" counts as a difference here. The ATEM
    // entry is then rebuilt, and make_atem returns nothing for it.
    return a.tally_source != b.tally_source || ATEMReader::settings_differ(a, b);
}

std::shared_ptr<Service> make_atem(const Settings& settings, const ServiceParts& parts) {
    // Needs both the ATEM switch on and "atem" chosen as the source.
    if (!settings.atem_enabled || settings.tally_source != "atem")
        return nullptr;
    return std::make_shared<ATEMReader>(settings, parts.status, parts.log,
                                        parts.core->attach_source());
}

std::shared_ptr<Service> make_vmix(const Settings& settings, const ServiceParts& parts) {
    if (settings.tally_source != "vmix")
        return nullptr;
    // vMix reports one mix, its main one.
    return std::make_shared<VmixReader>(settings, parts.status, parts.log,
                                        parts.core->attach_source(1));
}

std::shared_ptr<Service> make_obs(const Settings& settings, const ServiceParts& parts) {
    if (settings.tally_source != "obs")
        return nullptr;
    // OBS has one program (and one preview in studio mode).
    return std::make_shared<ObsReader>(settings, parts.status, parts.log,
                                       parts.core->attach_source(1));
}

// The start order of the services is the order of this array.
constexpr std::array REGISTRATIONS{
    ServiceRegistration{"Videohub server", ServiceRole::output, VideohubOutput::listener_differs,
                        make_videohub},
    ServiceRegistration{"TSL output", ServiceRole::output, TslOutput::settings_differ, make_tsl},
    ServiceRegistration{"UDP control", ServiceRole::control, UDPControl::settings_differ,
                        make_udp_control},
    ServiceRegistration{"switcher link", ServiceRole::source, atem_differs, make_atem},
    ServiceRegistration{"vMix source", ServiceRole::source, VmixReader::settings_differ,
                        make_vmix},
    ServiceRegistration{"OBS source", ServiceRole::source, ObsReader::settings_differ, make_obs},
};

} // namespace

// A view of the static array, valid for the whole run of the program.
std::span<const ServiceRegistration> tally_services() {
    return REGISTRATIONS;
}

} // namespace lumivex
