// Micro-benchmarks of the paths every cut, command or report goes through.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sources/atem/atem_reader.h"
#include "config/config.h"
#include "config/config_store.h"
#include "outputs/videohub/videohub_output.h"
#include "tally/tally_core.h"
#include "report/pdf_export.h"
#include "app/udp_control.h"
#include "version.h"

using namespace lumivex;

namespace {

// Every Core in the run uses this one file under the system temp directory; the directory is
// created first so the path's parent exists.
std::filesystem::path scratch_config() {
    auto dir = std::filesystem::temp_directory_path() / "lumivex-bench";
    std::filesystem::create_directories(dir);
    return dir / "config_v5.json";
}

// The tally core wired to one shared config, status, airtime stats and log, with both clocks fixed
// at 1000.0 so readings do not drift between iterations. Members initialize in declaration order,
// so config, status, stats and log exist before core is built from them, and port comes last
// because it comes from core.
struct Core {
    std::shared_ptr<ConfigStore> config = std::make_shared<ConfigStore>(scratch_config());
    std::shared_ptr<Status> status = std::make_shared<Status>([] { return 1000.0; });
    std::shared_ptr<AirtimeStats> stats = std::make_shared<AirtimeStats>([] { return 1000.0; });
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<TallyCore> core =
        std::make_shared<TallyCore>(*config->settings(), status, stats, log);
    std::shared_ptr<SourcePort> port = core->attach_source();
};

// The recorded dump of a 4-M/E switcher as data packets with our own header.
std::vector<std::string> recorded_packets(const std::string& name) {
    std::vector<std::string> packets;
    std::ifstream in(std::string(LUMIVEX_FIXTURES_DIR) + "/" + name);
    std::string line;
    std::uint16_t id = 0;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        // Each line is hex, two characters per byte; a lone trailing character is skipped by the i
        // + 1 bound.
        std::string body;
        for (std::size_t i = 0; i + 1 < line.size(); i += 2)
            body.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        // The length counts the 12 header bytes too: its bits above the low 8 go into byte 0
        // beside the 0x08 flag, the low 8 into byte 1. A 100-byte body gives 112, so byte 0 is
        // 0x08 and byte 1 is 0x70.
        std::size_t length = 12 + body.size();
        ++id;
        std::string header(12, '\0');
        header[0] = static_cast<char>(0x08 | ((length >> 8) & 0x07));
        header[1] = static_cast<char>(length & 0xFF);
        header[2] = static_cast<char>(0x80);
        header[3] = 0x01;
        // Bytes 10 and 11 carry the packet id big-endian, counting from 1 in file order.
        header[10] = static_cast<char>(id >> 8);
        header[11] = static_cast<char>(id & 0xFF);
        packets.push_back(header + body);
    }
    return packets;
}

void BM_StatusDump(benchmark::State& bench) {
    Core core;
    // The tally is set once before the loop, so each iteration times only routing the core's view
    // and building the status dump.
    core.port->tally({BusTally{0, 3, 5}});
    const Settings settings = *core.config->settings();
    for (auto _ : bench) {
        const auto r = VideohubOutput::route(core.core->view(), settings);
        benchmark::DoNotOptimize(VideohubServer::status_dump(r.inputs_top, r.pgm, r.pvw));
    }
}
BENCHMARK(BM_StatusDump);

void BM_WalkRecordedDump(benchmark::State& bench) {
    auto packets = recorded_packets("constellation-4me-4k-v9.1.hex");
    // Summed once outside the loop so SetBytesProcessed can report throughput as iterations times
    // dump size.
    std::size_t bytes = 0;
    for (auto& p : packets)
        bytes += p.size();
    for (auto _ : bench) {
        std::size_t blocks = 0;
        for (auto& p : packets)
            ATEMReader::parse_commands(p, [&](std::string_view, std::string_view) { ++blocks; });
        benchmark::DoNotOptimize(blocks);
    }
    bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * bytes));
}
BENCHMARK(BM_WalkRecordedDump);

void BM_HandleRecordedDump(benchmark::State& bench) {
    Core core;
    auto reader =
        std::make_shared<ATEMReader>(*core.config->settings(), core.status, core.log, core.port);
    auto packets = recorded_packets("constellation-4me-4k-v9.1.hex");
    for (auto _ : bench) {
        // forget() runs before each pass so every iteration replays the whole dump from the same
        // starting point.
        reader->forget();
        for (auto& p : packets)
            reader->handle_packet(p, [](std::string_view) {});
    }
}
BENCHMARK(BM_HandleRecordedDump);

// What every event of the pages' stream carries: the status with a large
// switcher's input names and a few units.
void BM_StatusJson(benchmark::State& bench) {
    Core core;
    auto reader =
        std::make_shared<ATEMReader>(*core.config->settings(), core.status, core.log, core.port);
    // The dump is handled once, outside the timed loop, so the snapshot carries the switcher's
    // input names; the counter reports how many there are.
    for (auto& p : recorded_packets("constellation-4me-4k-v9.1.hex"))
        reader->handle_packet(p, [](std::string_view) {});
    core.status->update([](StatusFields& s) {
        s.units = std::vector<UnitStatus>(8, UnitStatus{"127.0.0.1:50122", 1000.0, 1010.5});
    });
    bench.counters["names"] = static_cast<double>(core.status->snapshot().camera_names.size());
    for (auto _ : bench)
        benchmark::DoNotOptimize(to_json(core.status->snapshot()).dump(-1, ' ', false));
}
BENCHMARK(BM_StatusJson);

void BM_ParseUdpCommand(benchmark::State& bench) {
    // Two coloured commands, one with a non-ASCII word, a setting, a bare word and free text; each
    // iteration parses all five.
    const std::vector<std::string> texts{"red 5", "Grün 3", "me=2", "flashgreen", "hello world"};
    for (auto _ : bench)
        for (auto& t : texts)
            benchmark::DoNotOptimize(UDPControl::parse(t));
}
BENCHMARK(BM_ParseUdpCommand);

void BM_NormalizeConfig(benchmark::State& bench) {
    Config posted = DEFAULT_CONFIG;
    // A padded number written as text, a word for a switch and a key the defaults lack, so
    // normalize meets values unlike the defaults.
    posted["input_last"] = " 12 ";
    posted["send_preview"] = "On";
    posted["extra"] = "kept";
    for (auto _ : bench)
        benchmark::DoNotOptimize(normalize(posted));
}
BENCHMARK(BM_NormalizeConfig);

void BM_Report20Cameras(benchmark::State& bench) {
    nlohmann::ordered_json stats = nlohmann::ordered_json::object();
    for (int cam = 1; cam <= 20; ++cam)
        stats[std::to_string(cam)] = {{"count", cam * 3}, {"total_live", cam * 12.5}};
    for (auto _ : bench)
        benchmark::DoNotOptimize(pdf::generate_stats_pdf_bytes(stats, VERSION));
}
BENCHMARK(BM_Report20Cameras);

} // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
