// A switcher datagram through the switcher link's packet handling, against a
// core with no outputs.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "config/config_store.h"
#include "sources/atem/atem_reader.h"
#include "tally/tally_core.h"

using namespace lumivex;

namespace {

struct Fixture {
    Fixture() {
        auto dir = std::filesystem::temp_directory_path() / "lumivex-fuzz-atem";
        std::filesystem::create_directories(dir);
        auto config = std::make_shared<ConfigStore>(dir / "config_v5.json");
        auto status = std::make_shared<Status>([] { return 1000.0; });
        auto log = std::make_shared<EventLog>();
        core = std::make_shared<TallyCore>(*config->settings(), status,
                                           std::make_shared<AirtimeStats>([] { return 1000.0; }),
                                           log);
        reader = std::make_shared<ATEMReader>(*config->settings(), status, log,
                                              core->attach_source());
    }
    std::shared_ptr<TallyCore> core;
    std::shared_ptr<ATEMReader> reader;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    if (size < 12)
        return 0; // the link drops these before handling them
    fixture.reader->forget();
    std::string_view packet(reinterpret_cast<const char*>(data), size > 4096 ? 4096 : size);
    // Twice, so that change detection and the connected path both run.
    for (int i = 0; i < 2; ++i)
        fixture.reader->handle_packet(packet, [](auto) {});
    return 0;
}
