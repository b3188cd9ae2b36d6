// Which switcher packets the link acknowledges and walks: once each, in order,
// through the 15-bit id wrap, with resends of handled packets acknowledged again,
// whatever their session id.
#include <gtest/gtest.h>

#include "sources/atem/atem_sequence.h"

using lumivex::AtemSequence;

namespace {

constexpr AtemSequence::Step WALK{true, true};
constexpr AtemSequence::Step REACK{true, false};
constexpr AtemSequence::Step HOLD{false, false};

// One event in a run: a handshake response (session 0x53AB) or a data packet.
struct Event {
    std::uint16_t session;
    std::uint16_t id;
    AtemSequence::Step step{}; // expected for data packets
};

constexpr std::uint16_t HANDSHAKE = 0x53AB;

struct Case {
    const char* name;
    std::vector<Event> events;
};

// A handshake response at 0 and session 0x8001 from 1 to 32, then `more`.
std::vector<Event> up_to_32(std::initializer_list<Event> more) {
    std::vector<Event> out{{HANDSHAKE, 0}};
    for (std::uint16_t id = 1; id <= 32; ++id)
        out.push_back({0x8001, id, WALK});
    out.insert(out.end(), more);
    return out;
}

} // namespace

TEST(AtemSequence, AcknowledgesAndWalksEachPacketOnceInOrder) {
    const Case cases[] = {
        {"handshake, then data from 1",
         {{HANDSHAKE, 0}, {0x8001, 1, WALK}, {0x8001, 2, WALK}, {0x8001, 3, WALK}}},
        {"the first data session continues the handshake's numbering, whatever its id",
         {{HANDSHAKE, 0}, {0x9999, 2, HOLD}, {0x9999, 1, WALK}, {0x9999, 2, WALK}}},
        {"a handshake response at 99 expects 100",
         {{HANDSHAKE, 99}, {0x8001, 1, REACK}, {0x8001, 100, WALK}}},
        {"a second handshake response changes nothing",
         {{HANDSHAKE, 0}, {0x8001, 1, WALK}, {HANDSHAKE, 500}, {0x8001, 2, WALK}}},
        {"without a handshake the first data packet sets the sequence",
         {{0x8001, 1234, WALK}, {0x8001, 1235, WALK}, {0x8001, 1234, REACK}}},
        {"a late resend of a handled packet is acknowledged again, not walked",
         {{HANDSHAKE, 0},
          {0x8001, 1, WALK},
          {0x8001, 3, HOLD}, // 2 was lost
          {0x8001, 2, WALK},
          {0x8001, 3, WALK},
          {0x8001, 2, REACK},
          {0x8001, 1, REACK}}},
        {"duplicates", {{HANDSHAKE, 0}, {0x8001, 1, WALK}, {0x8001, 1, REACK}, {0x8001, 2, WALK}}},
        {"the wrap: 0 follows 32767 and is acknowledged",
         {{0x8001, 32766, WALK},
          {0x8001, 32767, WALK},
          {0x8001, 0, WALK},
          {0x8001, 1, WALK},
          {0x8001, 32767, REACK}}},
        {"a handshake response at 32767 expects 0",
         {{HANDSHAKE, 32767}, {0x8001, 0, WALK}, {0x8001, 1, WALK}}},
        {"behind across the wrap", {{0x8001, 5, WALK}, {0x8001, 32760, REACK}, {0x8001, 6, WALK}}},
        {"up to 16384 behind counts as handled, further back is ahead",
         {{0x8001, 20000, WALK},
          {0x8001, 20001 - 16384, REACK},
          {0x8001, 20001 - 16385, HOLD},
          {0x8001, 20001, WALK}}},
        {"ahead across the wrap",
         {{0x8001, 32767, WALK}, {0x8001, 1, HOLD}, {0x8001, 0, WALK}, {0x8001, 1, WALK}}},
        // Only a handshake response starts a sequence: a packet of another
        // session id is judged by its packet id, as atem-connection judges it.
        {"a new session id exactly next is walked; a late packet of the earlier one is not",
         up_to_32({{0x8002, 33, WALK},
                   {0x8001, 32, REACK}, // late resend: acknowledged again
                   {0x8002, 34, WALK}})},
        {"a new session id numbering from 1 is behind until it passes the sequence",
         up_to_32({{0x8002, 1, REACK},
                   {0x8002, 2, REACK},
                   {0x8002, 32, REACK},
                   {0x8002, 33, WALK},
                   {0x8001, 32, REACK}})},
        {"a new session id ahead is held back", up_to_32({{0x8003, 40, HOLD}, {0x8003, 33, WALK}})},
        {"without a handshake a new session id is no new start either",
         {{0x8001, 7, WALK}, {0x8003, 0, REACK}, {0x8003, 9, HOLD}, {0x8003, 8, WALK}}},
        {"an id with the top bit set is never walked",
         {{0x8001, 20000, WALK},
          {0x8001, 0x8000 + 20001, REACK}, // 20001 with the top bit: more than half ahead
          {0x8001, 0x8000 + 3615, HOLD},   // less than half ahead
          {0x8001, 20001, WALK}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AtemSequence seq;
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            const Event& e = c.events[i];
            SCOPED_TRACE("event " + std::to_string(i) + ": id " + std::to_string(e.id));
            if (e.session == HANDSHAKE) {
                seq.handshake_response(e.id);
                continue;
            }
            auto step = seq.data_packet(e.id);
            EXPECT_EQ(step.ack, e.step.ack);
            EXPECT_EQ(step.walk, e.step.walk);
        }
    }
}

TEST(AtemSequence, AFreshSequenceKnowsNothing) {
    AtemSequence seq;
    EXPECT_FALSE(seq.expected());
    seq.handshake_response(0);
    EXPECT_EQ(seq.expected(), 1);
    seq = AtemSequence{}; // what the link's reconnect does
    EXPECT_EQ(seq.data_packet(4000), WALK);
    EXPECT_EQ(seq.expected(), 4001);
}
