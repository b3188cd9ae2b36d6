// TallyOutput: anything that shows the tally (the Videohub server for the
// units is the first). The core hands every change to every output in two
// steps: show() under the core's tally lock, which only takes the state over
// and must never wait (no socket write, no lock of the tally path), and
// deliver() once that lock is free, which sends what show() staged without
// waiting for any peer.
//
// Ownership: made by the bridge from its registration, attached to one core;
// held by shared_ptr, so an output outlives its last thread.
#pragma once

#include "app/service.h"
#include "config/settings.h"
#include "tally/tally_model.h"

namespace lumivex {

class TallyOutput : public Service {
public:
    // The tally to show now. `send_now` false: only peers that connect later
    // are to see it (a source's change while the operator's override holds).
    virtual void show(const TallyView& tally, bool send_now) = 0;
    // Sends what show() staged; never waits for a peer.
    virtual void deliver() = 0;
    // Takes the settings of a save that did not restart it. Called under the
    // core's tally lock, before the next show().
    virtual void reconfigure(const Settings& settings) { (void)settings; }
};

} // namespace lumivex
