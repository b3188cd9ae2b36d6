// The tally rules alone: what each operation decides, without sockets or state.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outputs/videohub/videohub_output.h"
#include "tally/tally_model.h"

using namespace lumivex;

namespace {

// What the units are routed for a tally.
VideohubRoute routed(const TallyView& view, const Settings& settings) {
    // Uses the same routing call as the output and the fixture's payload helper, so the pgm and
    // pvw checked here are the ones a unit would receive.
    return VideohubOutput::route(view, settings);
}

// Only send_preview is set; the camera range and offset are whatever a default Settings holds,
// which the step tables take to be cameras 1 to 16 with no offset.
Settings cameras_1_to_16(bool send_preview = false) {
    Settings s;
    s.send_preview = send_preview;
    return s;
}

} // namespace

// Every step runs on one model and depends on what the previous steps left. For example, "cut
// after green off" still expects 7 because clearing green switched to manual mode holding red 7,
// while the switcher's 9 is stored and only shown at "auto again".
TEST(TallyModel, OperationsTable) {
    const Settings settings = cameras_1_to_16();
    using M = TallyModel;
    // pgm and pvw are the routed numbers, program and preview the raw view. red_stats is none
    // where the change is expected to carry nothing for the manual statistics, and 0 where that
    // store is closed.
    struct Step {
        const char* name;
        std::function<TallyChange(M&)> op;
        bool broadcast;
        std::int64_t pgm, pvw;         // routed, as the units see them
        std::int64_t program, preview; // the status fields
        bool manual;
        std::optional<std::int64_t> red_stats;
    };
    const std::optional<std::int64_t> none;
    // In the last step, red 50 lies outside 1 to 16, so routing gives pgm 0 while the view keeps
    // 50 raw.
    const Step steps[] = {
        {"switcher red 2 green 4", [&](M& m) { return m.set_atem(2, 4, settings); }, true, 2, 0, 2,
         0, false, none},
        // A manual green is shown although send_preview is off.
        {"manual green 5", [&](M& m) { return m.set_manual_green(5, settings); }, true, 2, 5, 2, 5,
         true, none},
        {"manual red 3 clears green", [&](M& m) { return m.set_manual_red(3, settings); }, true, 3,
         0, 3, 0, true, 3},
        {"switcher cut in manual mode is kept, not sent",
         [&](M& m) { return m.set_atem(7, 8, settings); }, false, 3, 0, 3, 0, true, none},
        {"auto brings the switcher back", [&](M& m) { return m.auto_(settings); }, true, 7, 0, 7, 0,
         false, 0},
        {"green off in auto holds red", [&](M& m) { return m.clear_manual_green(settings); }, true,
         7, 0, 7, 0, true, none},
        {"cut after green off", [&](M& m) { return m.set_atem(9, std::nullopt, settings); }, false,
         7, 0, 7, 0, true, none},
        {"all off", [&](M& m) { return m.manual_off(settings); }, true, 0, 0, 0, 0, true, 0},
        {"auto again", [&](M& m) { return m.auto_(settings); }, true, 9, 0, 9, 0, false, 0},
        {"preview only keeps program", [&](M& m) { return m.set_atem(std::nullopt, 6, settings); },
         true, 9, 0, 9, 0, false, none},
        {"manual red out of range: shown raw, routed to nothing",
         [&](M& m) { return m.set_manual_red(50, settings); }, true, 0, 0, 50, 0, true, 50},
    };
    // Built once, outside the loop, so state carries from step to step.
    TallyModel model;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        TallyChange c = s.op(model);
        EXPECT_EQ(c.broadcast, s.broadcast);
        EXPECT_EQ(routed(c.view, settings).pgm, s.pgm);
        EXPECT_EQ(routed(c.view, settings).pvw, s.pvw);
        EXPECT_EQ(c.view.red, s.program);
        EXPECT_EQ(c.view.shown_green(), s.preview);
        EXPECT_EQ(c.view.manual_mode, s.manual);
        EXPECT_EQ(c.red_stats, s.red_stats);
        // The view returned with a change must equal one recomputed from the model afterwards.
        EXPECT_EQ(c.view, model.view(settings)); // what a later reader sees too
    }
    // Manual steps never overwrote the stored switcher values. The last set_atem gave no program,
    // so 9 is kept and 6 becomes the preview.
    EXPECT_EQ(model.atem_program(), 9);
    EXPECT_EQ(model.atem_preview(), 6);
}

TEST(TallyModel, SetAtemReturnsTheSwitcherValuesWhateverTheMode) {
    const Settings settings = cameras_1_to_16(true);
    TallyModel model;
    model.set_manual_red(5, settings);
    // No program was ever reported and nullopt keeps the previous one, so the returned switcher
    // program is 0.
    auto c = model.set_atem(std::nullopt, 4, settings);
    EXPECT_EQ(c.atem_program, 0);
    EXPECT_EQ(c.atem_preview, 4);
    EXPECT_EQ(c.view.red, 5); // the manual tally is what shows
}

// Another M/E's values replace the switcher's and leave manual mode, in one
// change that the units get whatever held the tally before.
TEST(TallyModel, AutoWithAtemShowsTheGivenSwitcherValues) {
    const Settings settings = cameras_1_to_16(true);
    TallyModel model;
    model.set_atem(3, 4, settings);
    model.set_manual_green(7, settings);
    // Called while manual green 7 is held and the switcher stored 3 and 4; the given 6 and 0
    // replace both.
    auto c = model.auto_with_atem(6, 0, settings);
    EXPECT_TRUE(c.broadcast);
    EXPECT_EQ(c.red_stats, 0); // the manual store closes, as with auto_
    EXPECT_FALSE(c.view.manual_mode);
    using Pair = std::pair<std::int64_t, std::int64_t>;
    EXPECT_EQ(Pair(c.view.red, c.view.green), Pair(6, 0));
    EXPECT_EQ(Pair(c.atem_program, c.atem_preview), Pair(6, 0));
    // send_preview is on here, so pvw 0 comes from the given preview, not from filtering.
    EXPECT_EQ(Pair(routed(c.view, settings).pgm, routed(c.view, settings).pvw), Pair(6, 0));
}

// Worked cases: red 16 with offset 4 routes to 20 and raises the top input to 20. Red 3 with
// offset -5 falls below one and routes to 0, while green 9 becomes 4. With offset 9990, red 9
// reaches 9999 but green 10 would be 10000, so it routes to 0.
TEST(VideohubOutput, RoutingAndTheRoutersInputs) {
    struct Case {
        const char* name;
        std::int64_t first, last, offset;
        bool send_preview;
        std::int64_t red, green;
        std::int64_t top, pgm, pvw;
    };
    const Case cases[] = {
        {"defaults", 1, 16, 0, false, 3, 5, 16, 3, 0},
        {"send_preview", 1, 16, 0, true, 3, 5, 16, 3, 5},
        {"offset shifts past the range", 1, 16, 4, false, 16, 0, 20, 20, 0},
        {"offset below one", 1, 16, -5, true, 3, 9, 16, 0, 4},
        {"out of range", 1, 16, 0, true, 50, 0, 16, 0, 0},
        {"narrow range", 5, 8, 0, true, 4, 8, 8, 0, 8},
        {"huge range is capped", 1, INT64_MAX, 0, true, 12000, 7, 9999, 0, 7},
        {"huge offset does not overflow", 1, 16, INT64_MAX, true, 3, 0, 16, 0, 0},
        {"offset past the router", 1, 16, 9990, true, 9, 10, 9999, 9999, 0},
    };
    // A fresh Settings and model per case, so no case sees another's tally.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.input_first = c.first;
        s.input_last = c.last;
        s.input_offset = c.offset;
        s.send_preview = c.send_preview;
        TallyModel model;
        auto route = routed(model.set_atem(c.red, c.green, s).view, s);
        EXPECT_EQ(route.inputs_top, c.top);
        EXPECT_EQ(route.pgm, c.pgm);
        EXPECT_EQ(route.pvw, c.pvw);
    }
}

TEST(TallyModel, FlashRequestsAndPhases) {
    const Settings settings = cameras_1_to_16();
    TallyModel model;
    // Nothing on red: refused for want of a camera, also while nothing runs.
    EXPECT_EQ(model.request_flash(TallyColour::red, settings).refusal,
              TallyModel::FlashRefusal::no_valid_camera);

    // Gives red 3 and green 6 to flash; send_preview is off, so green is stored but not routed.
    model.set_atem(3, 6, settings);
    auto red = model.request_flash(TallyColour::red, settings);
    ASSERT_EQ(red.refusal, TallyModel::FlashRefusal::none);
    EXPECT_EQ(red.cam, 3);
    // One flash at a time, but the range test comes first.
    EXPECT_EQ(model.request_flash(TallyColour::green, settings).refusal,
              TallyModel::FlashRefusal::already_running);
    // Green 40 lies outside 1 to 16, so the refusal is no_valid_camera even while the red flash is
    // still held.
    model.set_manual_green(40, settings);
    EXPECT_EQ(model.request_flash(TallyColour::green, settings).refusal,
              TallyModel::FlashRefusal::no_valid_camera);
    // Returns to the switcher's 3 and 6 before the phases are driven by hand.
    model.auto_(settings);

    // Each phase names the camera lit in that colour; 0 is the dark phase.
    auto lit = model.flash_phase(TallyColour::red, 3, settings);
    EXPECT_TRUE(lit.broadcast);
    EXPECT_EQ(routed(lit.view, settings).pgm, 3);
    EXPECT_EQ(routed(lit.view, settings).pvw, 0);
    EXPECT_TRUE(lit.view.flash_running);
    // A cut during a red flash is kept and neither shown nor sent.
    auto cut = model.set_atem(4, std::nullopt, settings);
    EXPECT_FALSE(cut.broadcast);
    EXPECT_EQ(cut.view.red, 3);
    auto dark = model.flash_phase(TallyColour::red, 0, settings);
    EXPECT_EQ(routed(dark.view, settings).pgm, 0);
    // Ending the flash shows the cut stored during it, 4 rather than the flashed 3.
    auto restored = model.end_flash(TallyColour::red, settings);
    EXPECT_TRUE(restored.broadcast);
    EXPECT_EQ(routed(restored.view, settings).pgm, 4);
    EXPECT_FALSE(restored.view.flash_running);
    EXPECT_FALSE(model.flash_active());

    // A green flash routes green with send_preview off, and the red follows the switcher.
    ASSERT_EQ(model.request_flash(TallyColour::green, settings).refusal,
              TallyModel::FlashRefusal::none);
    auto green = model.flash_phase(TallyColour::green, 6, settings);
    EXPECT_EQ(routed(green.view, settings).pgm, 4);
    EXPECT_EQ(routed(green.view, settings).pvw, 6);
    EXPECT_EQ(green.view.shown_green(), 6);
    // During a green flash a switcher cut changes red, which is not flashing, so it is sent at
    // once.
    EXPECT_TRUE(model.set_atem(5, std::nullopt, settings).broadcast);
    auto after = model.end_flash(TallyColour::green, settings);
    EXPECT_EQ(routed(after.view, settings).pgm, 5);
    EXPECT_EQ(routed(after.view, settings).pvw, 0);

    // A launch that failed leaves no flash running.
    ASSERT_EQ(model.request_flash(TallyColour::red, settings).refusal,
              TallyModel::FlashRefusal::none);
    // Clears the running flash without phases, so the next request is accepted.
    model.cancel_flash();
    EXPECT_EQ(model.request_flash(TallyColour::red, settings).refusal,
              TallyModel::FlashRefusal::none);
}

// Each camera's own state: on program, on preview, or both, in camera order;
// a green that is not passed on is on nobody's preview.
TEST(TallyModel, EveryCameraCarriesItsOwnState) {
    using C = CameraTally;
    // Each expected entry gives the camera, whether it is on program and whether it is on preview,
    // in camera order. So red 5 with green 2 lists camera 2 first.
    struct Case {
        const char* name;
        std::int64_t red, green;
        bool send_preview;
        std::vector<CameraTally> cameras;
    };
    const Case cases[] = {
        {"nothing", 0, 0, true, {}},
        {"red and green", 5, 2, true, {C{2, false, true}, C{5, true, false}}},
        {"green not passed on", 5, 2, false, {C{5, true, false}}},
        {"the same camera on both", 4, 4, true, {C{4, true, true}}},
        {"green alone", 0, 7, true, {C{7, false, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model per case, so each list reflects only that case's set_atem.
        TallyModel model;
        EXPECT_EQ(model.set_atem(c.red, c.green, cameras_1_to_16(c.send_preview)).view.cameras,
                  c.cameras);
    }
}
