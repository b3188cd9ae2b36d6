// TallySource: anything that tells which cameras are on program and preview
// (the switcher link is the first). A source runs on threads of its own and
// reports through the SourcePort it is given; the core applies the
// operator's rules on top and hands the result to the outputs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "app/service.h"
#include "app/status.h"
#include "tally/input_set.h"

namespace lumivex {

// One bus of the source (an M/E of a switcher; a source with one mix has
// only bus 0): its program and preview as input numbers, absent when the
// report does not carry it. A source that sees keyers and transitions also
// gives every input visible on the bus's program and preview outputs (the
// bus inputs included).
struct BusTally {
    BusTally() = default;
    BusTally(int me_, std::optional<std::int64_t> program_,
             std::optional<std::int64_t> preview_ = std::nullopt)
        : me(me_), program(program_), preview(preview_) {}

    int me = 0;
    std::optional<std::int64_t> program;
    std::optional<std::int64_t> preview;
    std::optional<InputSet> on_air;
    std::optional<InputSet> on_preview;
};

// A source's way into the core. Reports of a source the bridge has since
// detached (an old run still ending) are ignored.
class SourcePort {
public:
    virtual ~SourcePort() = default;
    // What one message of the source carried, in order. Buses beyond the
    // fourth are ignored.
    virtual void tally(std::span<const BusTally> buses) = 0;
    void tally(std::initializer_list<BusTally> buses) {
        tally(std::span<const BusTally>(buses.begin(), buses.size()));
    }
    // The source's names for its inputs, replacing the set held.
    virtual void names(const CameraNames& names) = 0;
    // The source is heard again (true), or was lost (false) with its last
    // data at `last_heard`: what it said is forgotten until it speaks again.
    virtual void connected(bool connected, double last_heard = 0.0) = 0;
};

class TallySource : public Service {};

} // namespace lumivex
