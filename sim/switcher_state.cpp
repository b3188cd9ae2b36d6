/*
 * Keeps each M/E's program and preview source, seeded either from defaults or from the PrgI/PrvI
 * blocks of a recorded dump, and turns changes into command blocks. program_change, preview_change
 * and cut_change pair the new bus blocks with a tally block computed over all buses.
 * initial_packets gives either a generated state dump or the recorded one, with bus and tally
 * bytes rewritten to the current state. Accepted keyer, downstream keyer, super source box and
 * transition settings are built as blocks, remembered by key and appended to the initial packets
 * as one extra packet; requests_in reads client requests out of received commands.
 */
#include "switcher_state.h"

#include <algorithm>

#include "sim_switcher.h"

namespace lumivex::sim {

namespace {

// Upper bound on a generated packet, header included; own_dump leaves 12 bytes of it for the
// header.
constexpr std::size_t MAX_PACKET = 1400;

// Returns int, so results sit directly in the int-typed source and count fields.
int be16(std::string_view b, std::size_t at) {
    return (static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]);
}

void put16(std::string& out, int value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

// Overwrites two bytes in place; `at + 1` must already be inside `out`.
void set16(std::string& out, std::size_t at, int value) {
    out[at] = static_cast<char>((value >> 8) & 0xFF);
    out[at + 1] = static_cast<char>(value & 0xFF);
}

// A fixed-width, zero-padded text field.
std::string field(std::string_view text, std::size_t width) {
    // Longer text is cut to width and shorter text is padded with NULs, so "Color" at width 8
    // gives five letters and three NULs.
    std::string out(text.substr(0, width));
    out.resize(width, '\0');
    return out;
}

// Internal port types, as switchers report them in InPr.
enum PortType {
    EXTERNAL = 0,
    COLOR_BARS = 2,
    COLOR_GENERATOR = 3,
    MEDIA_PLAYER = 4,
    MEDIA_PLAYER_KEY = 5,
    SUPER_SOURCE = 6,
    ME_OUTPUT = 128
};

// A model number that clients know, by M/E count.
int model_for(int mes) {
    // Any M/E count other than 1 or 2 maps to 20.
    switch (mes) {
    case 1:
        return 2; // ATEM 1 M/E Production Switcher
    case 2:
        return 3; // ATEM 2 M/E Production Switcher
    default:
        return 20; // ATEM 4 M/E Constellation HD
    }
}

} // namespace

// M/Es are clamped to 1..4 and cameras raised to at least 1. Every M/E starts with camera 1 on
// program and camera 2 on preview, or camera 1 on both when there is only one camera.
SwitcherState::SwitcherState(int mes, int cameras)
    : _mes(std::clamp(mes, 1, 4)), _cameras(std::max(cameras, 1)) {
    for (int me = 0; me < _mes; ++me)
        _buses[me] = {1, std::min(2, _cameras)};
}

// The M/E count starts as the highest M/E in the bus blocks plus one, and the first byte of any
// _top block overrides it. Cameras come from the last TlIn's 16-bit count, or 8 if there is none.
// M/Es the dump never named get buses (0, 0), and buses beyond the count are dropped. For example,
// PrgI on M/Es 0 and 2 with a _top saying 2 keeps M/Es 0 and 1.
SwitcherState::SwitcherState(std::vector<std::string> dump) : _dump(std::move(dump)) {
    _buses = buses_in(_dump);
    int mes = _buses.empty() ? 1 : _buses.rbegin()->first + 1;
    int cameras = 0;
    for (const auto& commands : _dump)
        each_block(commands, [&](std::size_t, std::string_view name, std::string_view payload) {
            if (name == "_top" && !payload.empty())
                mes = static_cast<unsigned char>(payload[0]);
            else if (name == "TlIn" && payload.size() >= 2)
                cameras = be16(payload, 0);
        });
    _mes = std::max(mes, 1);
    _cameras = cameras > 0 ? cameras : 8;
    for (int me = 0; me < _mes; ++me)
        _buses.try_emplace(me, 0, 0);
    std::erase_if(_buses, [&](const auto& entry) { return entry.first >= _mes; });
}

// An unknown M/E reads as (0, 0) rather than failing.
std::pair<int, int> SwitcherState::buses(int me) const {
    auto it = _buses.find(me);
    return it == _buses.end() ? std::pair{0, 0} : it->second;
}

// The setters and cut return false and change nothing for an M/E outside the state.
bool SwitcherState::set_program(int me, int source) {
    auto it = _buses.find(me);
    if (it == _buses.end())
        return false;
    it->second.first = source;
    return true;
}

bool SwitcherState::set_preview(int me, int source) {
    auto it = _buses.find(me);
    if (it == _buses.end())
        return false;
    it->second.second = source;
    return true;
}

bool SwitcherState::cut(int me) {
    auto it = _buses.find(me);
    if (it == _buses.end())
        return false;
    // A cut swaps program and preview.
    std::swap(it->second.first, it->second.second);
    return true;
}

// ORs over all M/Es: bit 0 if the source is on any program, bit 1 if it is on any preview. A
// source on program of M/E 0 and preview of M/E 1 gets 3.
int SwitcherState::_tally_flags(int source) const {
    int flags = 0;
    for (const auto& [me, bus] : _buses)
        flags |= (bus.first == source ? 1 : 0) | (bus.second == source ? 2 : 0);
    return flags;
}

std::string SwitcherState::_tally_by_index() const {
    // One byte per input, bit 0 program, bit 1 preview, padded to 4 bytes.
    std::string payload;
    put16(payload, _cameras);
    for (int i = 1; i <= _cameras; ++i)
        payload += static_cast<char>(_tally_flags(i));
    // Rounds up to a multiple of 4: 8 cameras give 2 + 8 = 10 bytes, padded to 12. Only inputs
    // 1..cameras get tally bytes.
    payload.resize((payload.size() + 3) / 4 * 4, '\0');
    return SimSwitcher::block("TlIn", payload);
}

// Each change carries a fresh tally, so clients see the tally follow the bus.
std::string SwitcherState::program_change(int me) const {
    return SimSwitcher::PrgI(me, buses(me).first) + _tally_by_index();
}

std::string SwitcherState::preview_change(int me) const {
    return SimSwitcher::PrvI(me, buses(me).second) + _tally_by_index();
}

std::string SwitcherState::cut_change(int me) const {
    return SimSwitcher::PrgI(me, buses(me).first) + SimSwitcher::PrvI(me, buses(me).second) +
           _tally_by_index();
}

// With no recorded dump, the state dump is generated from the current buses; otherwise each
// recorded packet is patched. Remembered effects, if any, follow as one more packet.
std::vector<std::string> SwitcherState::initial_packets() const {
    std::vector<std::string> out;
    if (_dump.empty()) {
        out = own_dump(_mes, _cameras, _buses);
    } else {
        out.reserve(_dump.size() + 1);
        for (const auto& commands : _dump)
            out.push_back(_patched(commands));
    }
    if (auto extra = effects(); !extra.empty())
        out.push_back(std::move(extra));
    return out;
}

// Replaces any earlier entry with the same key and moves it to the end, so effects replay in the
// order of their latest change.
void SwitcherState::_keep(const std::string& key, const std::string& blocks) {
    std::erase_if(_effects, [&](const auto& e) { return e.first == key; });
    _effects.emplace_back(key, blocks);
}

std::string SwitcherState::effects() const {
    std::string out;
    for (const auto& [key, blocks] : _effects)
        out += blocks;
    return out;
}

std::optional<std::string> SwitcherState::keyer(int me, int keyer, bool on_air, KeyType type,
                                                int fill, int cut) {
    // Keyer indices are limited to _keyers for a generated state and to 4 for one loaded from a
    // dump. An out-of-range M/E or keyer gives nullopt and records nothing.
    if (me < 0 || me >= _mes || keyer < 0 || keyer >= (_dump.empty() ? _keyers : 4))
        return std::nullopt;
    std::string blocks;
    // Off air sends only KeOn with the flag cleared. On air first sends the key's type and its
    // fill and cut sources, with fill at bytes 6–7 and cut at 8–9 of a 20-byte payload.
    if (on_air) {
        std::string p;
        p += static_cast<char>(me);
        p += static_cast<char>(keyer);
        p += static_cast<char>(type);
        p.resize(6, '\0');
        put16(p, fill);
        put16(p, cut);
        p.resize(20, '\0');
        blocks += SimSwitcher::block("KeBP", p);
    }
    std::string on{static_cast<char>(me), static_cast<char>(keyer), on_air ? '\1' : '\0', '\0'};
    blocks += SimSwitcher::block("KeOn", on);
    _keep("key " + std::to_string(me) + " " + std::to_string(keyer), blocks);
    return blocks;
}

std::optional<std::string> SwitcherState::dsk(int dsk, bool on_air, int fill, int cut) {
    // Only downstream keyers 0 and 1 are accepted.
    if (dsk < 0 || dsk >= 2)
        return std::nullopt;
    std::string blocks;
    if (on_air) {
        std::string p{static_cast<char>(dsk), '\0'};
        put16(p, fill);
        put16(p, cut);
        p.resize(8, '\0');
        blocks += SimSwitcher::block("DskB", p);
    }
    // Id, on air, in transition, auto, towards on air, frames left.
    std::string state{static_cast<char>(dsk), on_air ? '\1' : '\0', '\0', '\0', '\0', '\0'};
    state.resize(8, '\0');
    blocks += SimSwitcher::block("DskS", state);
    _keep("dsk " + std::to_string(dsk), blocks);
    return blocks;
}

// Boxes 0–3 are accepted; the source goes in bytes 4–5 of a 24-byte payload and the remaining
// fields stay zero.
std::optional<std::string> SwitcherState::super_source_box(int box, bool enabled, int source) {
    if (box < 0 || box >= 4)
        return std::nullopt;
    // The 2.28+ layout: SuperSource, box, enabled, pad, source, position, size, crop.
    std::string p{'\0', static_cast<char>(box), enabled ? '\1' : '\0', '\0'};
    put16(p, source);
    p.resize(24, '\0');
    const std::string blocks = SimSwitcher::block("SSBP", p);
    _keep("box " + std::to_string(box), blocks);
    return blocks;
}

// Style must be 0–4 and position 0–9999. Style 1 adds a TDpP block with the source as 16 bits;
// style 4 adds a TStP block with it in one byte, so only its low 8 bits are kept.
std::optional<std::string> SwitcherState::transition(int me, int style, int position, int source) {
    if (me < 0 || me >= _mes || style < 0 || style > 4 || position < 0 || position > 9999)
        return std::nullopt;
    std::string blocks;
    // Style and selection (background only), now and for the next transition.
    std::string ss{static_cast<char>(me), static_cast<char>(style), '\1', static_cast<char>(style),
                   '\1'};
    ss.resize(8, '\0');
    blocks += SimSwitcher::block("TrSS", ss);
    if (style == 1) {
        std::string p{static_cast<char>(me), '\x19'};
        put16(p, source);
        blocks += SimSwitcher::block("TDpP", p);
    } else if (style == 4) {
        std::string p{static_cast<char>(me), static_cast<char>(source)};
        p.resize(20, '\0');
        blocks += SimSwitcher::block("TStP", p);
    }
    // The second byte marks a transition in progress whenever position is above 0; position goes
    // in bytes 4–5.
    std::string ps{static_cast<char>(me), position > 0 ? '\1' : '\0', '\x0c', '\0'};
    put16(ps, position);
    ps.resize(8, '\0');
    blocks += SimSwitcher::block("TrPs", ps);
    _keep("transition " + std::to_string(me), blocks);
    return blocks;
}

// Copies the packet and rewrites values in place, keeping every length and offset as recorded;
// `at` is the block's start, so its payload begins 8 bytes later.
std::string SwitcherState::_patched(std::string_view commands) const {
    std::string out(commands);
    each_block(commands, [&](std::size_t at, std::string_view name, std::string_view payload) {
        const std::size_t body = at + 8;
        if ((name == "PrgI" || name == "PrvI") && payload.size() >= 4) {
            // PrgI/PrvI blocks for an M/E the state doesn't hold are left as recorded.
            auto it = _buses.find(static_cast<unsigned char>(payload[0]));
            if (it != _buses.end())
                set16(out, body + 2, name == "PrgI" ? it->second.first : it->second.second);
        } else if (name == "TlIn" && payload.size() >= 2) {
            // Flags are written for at most as many inputs as the block declares and has bytes
            // for; entry i belongs to input i + 1.
            const std::size_t n = std::min<std::size_t>(be16(payload, 0), payload.size() - 2);
            for (std::size_t i = 0; i < n; ++i)
                out[body + 2 + i] = static_cast<char>(_tally_flags(static_cast<int>(i) + 1));
        } else if (name == "TlSr" && payload.size() >= 2) {
            // TlSr entries are 3 bytes, a 16-bit source then a flag byte, so entry i's source sits
            // at payload 2 + 3i and its flag at 4 + 3i; entry 1's flag is payload byte 7.
            const std::size_t n = std::min<std::size_t>(be16(payload, 0), (payload.size() - 2) / 3);
            for (std::size_t i = 0; i < n; ++i)
                out[body + 4 + 3 * i] = static_cast<char>(_tally_flags(be16(payload, 2 + 3 * i)));
        }
    });
    return out;
}

// Blocks with payloads under 4 bytes are skipped. The M/E is byte 0, and for program and preview
// requests the source is bytes 2–3.
std::vector<SwitcherState::Request> SwitcherState::requests_in(std::string_view commands) {
    std::vector<Request> out;
    each_block(commands, [&](std::size_t, std::string_view name, std::string_view payload) {
        if (payload.size() < 4)
            return;
        const int me = static_cast<unsigned char>(payload[0]);
        if (name == "CPgI")
            out.push_back({Request::program, me, be16(payload, 2)});
        else if (name == "CPvI")
            out.push_back({Request::preview, me, be16(payload, 2)});
        else if (name == "DCut" || name == "DAut") // an auto transition ends as a cut
            out.push_back({Request::cut, me, 0});
    });
    return out;
}

// Builds version, product, topology and per-M/E blocks, one InPr per input, PrgI/PrvI per bus, a
// tally block and a few fixed blocks. It then packs them in order, so each packet's commands plus
// the 12-byte header stay within MAX_PACKET.
std::vector<std::string> SwitcherState::own_dump(int mes, int cameras,
                                                 const std::map<int, std::pair<int, int>>& buses) {
    std::vector<std::string> blocks;
    {
        std::string p;
        put16(p, 2);
        put16(p, 30); // protocol 2.30, as firmware 8.1 speaks it
        blocks.push_back(SimSwitcher::block("_ver", p));
    }
    {
        // The name field is 40 bytes, followed by the model byte and padding to 44.
        std::string p = field("ATEM " + std::to_string(mes) + " M/E Simulated Switcher", 40);
        p += static_cast<char>(model_for(mes));
        p.resize(44, '\0');
        blocks.push_back(SimSwitcher::block("_pin", p));
    }
    {
        // Topology in the 2.30 layout: M/Es, sources, downstream keyers, aux
        // outputs, mix-minus outputs, media players, multiviewers, serial
        // ports, HyperDecks, DVEs, stingers, super sources.
        std::string p;
        for (int v : {mes, cameras + 6, 2, 1, 0, 1, 1, 0, 0, 1, 1, 1})
            p += static_cast<char>(v);
        p.resize(28, '\0');
        blocks.push_back(SimSwitcher::block("_top", p));
    }
    for (int me = 0; me < mes; ++me) {
        std::string p;
        p += static_cast<char>(me);
        p += '\x02'; // keyers
        p.resize(4, '\0');
        blocks.push_back(SimSwitcher::block("_MeC", p));
    }
    auto input = [&](int id, const std::string& name, const std::string& short_name, int type) {
        blocks.push_back(SimSwitcher::InPr(
            id, name, short_name,
            {.internal_type = type,
             .availability = type == ME_OUTPUT ? 0x03 : 0x1F, // usable on aux, multiviewer, ...
             .mes = mes,
             .default_names = true}));
    };
    // Cameras take ids 1..cameras. M/E 1's outputs are 10010 and 10011; M/E n from 2 up uses 10000
    // + 10n and the id after it, so M/E 2 gives 10020 and 10021.
    for (int cam = 1; cam <= cameras; ++cam)
        input(cam, "Camera " + std::to_string(cam), "CAM" + std::to_string(cam), EXTERNAL);
    input(1000, "Color Bars", "BARS", COLOR_BARS);
    input(2001, "Color 1", "COL1", COLOR_GENERATOR);
    input(2002, "Color 2", "COL2", COLOR_GENERATOR);
    input(3010, "Media Player 1", "MP1", MEDIA_PLAYER);
    input(3011, "Media Player 1 Key", "MP1K", MEDIA_PLAYER_KEY);
    input(6000, "Super Source", "SSRC", SUPER_SOURCE);
    input(10010, "Program", "PGM", ME_OUTPUT);
    input(10011, "Preview", "PVW", ME_OUTPUT);
    for (int me = 2; me <= mes; ++me) {
        const std::string n = std::to_string(me);
        input(10000 + 10 * me, "ME " + n + " Program", "M" + n + "PG", ME_OUTPUT);
        input(10001 + 10 * me, "ME " + n + " Preview", "M" + n + "PV", ME_OUTPUT);
    }
    for (const auto& [me, bus] : buses) {
        blocks.push_back(SimSwitcher::PrgI(me, bus.first));
        blocks.push_back(SimSwitcher::PrvI(me, bus.second));
    }
    {
        // A temporary state supplies _tally_by_index; its default buses are replaced by the given
        // ones.
        SwitcherState tally(mes, cameras);
        tally._buses = buses;
        blocks.push_back(tally._tally_by_index());
    }
    blocks.push_back(
        SimSwitcher::block("Time", std::string("\x0a\x00\x00\x00\x00\x00\x00\x00", 8)));
    blocks.push_back(SimSwitcher::block("InCm", std::string("\x01\x00\x00\x00", 4)));

    // Starts with one empty packet; a block that would push the current packet past 1388 command
    // bytes opens a new one.
    std::vector<std::string> packets{std::string()};
    for (auto& b : blocks) {
        if (packets.back().size() + b.size() > MAX_PACKET - 12)
            packets.emplace_back();
        packets.back() += b;
    }
    return packets;
}

// Later blocks overwrite earlier ones for each M/E; an M/E seen only in PrgI keeps preview 0, and
// vice versa.
std::map<int, std::pair<int, int>> SwitcherState::buses_in(const std::vector<std::string>& dump) {
    std::map<int, std::pair<int, int>> out;
    for (const auto& commands : dump)
        each_block(commands, [&](std::size_t, std::string_view name, std::string_view payload) {
            if (payload.size() < 4 || (name != "PrgI" && name != "PrvI"))
                return;
            const int me = static_cast<unsigned char>(payload[0]);
            (name == "PrgI" ? out[me].first : out[me].second) = be16(payload, 2);
        });
    return out;
}

// An empty command string is reported as a heartbeat. Otherwise distinct block names are listed in
// first-seen order, at most 8, with an ellipsis when there are more, followed by the count of all
// blocks, as in "PrgI TlIn [2 commands]".
std::string SwitcherState::describe(std::string_view commands) {
    if (commands.empty())
        return "heartbeat";
    std::vector<std::string> names;
    std::size_t total = 0;
    each_block(commands, [&](std::size_t, std::string_view name, std::string_view) {
        ++total;
        std::string n(name);
        if (std::find(names.begin(), names.end(), n) == names.end())
            names.push_back(n);
    });
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < 8; ++i)
        out += (i ? " " : "") + names[i];
    if (names.size() > 8)
        out += " …";
    return out + " [" + std::to_string(total) + " commands]";
}

} // namespace lumivex::sim
