// Placeholder until the module is written; replaced wholesale by its owner.
#include "hollyland.h"
namespace lumivex {
HollylandVideoHub::HollylandVideoHub(std::shared_ptr<AppState> s, std::shared_ptr<EventLog> l) : state(std::move(s)), log(std::move(l)) {}
void HollylandVideoHub::start() { bound.set(); }
void HollylandVideoHub::stop() {}
std::vector<std::int64_t> HollylandVideoHub::inputs() const { return {}; }
std::int64_t HollylandVideoHub::mapped(std::int64_t) const { return 0; }
std::pair<std::int64_t, std::int64_t> HollylandVideoHub::current_raw() { return {0, 0}; }
std::string HollylandVideoHub::payload() { return {}; }
void HollylandVideoHub::broadcast() {}
std::optional<std::string> HollylandVideoHub::bind_error() const { return std::nullopt; }
void HollylandVideoHub::set_atem(std::optional<std::int64_t>, std::optional<std::int64_t>) {}
void HollylandVideoHub::set_manual_red(std::int64_t) {}
void HollylandVideoHub::set_manual_green(std::int64_t) {}
void HollylandVideoHub::clear_manual_green() {}
void HollylandVideoHub::manual_off() {}
void HollylandVideoHub::auto_() {}
void HollylandVideoHub::flash_current_red() {}
void HollylandVideoHub::flash_current_green() {}
}
