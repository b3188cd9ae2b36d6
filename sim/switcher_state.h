// SwitcherState: what a simulated switcher knows, without any I/O. Its buses
// per M/E, the state dump that opens every client session (our own, or a
// recorded one brought up to the current buses), the commands that announce a
// bus change, and the control commands a client may send (CPgI, CPvI, DCut,
// DAut).
//
// A plain value; its owner (LiveSwitcher) guards it with its own lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivex::sim {

class SwitcherState {
public:
    // Our own switcher: `mes` M/Es (1-4) and camera inputs 1..cameras. Camera 1
    // on air and camera 2 cued on every M/E.
    SwitcherState(int mes, int cameras);
    // A recorded switcher: its dump (one string of command blocks per packet)
    // decides the M/Es, the inputs of the tally table and the opening buses.
    explicit SwitcherState(std::vector<std::string> dump);

    int mes() const noexcept { return _mes; }
    bool replaying() const noexcept { return !_dump.empty(); }
    std::pair<int, int> buses(int me) const; // (program, preview); (0, 0) outside

    // Bus changes; false (and nothing changed) for an M/E the switcher lacks.
    bool set_program(int me, int source);
    bool set_preview(int me, int source);
    bool cut(int me); // swaps program and preview, like the CUT button

    // The opening dump of a new session: the current state, split into
    // packets of command blocks. A recorded dump keeps every block and gets
    // the current buses and tally written into its PrgI, PrvI, TlIn and TlSr.
    std::vector<std::string> initial_packets() const;
    // The blocks a switcher sends after a change on `me`.
    std::string program_change(int me) const;
    std::string preview_change(int me) const;
    std::string cut_change(int me) const;

    // Keyers, DSKs, SuperSource and transitions: each returns the blocks a
    // switcher sends for the change and keeps them, so that a client that
    // connects later gets them after the opening dump. `me`, `keyer`, `dsk`
    // and `box` count from 0; false (nothing kept) for one the switcher lacks.
    enum class KeyType { luma = 0, chroma = 1, pattern = 2, dve = 3 };
    std::optional<std::string> keyer(int me, int keyer, bool on_air, KeyType type = KeyType::pattern,
                                     int fill = 0, int cut = 0);
    std::optional<std::string> dsk(int dsk, bool on_air, int fill = 0, int cut = 0);
    std::optional<std::string> super_source_box(int box, bool enabled, int source = 0);
    // A transition of `style` (0 mix, 1 dip, 2 wipe, 3 DVE, 4 stinger) held
    // at `position` (1-9999 of 10000: in progress; 0: none). `source` is the
    // dip source or the stinger's media player (1-based).
    std::optional<std::string> transition(int me, int style, int position, int source = 0);
    // The kept blocks, in the order of their last change.
    std::string effects() const;

    // A control command found in a client's packet.
    struct Request {
        enum Kind { program, preview, cut } kind;
        int me = 0;
        int source = 0;
    };
    static std::vector<Request> requests_in(std::string_view commands);

    // Our own dump, for the given buses.
    static std::vector<std::string> own_dump(int mes, int cameras,
                                             const std::map<int, std::pair<int, int>>& buses);
    // PrgI/PrvI found in a dump, by M/E.
    static std::map<int, std::pair<int, int>> buses_in(const std::vector<std::string>& dump);
    // A short description of a packet's commands ("PrgI PrvI TlIn [3 commands]").
    static std::string describe(std::string_view commands);
    // Calls on_block(name, payload) for each well-formed block of `commands`.
    template <class F> static void each_block(std::string_view commands, F&& on_block);

private:
    int _tally_flags(int source) const;
    std::string _tally_by_index() const;
    std::string _patched(std::string_view commands) const;

    std::vector<std::string> _dump; // empty: our own
    int _mes = 1;
    int _cameras = 8; // inputs of the tally table
    std::map<int, std::pair<int, int>> _buses;
    // The latest blocks of each keyer, DSK, box and transition, by name and id.
    std::vector<std::pair<std::string, std::string>> _effects;
    void _keep(const std::string& key, const std::string& blocks);
    int _keyers = 2; // per M/E, as our own dump announces them
};

template <class F> void SwitcherState::each_block(std::string_view commands, F&& on_block) {
    std::size_t at = 0;
    while (at + 8 <= commands.size()) {
        const std::size_t length = (static_cast<unsigned char>(commands[at]) << 8) |
                                   static_cast<unsigned char>(commands[at + 1]);
        if (length < 8 || at + length > commands.size())
            return;
        on_block(at, commands.substr(at + 4, 4), commands.substr(at + 8, length - 8));
        at += length;
    }
}

} // namespace lumivex::sim
