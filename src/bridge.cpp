// Placeholder until the module is written; replaced wholesale by its owner.
#include "bridge.h"
namespace lumivex {
Bridge::Bridge(std::shared_ptr<AppState> s, std::shared_ptr<EventLog> l) : state(std::move(s)), log(std::move(l)) {}
bool Bridge::start(const std::optional<Config>&) { return false; }
void Bridge::stop() {}
void Bridge::save_and_apply(const Config&) {}
std::shared_ptr<HollylandVideoHub> Bridge::hub() const { return nullptr; }
}
