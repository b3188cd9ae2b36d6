/*
 * Runs UDPControl::parse over a table of texts and checks each result against the expected
 * Command. The table is grouped by the parser's steps: exact words, M/E numbers, then red and
 * green with and without a separator, then rejected input and normalisation. Each row only builds
 * its expected value with of() or NONE. A mismatch prints both commands through kind_name, so one
 * run lists every failing text rather than stopping at the first.
 */
#include "app/udp_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using lumivex::Command;
using lumivex::CommandKind;
using lumivex::UDPControl;

namespace {

// Pairs one input text with the exact Command that parse must return for it; the text is kept as
// given, including blanks, tabs and non-ASCII bytes.
struct Case {
    std::string text;
    Command expected;
};

// Turns a kind into a readable word for failure messages only; any value the switch does not list
// returns "?" instead of printing nothing.
const char* kind_name(CommandKind kind) {
    switch (kind) {
    case CommandKind::none:
        return "none";
    case CommandKind::me:
        return "me";
    case CommandKind::red:
        return "red";
    case CommandKind::green:
        return "green";
    case CommandKind::flash:
        return "flash";
    case CommandKind::flashgreen:
        return "flashgreen";
    // The enumerator ends in an underscore because auto is a C++ keyword; the message still shows
    // the command's word "auto".
    case CommandKind::auto_:
        return "auto";
    case CommandKind::off:
        return "off";
    case CommandKind::greenoff:
        return "greenoff";
    case CommandKind::start:
        return "start";
    case CommandKind::stop:
        return "stop";
    case CommandKind::resetstats:
        return "resetstats";
    case CommandKind::savestats:
        return "savestats";
    }
    return "?";
}

// NONE is the default-built Command, which every rejected text must equal, so a rejection is
// checked on both kind and value.
constexpr Command NONE{};
// Builds an expected command with a value of 0 unless one is given, so word commands such as flash
// must also carry value 0. M/E numbers are written one-based and stored zero-based: "me=2" expects
// of(K::me, 1).
Command of(CommandKind kind, std::int64_t value = 0) {
    return {kind, value};
}

} // namespace

// Several rows pin down narrow rules. A bare "01" is rejected, but a leading zero after a prefix
// is accepted: "me=04" gives 3 and "red05" gives 5. "me=+2" is accepted while "red=+5" is not. A
// red value up to INT64_MAX parses, and twenty digits are rejected. Blanks are folded away ("fla
// sh" gives flash), but a tab inside a word keeps it unknown ("fl\tash", "red\t5").
TEST(UdpParse, TextsToCommands) {
    using K = CommandKind;
    const std::vector<Case> cases = {
        // Step 1: every exact word, with case and blanks folded away.
        {"flash", of(K::flash)},
        {"redflash", of(K::flash)},
        {"rotflash", of(K::flash)},
        {"flashred", of(K::flash)},
        {"flashrot", of(K::flash)},
        {" Red Flash ", of(K::flash)},
        {"flashgreen", of(K::flashgreen)},
        {"greenflash", of(K::flashgreen)},
        {"gruenflash", of(K::flashgreen)},
        {"grünflash", of(K::flashgreen)},
        {"flashgruen", of(K::flashgreen)},
        {"flashgrün", of(K::flashgreen)},
        {"FLASH GRÜN", of(K::flashgreen)},
        {"auto", of(K::auto_)},
        {"ATEM", of(K::auto_)},
        {"off", of(K::off)},
        {"aus", of(K::off)},
        {"clear", of(K::off)},
        {"reset", of(K::off)},
        {"greenoff", of(K::greenoff)},
        {"gruenoff", of(K::greenoff)},
        {"grünoff", of(K::greenoff)},
        {"pvwoff", of(K::greenoff)},
        {"green=0", of(K::greenoff)},
        {"gruen=0", of(K::greenoff)},
        {"grün=0", of(K::greenoff)},
        {"pvw=0", of(K::greenoff)},
        {"Green OFF", of(K::greenoff)},
        {"start", of(K::start)},
        {"run", of(K::start)},
        {"stop", of(K::stop)},
        {"halt", of(K::stop)},
        {"resetstats", of(K::resetstats)},
        {"statsreset", of(K::resetstats)},
        {"reset-statistik", of(K::resetstats)},
        {"statistikreset", of(K::resetstats)},
        {"resetredstats", of(K::resetstats)},
        {"Reset Stats", of(K::resetstats)},
        {"savestats", of(K::savestats)},
        {"statssave", of(K::savestats)},
        {"save-statistik", of(K::savestats)},
        {"statistiksichern", of(K::savestats)},
        {"savestatistics", of(K::savestats)},
        {"statspdf", of(K::savestats)},
        {"pdf", of(K::savestats)},
        {"PDF", of(K::savestats)},

        // Step 2: M/E 1..4 in every form; other numbers fall through to nothing.
        {"1", of(K::me, 0)},
        {"2", of(K::me, 1)},
        {"3", of(K::me, 2)},
        {"4", of(K::me, 3)},
        {"me=2", of(K::me, 1)},
        {"ME:2", of(K::me, 1)},
        {"me2", of(K::me, 1)},
        {"M/E 2", of(K::me, 1)},
        {"me=+2", of(K::me, 1)},
        {"me=04", of(K::me, 3)},
        {"me 4", of(K::me, 3)},
        {"m/e1", of(K::me, 0)},
        {"5", NONE},
        {"0", NONE},
        {"01", NONE},
        {"me5", NONE},
        {"me0", NONE},
        {"me=-1", NONE},
        {"me=5", NONE},
        {"me=", NONE},
        {"me:", NONE},
        {"me=x", NONE},
        {"me=2x", NONE},
        {"me", NONE},
        {"m/e", NONE},
        {"m/e5", NONE},
        {"me-2", NONE},
        {"me=99999999999999999999", NONE},
        {"me99999999999999999999", NONE},

        // Steps 3 and 4: red, with and without a separator.
        {"RED 5", of(K::red, 5)},
        {"red=5", of(K::red, 5)},
        {"Rot:5", of(K::red, 5)},
        {"cam5", of(K::red, 5)},
        {"PGM 5", of(K::red, 5)},
        {"red05", of(K::red, 5)},
        {"red:7", of(K::red, 7)},
        {"rot=7", of(K::red, 7)},
        {"cam=7", of(K::red, 7)},
        {"cam:7", of(K::red, 7)},
        {"pgm=7", of(K::red, 7)},
        {"pgm:7", of(K::red, 7)},
        {"rot7", of(K::red, 7)},
        {"red0", of(K::red, 0)},
        {"red=0", of(K::red, 0)},
        {"red=9223372036854775807", of(K::red, 9223372036854775807)},
        {"red", NONE},
        {"red=", NONE},
        {"red=-5", NONE},
        {"red=+5", NONE},
        {"red5x", NONE},
        {"red\t5", NONE},
        {"red=99999999999999999999", NONE},
        {"red99999999999999999999", NONE},
        {"red=٥", NONE}, // an Arabic-Indic digit is not a digit here

        // Steps 5 and 6: green, with and without a separator.
        {"Grün 3", of(K::green, 3)},
        {"  GRÜN 3  ", of(K::green, 3)},
        {"green=3", of(K::green, 3)},
        {"green:3", of(K::green, 3)},
        {"gruen=3", of(K::green, 3)},
        {"gruen:3", of(K::green, 3)},
        {"grün=3", of(K::green, 3)},
        {"grün:3", of(K::green, 3)},
        {"pvw=3", of(K::green, 3)},
        {"pvw:3", of(K::green, 3)},
        {"green3", of(K::green, 3)},
        {"gruen3", of(K::green, 3)},
        {"pvw3", of(K::green, 3)},
        {"green0", of(K::green, 0)},
        {"green=00", of(K::green, 0)},
        {"green:0", of(K::green, 0)},
        {"green", NONE},
        {"grün", NONE},

        // Step 7 and normalisation: white space other than blanks stays inside the word.
        {"", NONE},
        {"   ", NONE},
        {"\t\r\n", NONE},
        {"hello", NONE},
        {"fla sh", of(K::flash)},
        {"\tflash\n", of(K::flash)},
        {"fl\tash", NONE},
        {"\xEF\xBF\xBD", NONE},
        {"reset stats", of(K::resetstats)},
    };
    // EXPECT_TRUE does not abort the test, so every case is parsed and every mismatch is reported
    // in one run.
    for (const Case& c : cases) {
        Command got = UDPControl::parse(c.text);
        // The results are compared with == and the kind and value of each command are streamed by
        // hand, so the message shows readable names whether or not gtest can print a Command.
        EXPECT_TRUE(got == c.expected)
            << "text \"" << c.text << "\": expected " << kind_name(c.expected.kind) << " "
            << c.expected.value << ", got " << kind_name(got.kind) << " " << got.value;
    }
}
