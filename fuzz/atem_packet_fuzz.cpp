// A switcher datagram through the switcher link's packet handling, against a
// hub with no units.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "sources/atem/atem_reader.h"

using namespace lumivex;

namespace {

struct Fixture {
    Fixture() {
        auto dir = std::filesystem::temp_directory_path() / "lumivex-fuzz-atem";
        std::filesystem::create_directories(dir);
        state = std::make_shared<AppState>(dir / "config_v5.json", [] { return 1000.0; });
        log = std::make_shared<EventLog>();
        hub = std::make_shared<TallyCore>(state, log);
        reader = std::make_shared<ATEMReader>(state, log, hub);
    }
    std::shared_ptr<AppState> state;
    std::shared_ptr<EventLog> log;
    std::shared_ptr<TallyCore> hub;
    std::shared_ptr<ATEMReader> reader;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    if (size < 12)
        return 0; // the link drops these before handling them
    fixture.reader->_forget();
    std::string_view packet(reinterpret_cast<const char*>(data), size > 4096 ? 4096 : size);
    // Twice, so that change detection and the connected path both run.
    for (int i = 0; i < 2; ++i)
        fixture.reader->_handle_packet(packet, [](auto) {});
    return 0;
}
