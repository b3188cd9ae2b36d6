// The switcher's on-air sets from byte-built commands: each element (keyers,
// DSKs, SuperSource, transitions, nested M/Es) on the M/E asked about and on
// another one, as the switcher's own tally counts them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sources/atem/on_air_tally.h"

using namespace lumivex;

namespace {

// A command as a name and payload bytes, each int standing for one byte.
struct Cmd {
    std::string name;
    std::vector<int> payload;
};

// Pads the payload with zeros to the size a real command has, and never cuts values longer than
// that size.
std::string bytes(const std::vector<int>& values, std::size_t size) {
    std::string out(std::max(size, values.size()), '\0');
    for (std::size_t i = 0; i < values.size(); ++i)
        out[i] = static_cast<char>(values[i]);
    return out;
}

// Payload sizes as a switcher speaking protocol 2.30 sends them.
std::size_t size_of(const std::string& name) {
    if (name == "_top")
        return 24;
    if (name == "InPr")
        return 36;
    if (name == "KeBP")
        return 20;
    if (name == "DskP" || name == "TWpP" || name == "TStP")
        return 20;
    if (name == "SSBP")
        return 24;
    if (name == "SSrc")
        return 16;
    if (name == "TDvP")
        return 20;
    if (name == "TrSS")
        return 8;
    if (name == "DskS")
        return 8;
    // Any name not listed above is sent with 4 bytes.
    return 4;
}

// Splits a 16-bit value into big-endian high and low bytes, the way every source id in these
// payloads is written.
std::vector<int> be(int v) {
    return {(v >> 8) & 0xFF, v & 0xFF};
}

// InPr with the internal port type at byte 32.
Cmd input(int id, int port) {
    // The input id sits big-endian in bytes 0 and 1; all other bytes stay zero.
    std::vector<int> p(36, 0);
    p[0] = (id >> 8) & 0xFF;
    p[1] = id & 0xFF;
    p[32] = port;
    return {"InPr", p};
}

// Builds the state every case starts from: version 2.30, a topology with mes M/Es, the composite
// inputs, and for each M/E four keyers with program 1 and preview 2.
std::vector<Cmd> switcher(int mes) {
    // In the cases, input 6000 with port type 6 is the SuperSource; 10010 and 10011 carry M/E 1's
    // program and preview, and 10020 carries M/E 2's program.
    std::vector<Cmd> out{
        {"_ver", {0, 2, 0, 30}},
        // M/Es, sources, DSKs, aux, mix-minus, media players, multiviewers,
        // serial, HyperDecks, DVEs, stingers, SuperSources
        {"_top", {mes, 20, 2, 1, 0, 2, 1, 0, 0, 1, 1, 1}},
        input(6000, 6),
        input(10010, 128),
        input(10011, 128),
        input(10020, 128),
    };
    for (int me = 0; me < mes; ++me) {
        out.push_back({"_MeC", {me, 4}});
        out.push_back({"PrgI", {me, 0, 0, 1}});
        out.push_back({"PrvI", {me, 0, 0, 2}});
    }
    return out;
}

Cmd prg(int me, int src) {
    return {"PrgI", {me, 0, (src >> 8) & 0xFF, src & 0xFF}};
}
Cmd prv(int me, int src) {
    return {"PrvI", {me, 0, (src >> 8) & 0xFF, src & 0xFF}};
}
Cmd key_on(int me, int k, bool on) {
    return {"KeOn", {me, k, on ? 1 : 0}};
}
// type 0 luma, 1 chroma, 2 pattern, 3 DVE
Cmd key_props(int me, int k, int type, int fill, int cut) {
    // KeBP carries the keyer type at byte 2 and fill and cut at bytes 6 to 9; in the cases only a
    // luma keyer adds its cut, while chroma and pattern keyers add the fill alone.
    auto f = be(fill), c = be(cut);
    return {"KeBP", {me, k, type, 0, 0, 0, f[0], f[1], c[0], c[1]}};
}
// DskS bytes 1 and 2 are on air and in transition; either one puts the DSK's fill and cut on
// program.
Cmd dsk_state(int id, bool on, bool moving) {
    return {"DskS", {id, on, moving, 0, 0, 0}};
}
Cmd dsk_sources(int id, int fill, int cut) {
    auto f = be(fill), c = be(cut);
    return {"DskB", {id, 0, f[0], f[1], c[0], c[1]}};
}
// A tied DSK shows its sources on preview.
Cmd dsk_tie(int id, bool tie) {
    return {"DskP", {id, tie ? 1 : 0}};
}
// SSBP for SuperSource 0: box number at byte 1, enabled flag at byte 2, source at bytes 4 and 5.
Cmd box(int box, bool on, int src) {
    auto s = be(src);
    return {"SSBP", {0, box, on ? 1 : 0, 0, s[0], s[1]}};
}
// SSrc holds the art fill and cut; option 1 puts the art in the foreground, which adds the cut as
// well.
Cmd art(int fill, int cut, int option) {
    auto f = be(fill), c = be(cut);
    return {"SSrc", {0, 0, f[0], f[1], c[0], c[1], option}};
}
// TrSS repeats style and selection; in the selection, bit 0 is the background and bit 1 is keyer
// 0, as the keyer-only and background-left-out cases show.
Cmd style(int me, int style, int selection) {
    return {"TrSS", {me, style, selection, style, selection}};
}
// TrPs: byte 1 says a transition is running, and bytes 4 and 5 hold the lever position.
Cmd position(int me, bool moving, int handle) {
    auto h = be(handle);
    return {"TrPs", {me, moving ? 1 : 0, 10, 0, h[0], h[1]}};
}
// TrPr turns transition preview on; only with the lever away from home does preview show the
// transition's extra source.
Cmd preview_transition(int me, bool on) {
    return {"TrPr", {me, on ? 1 : 0}};
}
Cmd dip(int me, int src) {
    auto s = be(src);
    return {"TDpP", {me, 25, s[0], s[1]}};
}
// Wipe border width is at bytes 4 and 5 and its source at 6 and 7; the source counts only when the
// width is nonzero.
Cmd wipe(int me, int width, int src) {
    auto w = be(width), s = be(src);
    return {"TWpP", {me, 25, 0, 0, w[0], w[1], s[0], s[1]}};
}
// DVE style is at byte 3, fill and key at 4 to 7, key enable at 8; the cases count fill and key
// for style 34 but not for style 5.
Cmd dve(int me, int dve_style, int fill, int key, bool enable_key) {
    auto f = be(fill), k = be(key);
    return {"TDvP", {me, 25, 25, dve_style, f[0], f[1], k[0], k[1], enable_key ? 1 : 0}};
}
// Stinger on media player 2; in the case below its sources surface as 3020 and 3021.
Cmd stinger(int me, int player) {
    return {"TStP", {me, player}};
}

// One scenario: the M/E count, the commands sent after the base switcher, the M/E asked about, and
// the expected sorted program and preview sets.
struct Case {
    const char* what;
    int mes;
    std::vector<Cmd> commands;
    int me; // asked about
    std::vector<int> program;
    std::vector<int> preview;
};

std::vector<int> list(const InputSet& set) {
    return {set.begin(), set.end()};
}

TEST(OnAirTally, ComputesWhatEachOutputShows) {
    // Worked example: during a mix at lever 5000, program holds both 1 and the preview's 2. A
    // keyer that is already on air and also selected for the next transition leaves preview.
    const Case cases[] = {
        {"bus only", 1, {}, 0, {1}, {2}},
        {"keyer on air adds its fill and luma cut",
         1,
         {key_props(0, 0, 0, 5, 6), key_on(0, 0, true)},
         0,
         {1, 5, 6},
         {2, 5, 6}},
        {"chroma keyer adds its fill only",
         1,
         {key_props(0, 1, 1, 5, 6), key_on(0, 1, true)},
         0,
         {1, 5},
         {2, 5}},
        {"keyer off air", 1, {key_props(0, 0, 2, 5, 6), key_on(0, 0, false)}, 0, {1}, {2}},
        {"keyer in the next transition shows on preview only",
         1,
         {key_props(0, 0, 2, 5, 6), style(0, 0, 0b11)},
         0,
         {1},
         {2, 5}},
        {"keyer on air and in the next transition leaves the preview",
         1,
         {key_props(0, 0, 2, 5, 6), key_on(0, 0, true), style(0, 0, 0b11)},
         0,
         {1, 5},
         {2}},
        {"keyer on another M/E", 2, {key_props(1, 0, 2, 5, 6), key_on(1, 0, true)}, 0, {1}, {2}},
        {"keyer on a keyer the M/E lacks is ignored",
         1,
         {key_props(0, 3, 2, 5, 6), key_on(0, 3, true), {"_MeC", {0, 1}}, key_props(0, 3, 2, 7, 7)},
         0,
         {1, 5},
         {2, 5}},
        {"DSK on air", 1, {dsk_sources(1, 7, 8), dsk_state(1, true, false)}, 0, {1, 7, 8}, {2}},
        {"DSK fading in", 1, {dsk_sources(0, 7, 8), dsk_state(0, false, true)}, 0, {1, 7, 8}, {2}},
        {"DSK tied shows on preview",
         1,
         {dsk_sources(0, 7, 8), dsk_tie(0, true)},
         0,
         {1},
         {2, 7, 8}},
        {"DSK sits after M/E 1 only",
         2,
         {dsk_sources(0, 7, 8), dsk_state(0, true, false)},
         1,
         {1},
         {2}},
        {"DSK beyond the topology is ignored",
         1,
         {dsk_sources(2, 7, 8), dsk_state(2, true, false)},
         0,
         {1},
         {2}},
        {"SuperSource on program with boxes",
         1,
         {prg(0, 6000), box(0, true, 3), box(1, false, 4), box(2, true, 5), art(9, 10, 0)},
         0,
         {3, 5, 9, 6000},
         {2}},
        {"SuperSource art in the foreground brings its cut",
         1,
         {prg(0, 6000), art(9, 10, 1)},
         0,
         {9, 10, 6000},
         {2}},
        {"SuperSource on preview", 1, {prv(0, 6000), box(0, true, 3)}, 0, {1}, {3, 6000}},
        {"nested M/E program",
         2,
         {prg(0, 10020), prg(1, 4), key_props(1, 0, 2, 5, 5), key_on(1, 0, true)},
         0,
         {4, 5, 10020},
         {2}},
        {"nested M/E on preview", 2, {prv(0, 10020), prg(1, 4)}, 0, {1}, {4, 10020}},
        {"M/E 1 nested in M/E 2 brings the DSKs",
         2,
         {prg(1, 10010), dsk_sources(0, 7, 8), dsk_state(0, true, false)},
         1,
         {1, 7, 8, 10010},
         {2}},
        {"nested M/E preview output", 2, {prg(1, 10011)}, 1, {2, 10011}, {2}},
        {"mix in progress", 1, {position(0, true, 5000)}, 0, {1, 2}, {2}},
        {"mix in progress on another M/E", 2, {position(1, true, 5000)}, 0, {1}, {2}},
        {"transition preview with the lever moved",
         1,
         {preview_transition(0, true), position(0, false, 100), style(0, 1, 1), dip(0, 9)},
         0,
         {1},
         {2, 9}},
        {"transition preview with the lever home",
         1,
         {preview_transition(0, true), style(0, 1, 1), dip(0, 9)},
         0,
         {1},
         {2}},
        {"dip in progress",
         1,
         {style(0, 1, 1), dip(0, 9), position(0, true, 10)},
         0,
         {1, 2, 9},
         {2}},
        {"wipe with a border",
         1,
         {style(0, 2, 1), wipe(0, 10, 11), position(0, true, 10)},
         0,
         {1, 2, 11},
         {2}},
        {"wipe without a border",
         1,
         {style(0, 2, 1), wipe(0, 0, 11), position(0, true, 10)},
         0,
         {1, 2},
         {2}},
        {"graphic DVE with key",
         1,
         {style(0, 3, 1), dve(0, 34, 3010, 3011, true), position(0, true, 10)},
         0,
         {1, 2, 3010, 3011},
         {2}},
        {"plain DVE",
         1,
         {style(0, 3, 1), dve(0, 5, 3010, 3011, true), position(0, true, 10)},
         0,
         {1, 2},
         {2}},
        {"stinger in progress",
         1,
         {style(0, 4, 1), stinger(0, 2), position(0, true, 10)},
         0,
         {1, 2, 3020, 3021},
         {2}},
        {"keyer-only transition in progress",
         1,
         {key_props(0, 0, 2, 5, 6), style(0, 0, 0b10), position(0, true, 10)},
         0,
         {1, 5},
         {5}},
        {"background left out of the next transition", 1, {style(0, 0, 0b10)}, 0, {1}, {}},
        {"a command for an M/E the switcher lacks",
         1,
         {prg(1, 7), position(1, true, 10)},
         0,
         {1},
         {2}},
    };
    // Each case starts from a fresh tally and sends the base switcher first, with every payload
    // padded to its real size.
    for (const Case& c : cases) {
        OnAirTally tally;
        auto feed = [&](const Cmd& cmd) {
            tally.command(cmd.name, bytes(cmd.payload, size_of(cmd.name)));
        };
        for (const Cmd& cmd : switcher(c.mes))
            feed(cmd);
        for (const Cmd& cmd : c.commands)
            feed(cmd);
        // visible(true, me) is the program set and visible(false, me) the preview set of that M/E.
        EXPECT_EQ(list(tally.visible(true, c.me)), c.program) << c.what;
        EXPECT_EQ(list(tally.visible(false, c.me)), c.preview) << c.what;
    }
}

// Before _top arrives, commands return false and are not applied; program of M/E 0 then reads as
// source 0.
TEST(OnAirTally, NothingCountsBeforeTheTopology) {
    OnAirTally tally;
    EXPECT_FALSE(tally.command("PrgI", bytes({0, 0, 0, 4}, 4)));
    EXPECT_FALSE(tally.command("DskS", bytes({0, 1, 0, 0, 0, 0}, 6)));
    EXPECT_EQ(tally.mes(), 0);
    EXPECT_EQ(list(tally.visible(true, 0)), std::vector<int>{0});
}

// Each payload here is shorter than its real size; command returns false and program stays at the
// base switcher's 1.
TEST(OnAirTally, ShortCommandsChangeNothing) {
    OnAirTally tally;
    for (const Cmd& cmd : switcher(1))
        tally.command(cmd.name, bytes(cmd.payload, size_of(cmd.name)));
    EXPECT_FALSE(tally.command("PrgI", bytes({0, 0, 0}, 3)));
    EXPECT_FALSE(tally.command("KeBP", bytes({0, 0, 0, 0, 0, 0, 0, 5}, 19)));
    EXPECT_FALSE(tally.command("SSBP", bytes({0, 0, 1, 0, 0, 3}, 21)));
    EXPECT_FALSE(tally.command("InPr", bytes({0, 3}, 35)));
    EXPECT_EQ(list(tally.visible(true, 0)), std::vector<int>{1});
}

// Under 2.27, SSBP has no leading SuperSource id, so box, flag and source come first, and SSrc
// starts with the art fill. Both fields therefore sit earlier than in the 2.30 helpers above.
TEST(OnAirTally, OlderFirmwareLaysSuperSourceOutWithoutAnId) {
    OnAirTally tally;
    auto feed = [&](const std::string& name, std::vector<int> p, std::size_t size) {
        tally.command(name, bytes(p, size));
    };
    feed("_ver", {0, 2, 0, 27}, 4); // 2.27: before the V8 layouts
    feed("_top", {1, 20, 2, 1, 0, 2, 0, 0, 1, 1, 1}, 20);
    feed("_MeC", {0, 1}, 4);
    feed(
        "InPr",
        [] {
            std::vector<int> p(36, 0);
            // 0x17 and 0x70 make 6000 big-endian, the composite input id, here with port type 6.
            p[0] = 0x17;
            p[1] = 0x70;
            p[32] = 6;
            return p;
        }(),
        36);
    feed("PrgI", {0, 0, 0x17, 0x70}, 4);
    feed("SSBP", {1, 1, 0, 4}, 20);     // box 1 on, source 4
    feed("SSrc", {0, 9, 0, 10, 1}, 36); // art fill 9, cut 10, foreground
    EXPECT_EQ(list(tally.visible(true, 0)), (std::vector<int>{4, 9, 10, 6000}));
}

// Re-sending InPr for 6000 with a zero port type makes it a plain input, so box source 3 drops out
// and only 6000 itself stays.
TEST(OnAirTally, AnInputThatStopsBeingCompositeBringsNothing) {
    OnAirTally tally;
    for (const Cmd& cmd : switcher(1))
        tally.command(cmd.name, bytes(cmd.payload, size_of(cmd.name)));
    tally.command("PrgI", bytes({0, 0, 0x17, 0x70}, 4));
    tally.command("SSBP", bytes({0, 0, 1, 0, 0, 3}, 24));
    EXPECT_EQ(list(tally.visible(true, 0)), (std::vector<int>{3, 6000}));
    tally.command("InPr", bytes({0x17, 0x70}, 36)); // now an external port
    EXPECT_EQ(list(tally.visible(true, 0)), (std::vector<int>{6000}));
}

// InputSet keeps unique values in sorted order; once it holds CAPACITY values, insert returns
// false.
TEST(InputSet, StaysSortedAndBounded) {
    InputSet set;
    for (int v : {5, 1, 3, 1, 5})
        set.insert(static_cast<std::uint16_t>(v));
    EXPECT_EQ(list(set), (std::vector<int>{1, 3, 5}));
    for (int v = 100; v < 200; ++v)
        set.insert(static_cast<std::uint16_t>(v));
    EXPECT_EQ(set.size(), InputSet::CAPACITY);
    EXPECT_FALSE(set.insert(2));
}

} // namespace
