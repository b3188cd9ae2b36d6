// OnAirTally: which inputs an ATEM switcher's M/E outputs show, as the
// switcher's own tally and multiviewer borders count them: the bus input plus
// upstream keyers on air (fill, and cut for a luma key), the downstream
// keyers (on M/E 1 only), a transition in progress with the sources its style
// brings, and, through SuperSource and M/E-output inputs, whatever those show
// in turn. atem-connection's listVisibleInputs computes the same sets; the
// peer tests hold the two side by side.
//
// A plain value, no I/O and no locks: fed with the commands of the link's
// packets in order, on the link's own thread. Nothing here allocates.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "tally/input_set.h"

namespace lumivex {

class OnAirTally {
public:
    // Largest counts any switcher has; commands beyond them are ignored.
    static constexpr int MAX_MES = 4;
    static constexpr int MAX_KEYERS = 4;
    static constexpr int MAX_DSKS = 4;
    static constexpr int MAX_SUPER_SOURCES = 2;
    static constexpr int MAX_BOXES = 4;
    // Inputs whose port type matters here (SuperSources and M/E outputs).
    static constexpr std::size_t MAX_COMPOSITE_INPUTS = 32;

    // Protocol versions whose command layouts differ (from _ver).
    static constexpr std::uint32_t V7_2 = 0x00020016;
    static constexpr std::uint32_t V8_0 = 0x0002001C;
    static constexpr std::uint32_t V8_0_1 = 0x0002001D;

    // Internal port types of InPr that lead to further inputs.
    static constexpr std::uint8_t PORT_SUPER_SOURCE = 6;
    static constexpr std::uint8_t PORT_ME_OUTPUT = 128;

    // Takes one command block (its four-character name and payload); true
    // when it may change what an output shows. Malformed or out-of-range
    // commands change nothing, as they do in the switcher's other clients.
    bool command(std::string_view name, std::string_view payload) noexcept;

    // The inputs on the program (or preview) output of M/E `me` (from 0).
    InputSet visible(bool program, int me) const noexcept;

    // The M/Es the switcher has (0 until its topology has been seen), at most MAX_MES.
    int mes() const noexcept;

private:
    struct Keyer {
        bool known = false;
        bool on_air = false;
        std::uint8_t type = 0; // 0: luma, the only type whose cut source shows
        std::uint16_t fill = 0;
        std::uint16_t cut = 0;
    };
    struct Dve {
        std::uint8_t style = 0;
        std::uint16_t fill = 0;
        std::uint16_t key = 0;
        bool enable_key = false;
    };
    struct Wipe {
        std::uint16_t border_width = 0;
        std::uint16_t border_input = 0;
    };
    struct Me {
        std::uint16_t program = 0;
        std::uint16_t preview = 0;
        bool transition_preview = false;
        bool in_transition = false;
        std::uint16_t handle = 0;
        std::uint8_t style = 0;     // 0 mix, 1 dip, 2 wipe, 3 DVE, 4 stinger
        std::uint8_t selection = 1; // bit 0 background, bit k+1 keyer k
        std::optional<std::uint16_t> dip;
        std::optional<Dve> dve;
        std::optional<Wipe> wipe;
        std::optional<std::uint8_t> stinger; // media player
        std::array<Keyer, MAX_KEYERS> keyers{};
        std::optional<int> key_count; // from _MeC
    };
    struct Dsk {
        bool known = false;
        bool on_air = false;
        bool in_transition = false;
        std::optional<bool> tie;
        std::optional<std::pair<std::uint16_t, std::uint16_t>> sources; // fill, cut
    };
    struct Box {
        bool enabled = false;
        std::uint16_t source = 0;
    };
    struct Art {
        std::uint16_t fill = 0;
        std::uint16_t cut = 0;
        std::uint8_t option = 0; // 1: foreground, where the cut shows too
    };
    struct SuperSource {
        std::array<std::optional<Box>, MAX_BOXES> boxes{};
        std::optional<Art> art;
    };
    struct Topology {
        int mes = 0;
        int dsks = 0;
        int dves = 0;
        int super_sources = 0;
    };
    struct CompositeInput {
        std::uint16_t input = 0;
        std::uint8_t port = 0;
    };

    // What one M/E's own output adds, before SuperSources and nested M/Es.
    void _add_me(InputSet& out, bool program, int me) const noexcept;
    // What one input brings in beside itself.
    void _expand(InputSet& out, std::uint16_t input) const noexcept;
    std::uint8_t _port(std::uint16_t input) const noexcept;
    void _set_port(std::uint16_t input, std::uint8_t port) noexcept;
    bool _has_me(int me) const noexcept { return _top && me >= 0 && me < _top->mes; }
    Me* _me(std::string_view payload, std::size_t min_size) noexcept;

    std::uint32_t _version = V7_2;
    std::optional<Topology> _top;
    std::array<Me, MAX_MES> _mes{};
    std::array<Dsk, MAX_DSKS> _dsks{};
    std::array<SuperSource, MAX_SUPER_SOURCES> _super_sources{};
    std::array<CompositeInput, MAX_COMPOSITE_INPUTS> _composites{};
    std::size_t _composite_count = 0;
};

} // namespace lumivex
