// Placeholder until the module is written; replaced wholesale by its owner.
#include "atem.h"
namespace lumivex {
// Moves each of the three shared pointers into its member, so the counts are passed on without an
// extra copy.
ATEMReader::ATEMReader(std::shared_ptr<AppState> s, std::shared_ptr<EventLog> l, std::shared_ptr<HollylandVideoHub> h) : state(std::move(s)), log(std::move(l)), hollyland(std::move(h)) {}
void ATEMReader::run() {}
void ATEMReader::stop() noexcept {}
std::string ATEMReader::_init_packet() { return {}; }
std::string ATEMReader::_initial_ack() { return {}; }
std::string ATEMReader::_ack(std::uint16_t, std::uint16_t) { return {}; }
// Gives 0 for every input; each packet builder above returns an empty string, and run() and stop()
// return at once.
std::size_t ATEMReader::_atem_len(std::string_view) noexcept { return 0; }
void ATEMReader::_parse_cmds(std::string_view, const std::function<void(std::string_view, std::string_view)>&) {}
void ATEMReader::_handle_packet(Session&, std::string_view, const std::function<void(std::string_view)>&) {}
}
