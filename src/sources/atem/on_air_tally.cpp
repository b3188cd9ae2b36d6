/*
 * Reads switcher command blocks into fixed-size state for each M/E, keyer, downstream keyer and
 * SuperSource, plus a short list of inputs whose port makes them composite, and from that state
 * works out which inputs an output shows. command() reads the four-character name, checks payload
 * length and indices, and writes one part of that state. _ver sets how later commands are laid
 * out. _top sets which M/E, DSK and SuperSource indices are accepted, so commands for these that
 * arrive before it change nothing. visible() starts with _add_me for one M/E. It then runs _expand
 * over the result again and again, using the port types that InPr recorded, so composite inputs
 * bring in what they show.
 */
#include "sources/atem/on_air_tally.h"

namespace lumivex {

namespace {

// Casts through unsigned char so that a byte of 0x80 or above does not sign-extend. There is no
// bounds check: every caller checks the payload size first.
std::uint8_t u8(std::string_view bytes, std::size_t at) noexcept {
    return static_cast<unsigned char>(bytes[at]);
}

// Big-endian: the bytes 0x0B 0xB8 give 3000.
std::uint16_t u16(std::string_view bytes, std::size_t at) noexcept {
    return static_cast<std::uint16_t>((u8(bytes, at) << 8) | u8(bytes, at + 1));
}

// Only a byte of exactly 1 counts as set; 2 reads as false.
bool flag(std::string_view bytes, std::size_t at) noexcept {
    return u8(bytes, at) == 1;
}

// Transition styles, and the DVE styles that bring their own graphic.
constexpr std::uint8_t STYLE_DIP = 1;
constexpr std::uint8_t STYLE_WIPE = 2;
constexpr std::uint8_t STYLE_DVE = 3;
constexpr std::uint8_t STYLE_STINGER = 4;
constexpr std::uint8_t DVE_GRAPHIC_CW_SPIN = 32;
constexpr std::uint8_t DVE_GRAPHIC_LOGO_WIPE = 34;
constexpr std::uint8_t ART_FOREGROUND = 1;
constexpr std::uint8_t KEY_LUMA = 0;

} // namespace

// Clamped because the per-M/E arrays have only MAX_MES slots: a topology of 6 M/Es reports 4.
int OnAirTally::mes() const noexcept {
    return _top ? std::min(_top->mes, MAX_MES) : 0;
}

// Linear search over the recorded entries. Any input InPr never marked as a SuperSource or M/E
// output gives 0, and _expand treats that input as plain.
std::uint8_t OnAirTally::_port(std::uint16_t input) const noexcept {
    for (std::size_t i = 0; i < _composite_count; ++i)
        if (_composites[i].input == input)
            return _composites[i].port;
    return 0;
}

// Keeps only composite inputs. A known input that stops being composite is removed by moving the
// last entry into its slot, so the order is not kept.
void OnAirTally::_set_port(std::uint16_t input, std::uint8_t port) noexcept {
    const bool composite = port == PORT_SUPER_SOURCE || port == PORT_ME_OUTPUT;
    for (std::size_t i = 0; i < _composite_count; ++i) {
        if (_composites[i].input != input)
            continue;
        if (composite)
            _composites[i].port = port;
        else
            _composites[i] = _composites[--_composite_count];
        return;
    }
    // Once all MAX_COMPOSITE_INPUTS slots are taken, a new composite input is dropped and later
    // expands to nothing.
    if (composite && _composite_count < _composites.size())
        _composites[_composite_count++] = {input, port};
}

// The M/E a command addresses, when it is long enough and the switcher has it.
OnAirTally::Me* OnAirTally::_me(std::string_view payload, std::size_t min_size) noexcept {
    // Null when the payload is short, the topology is not yet known, or byte 0 names an M/E the
    // topology or the arrays lack.
    if (payload.size() < min_size)
        return nullptr;
    const int me = u8(payload, 0);
    if (!_has_me(me) || me >= MAX_MES)
        return nullptr;
    return &_mes[static_cast<std::size_t>(me)];
}

bool OnAirTally::command(std::string_view name, std::string_view p) noexcept {
    if (name.size() != 4)
        return false;
    if (name == "_ver") {
        if (p.size() < 4)
            return false;
        // Major version in the high 16 bits and minor in the low: 2 and 28 give 0x0002001C, which
        // is V8_0.
        _version = (std::uint32_t{u16(p, 0)} << 16) | u16(p, 2);
        // False because the version changes no output; it only changes how later commands are
        // read.
        return false;
    }
    if (name == "_top") {
        // Above V8_0_1 the fields from byte 8 on sit one byte later.
        const std::size_t off = _version > V8_0_1 ? 1 : 0;
        // Longer forms carry two more flags; a form between the two is unreadable.
        if (p.size() < 18 + off || (p.size() > 20 && p.size() < 23 + off))
            return false;
        _top = Topology{.mes = u8(p, 0),
                        .dsks = u8(p, 2),
                        .dves = u8(p, 8 + off),
                        .super_sources = u8(p, 10 + off)};
        return true;
    }
    // Checked only against MAX_MES, not against the topology, so it counts even before _top.
    // key_count is what lets keyer commands through.
    if (name == "_MeC") {
        if (p.size() < 2 || u8(p, 0) >= MAX_MES)
            return false;
        _mes[u8(p, 0)].key_count = u8(p, 1);
        return true;
    }
    // The input id is at byte 0 and its port type at byte 32.
    if (name == "InPr") {
        if (p.size() < 36)
            return false;
        _set_port(u16(p, 0), u8(p, 32));
        return true;
    }
    if (name == "PrgI" || name == "PrvI") {
        Me* me = _me(p, 4);
        if (!me)
            return false;
        (name == "PrgI" ? me->program : me->preview) = u16(p, 2);
        return true;
    }
    // Keyer commands before this M/E's _MeC are dropped, because key_count is still empty.
    if (name == "KeOn" || name == "KeBP") {
        const bool on = name == "KeOn";
        if (p.size() < (on ? 3u : 20u) || u8(p, 0) >= MAX_MES)
            return false;
        Me& me = _mes[u8(p, 0)];
        const int keyer = u8(p, 1);
        if (!me.key_count || keyer >= *me.key_count || keyer >= MAX_KEYERS)
            return false;
        Keyer& k = me.keyers[static_cast<std::size_t>(keyer)];
        k.known = true;
        if (on) {
            k.on_air = flag(p, 2);
        } else {
            k.type = u8(p, 2);
            k.fill = u16(p, 6);
            k.cut = u16(p, 8);
        }
        return true;
    }
    if (name == "DskS" || name == "DskB" || name == "DskP") {
        // DskS grew from 5 to 6 bytes at V8_0_1; this is >=, unlike the > used for _top.
        const std::size_t min = name == "DskB"       ? 6
                                : name == "DskP"     ? 18
                                : _version >= V8_0_1 ? 6
                                                     : 5;
        if (p.size() < min || !_top)
            return false;
        const int id = u8(p, 0);
        if (id >= _top->dsks || id >= MAX_DSKS)
            return false;
        Dsk& dsk = _dsks[static_cast<std::size_t>(id)];
        dsk.known = true;
        if (name == "DskS") {
            dsk.on_air = flag(p, 1);
            dsk.in_transition = flag(p, 2);
        } else if (name == "DskB") {
            // Fill at byte 2, cut at byte 4; preview and program show both only once this has
            // arrived.
            dsk.sources = std::pair{u16(p, 2), u16(p, 4)};
        } else {
            dsk.tie = flag(p, 1);
        }
        return true;
    }
    // From V8_0 on, byte 0 names the SuperSource. Before that there is one SuperSource, id 0, and
    // the layouts differ: SSBP needs 22 or 20 bytes, SSrc 13 or 31.
    if (name == "SSBP" || name == "SSrc") {
        const bool v8 = _version >= V8_0;
        const bool box = name == "SSBP";
        if (p.size() < (box ? (v8 ? 22u : 20u) : (v8 ? 13u : 31u)) || !_top)
            return false;
        const int id = v8 ? u8(p, 0) : 0;
        // In the older layout the only check is that the switcher has any SuperSource at all.
        if (v8 ? id >= _top->super_sources : _top->super_sources == 0)
            return false;
        if (id >= MAX_SUPER_SOURCES)
            return false;
        SuperSource& ssrc = _super_sources[static_cast<std::size_t>(id)];
        if (box) {
            const std::size_t i = v8 ? 2 : 0;
            const int box_id = u8(p, v8 ? 1 : 0);
            if (box_id >= MAX_BOXES)
                return false;
            // In V8_0 and later: box id at byte 1, enabled at 2, source at 4. Before: box id at 0,
            // enabled at 1, source at 2.
            ssrc.boxes[static_cast<std::size_t>(box_id)] =
                Box{.enabled = flag(p, v8 ? 2 : 1), .source = u16(p, i + 2)};
        } else {
            const std::size_t i = v8 ? 2 : 0;
            // In V8_0 and later: fill at 2, cut at 4, option at 6. Before: fill at 0, cut at 2,
            // option at 4.
            ssrc.art = Art{.fill = u16(p, i), .cut = u16(p, i + 2), .option = u8(p, i + 4)};
        }
        return true;
    }
    if (name == "TrSS") {
        Me* me = _me(p, 5);
        if (!me)
            return false;
        // selection is the bitmask of what the next transition takes; it is read by _add_me.
        me->style = u8(p, 1);
        me->selection = u8(p, 2);
        return true;
    }
    if (name == "TrPs") {
        Me* me = _me(p, 6);
        if (!me)
            return false;
        // handle is the transition position; preview counts a transition only while it is above 0.
        me->in_transition = flag(p, 1);
        me->handle = u16(p, 4);
        return true;
    }
    if (name == "TrPr") {
        Me* me = _me(p, 2);
        if (!me)
            return false;
        me->transition_preview = flag(p, 1);
        return true;
    }
    if (name == "TDpP") {
        Me* me = _me(p, 4);
        if (!me)
            return false;
        me->dip = u16(p, 2);
        return true;
    }
    if (name == "TDvP") {
        Me* me = _me(p, 17);
        // A non-null M/E implies _top is set, so reading dves is valid here. A switcher without
        // DVEs ignores the command.
        if (!me || _top->dves == 0)
            return false;
        me->dve =
            Dve{.style = u8(p, 3), .fill = u16(p, 4), .key = u16(p, 6), .enable_key = flag(p, 8)};
        return true;
    }
    if (name == "TWpP") {
        Me* me = _me(p, 18);
        if (!me)
            return false;
        me->wipe = Wipe{.border_width = u16(p, 4), .border_input = u16(p, 6)};
        return true;
    }
    if (name == "TStP") {
        Me* me = _me(p, 18);
        if (!me)
            return false;
        me->stinger = u8(p, 1);
        return true;
    }
    // Unknown names change nothing.
    return false;
}

void OnAirTally::_add_me(InputSet& out, bool program, int index) const noexcept {
    // An M/E the switcher never described shows its defaults: black, a mix
    // of the background.
    static const Me blank{};
    // An index that is negative or at least MAX_MES, for instance from an M/E-output input beyond
    // the arrays, falls back to blank: program 0, preview 0, background only.
    const Me& me = index >= 0 && index < MAX_MES ? _mes[static_cast<std::size_t>(index)] : blank;
    // Preview shows its bus input only if the next transition takes the background.
    const bool background = (me.selection & 1) != 0;
    if (program)
        out.insert(me.program);
    else if (background)
        out.insert(me.preview);

    for (std::size_t id = 0; id < me.keyers.size(); ++id) {
        const Keyer& k = me.keyers[id];
        if (!k.known)
            continue;
        // The preview shows the keyers as the next transition leaves them.
        const bool in_next = (me.selection & (1u << (id + 1))) != 0;
        // Preview shows the keyers the next transition leaves on air. An on-air keyer not in the
        // next transition stays. An off keyer in it appears. An on-air keyer in it disappears.
        const bool shown =
            program ? k.on_air || (me.in_transition && in_next) : k.on_air != in_next;
        if (!shown)
            continue;
        out.insert(k.fill);
        if (k.type == KEY_LUMA)
            out.insert(k.cut);
    }

    if (index == 0) { // downstream keyers sit after M/E 1 only
        for (const Dsk& dsk : _dsks) {
            if (!dsk.known)
                continue;
            // On preview, a tied DSK that is off air shows, since the next transition brings it
            // on.
            const bool shown =
                program ? dsk.on_air || dsk.in_transition : dsk.tie.value_or(false) && !dsk.on_air;
            if (shown && dsk.sources) {
                out.insert(dsk.sources->first);
                out.insert(dsk.sources->second);
            }
        }
    }

    // A handle of 0 means the transition has not moved, so a preview transition adds nothing then.
    const bool transition = program ? me.in_transition : me.transition_preview && me.handle > 0;
    if (!transition)
        return;
    if (background)
        out.insert(me.preview);
    switch (me.style) {
    case STYLE_DIP:
        if (me.dip)
            out.insert(*me.dip);
        break;
    case STYLE_DVE:
        // Only DVE styles 32 to 34 bring a graphic source. Its key also counts only when
        // enable_key is set.
        if (me.dve && me.dve->style >= DVE_GRAPHIC_CW_SPIN &&
            me.dve->style <= DVE_GRAPHIC_LOGO_WIPE) {
            out.insert(me.dve->fill);
            if (me.dve->enable_key)
                out.insert(me.dve->key);
        }
        break;
    case STYLE_WIPE:
        if (me.wipe && me.wipe->border_width > 0)
            out.insert(me.wipe->border_input);
        break;
    case STYLE_STINGER:
        if (me.stinger) {
            // Media player n plays fill 3000 + 10n and key 3001 + 10n.
            const int fill = 3000 + *me.stinger * 10;
            out.insert(static_cast<std::uint16_t>(fill));
            out.insert(static_cast<std::uint16_t>(fill + 1));
        }
        break;
    default: // a mix brings only the preview, added above
        break;
    }
}

void OnAirTally::_expand(InputSet& out, std::uint16_t input) const noexcept {
    switch (_port(input)) {
    case PORT_SUPER_SOURCE: {
        // 6000 is SuperSource 0 and 6001 is SuperSource 1; any other offset adds nothing.
        const int id = int{input} - 6000;
        if (id < 0 || id >= MAX_SUPER_SOURCES)
            return;
        const SuperSource& ssrc = _super_sources[static_cast<std::size_t>(id)];
        for (const auto& box : ssrc.boxes)
            if (box && box->enabled)
                out.insert(box->source);
        if (ssrc.art) {
            out.insert(ssrc.art->fill);
            if (ssrc.art->option == ART_FOREGROUND)
                out.insert(ssrc.art->cut);
        }
        return;
    }
    case PORT_ME_OUTPUT: {
        // 10010 is M/E 1's program, 10011 its preview, 10020 M/E 2's, ...
        const int id = int{input};
        // 10021 gives (10021 − 1 − 10000) / 10 − 1 = 1, M/E 2. Its last digit 1 is not 0, so it is
        // preview.
        const int me = (id - id % 10 - 10000) / 10 - 1;
        _add_me(out, (id - 10000) % 10 == 0, me);
        return;
    }
    default:
        return;
    }
}

InputSet OnAirTally::visible(bool program, int me) const noexcept {
    InputSet out;
    _add_me(out, program, me);
    // SuperSources and nested M/Es bring inputs that may be composite in
    // turn: expand until nothing new appears. Expanding twice adds nothing.
    for (std::size_t before = 0; before != out.size();) {
        before = out.size();
        const InputSet seen = out;
        for (std::uint16_t input : seen)
            _expand(out, input);
    }
    return out;
}

} // namespace lumivex
