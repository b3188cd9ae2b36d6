// Placeholder until the module is written; replaced wholesale by its owner.
#include "udp.h"
namespace lumivex {
UDPControl::UDPControl(std::shared_ptr<AppState> s, std::shared_ptr<EventLog> l, BridgeGetter g) : state(std::move(s)), log(std::move(l)), bridge_getter(std::move(g)) {}
void UDPControl::run() {}
void UDPControl::stop() noexcept {}
Command UDPControl::parse(std::string_view) { return {}; }
void UDPControl::execute(const Command&) {}
}
