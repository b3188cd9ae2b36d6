// The tally core without sockets: what every output is handed, what a source
// reports and what its loss does, and what the operator's M/E choice shows.
#include "tally/tally_core.h"

#include <mutex>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "outputs/videohub/videohub_output.h"

using namespace lumivex;
using lumivex::testing::FakeClock;

namespace {

// An output that records what it is handed.
struct RecordingOutput : TallyOutput {
    void start() override {}
    void stop() noexcept override {}
    void show(const TallyView& tally, bool send_now) override {
        std::lock_guard lock(mutex);
        shown.push_back(tally);
        sent.push_back(send_now);
    }
    void deliver() override {
        std::lock_guard lock(mutex);
        ++deliveries;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> red_green() const {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (const auto& v : shown)
            out.emplace_back(v.red, v.shown_green());
        return out;
    }
    mutable std::mutex mutex;
    std::vector<TallyView> shown;
    std::vector<bool> sent;
    int deliveries = 0;
};

struct CoreTest : ::testing::Test {
    FakeClock clock;
    Settings settings = [] {
        Settings s;
        s.send_preview = true;
        return s;
    }();
    std::shared_ptr<Status> status = std::make_shared<Status>(clock.fn());
    std::shared_ptr<AirtimeStats> stats = std::make_shared<AirtimeStats>(clock.fn());
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<TallyCore> core = std::make_shared<TallyCore>(settings, status, stats, log);
    std::shared_ptr<RecordingOutput> first = std::make_shared<RecordingOutput>();
    std::shared_ptr<RecordingOutput> second = std::make_shared<RecordingOutput>();

    void report(SourcePort& port, int me, std::optional<std::int64_t> program,
                std::optional<std::int64_t> preview) {
        port.tally({BusTally{me, program, preview}});
    }
};

using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

} // namespace

TEST_F(CoreTest, EveryOutputIsHandedEveryChangeAndDeliversOnce) {
    core->attach_output(first);
    core->attach_output(second);
    auto port = core->attach_source();
    report(*port, 0, 3, 5);
    report(*port, 1, 7, 8); // another M/E: no change of what is shown
    core->set_manual_red(9);
    for (const auto& out : {first, second}) {
        // The current tally on attaching, then each change.
        EXPECT_EQ(out->red_green(), (Pairs{{0, 0}, {3, 5}, {9, 0}}));
        EXPECT_EQ(out->deliveries, 2);
        EXPECT_EQ(out->shown[1].cameras,
                  (std::vector<CameraTally>{{3, true, false}, {5, false, true}}));
    }
    core->detach_output(second);
    core->auto_();
    EXPECT_EQ(first->red_green().back(), (std::pair<std::int64_t, std::int64_t>{3, 5}));
    EXPECT_EQ(second->red_green().size(), 3u) << "a detached output is handed nothing";
}

// A switcher cut while the operator holds the tally is kept for later and
// staged for units that connect meanwhile, but sent to nobody now.
TEST_F(CoreTest, ASourceChangeUnderTheOperatorsOverrideIsStagedNotSent) {
    core->attach_output(first);
    auto port = core->attach_source();
    core->set_manual_red(2);
    report(*port, 0, 4, std::nullopt);
    EXPECT_EQ(first->sent.back(), false);
    EXPECT_EQ(first->deliveries, 1);
    core->auto_();
    EXPECT_EQ(first->red_green().back().first, 4);
}

TEST_F(CoreTest, ALostSourceIsForgottenAndItsAirtimeEndsAtItsLastData) {
    core->attach_output(first);
    auto port = core->attach_source();
    port->connected(true);
    report(*port, 0, 3, 5);
    EXPECT_TRUE(status->snapshot().atem_connected);
    clock.advance(4);
    const double last_heard = clock.now->load();
    clock.advance(5);
    port->connected(false, last_heard);
    auto s = status->snapshot();
    EXPECT_FALSE(s.atem_connected);
    EXPECT_EQ(s.atem_changed_at, last_heard) << "the loss dates from the last data";
    EXPECT_EQ(s.program, 3) << "the units keep the last tally meanwhile";
    auto entry = *stats->snapshot().find("3");
    EXPECT_DOUBLE_EQ(entry.total, 4.0);
    EXPECT_FALSE(entry.active);
    // The same values after the return are shown and counted again.
    port->connected(true);
    report(*port, 0, 3, 5);
    EXPECT_TRUE(stats->snapshot().find("3")->active);
    EXPECT_EQ(stats->snapshot().find("3")->count, 2);
}

TEST_F(CoreTest, AReplacedSourcesPortGoesDeaf) {
    core->attach_output(first);
    auto old_port = core->attach_source();
    report(*old_port, 0, 3, 5);
    auto port = core->attach_source();
    report(*old_port, 0, 6, 7);
    old_port->connected(false, 0.0);
    EXPECT_EQ(status->snapshot().program, 3);
    report(*port, 0, 8, 9);
    EXPECT_EQ(status->snapshot().program, 8);
}

TEST_F(CoreTest, MeChoiceAndNewSettingsShowWhatTheSourceLastSaid) {
    core->attach_output(first);
    auto port = core->attach_source();
    port->tally({BusTally{0, 3, 4}, BusTally{1, 12, 2}});
    core->select_me(1);
    EXPECT_EQ(first->red_green().back(), (std::pair<std::int64_t, std::int64_t>{12, 2}));
    EXPECT_EQ(status->snapshot().active_me, 2);
    // Camera 12 leaves the range, and the green is no longer passed on.
    Settings narrow = settings;
    narrow.me_index = 1;
    narrow.input_last = 8;
    narrow.send_preview = false;
    core->reconfigure(narrow);
    EXPECT_EQ(first->red_green().back(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_EQ(first->sent.back(), true);
    EXPECT_EQ(status->snapshot().program, 0);
}

TEST_F(CoreTest, ASourceWithOneMixIsFollowedWhateverMeIsConfigured) {
    // A software mixer reports its one mix as bus 0; an M/E choice meant for
    // a switcher must not leave its units dark.
    Settings second_me = settings;
    second_me.me_index = 1;
    core->reconfigure(second_me);
    core->attach_output(first);
    auto port = core->attach_source(1);
    report(*port, 0, 5, 6);
    EXPECT_EQ(first->red_green().back(), (std::pair<std::int64_t, std::int64_t>{5, 6}));
    EXPECT_EQ(status->snapshot().active_me, 1);
    core->select_me(2); // "me 3" from the control port
    report(*port, 0, 7, 5);
    EXPECT_EQ(first->red_green().back(), (std::pair<std::int64_t, std::int64_t>{7, 5}));
    // A switcher attached afterwards follows the configured M/E again.
    auto switcher = core->attach_source();
    switcher->tally({BusTally{0, 1, 2}, BusTally{2, 3, 4}});
    EXPECT_EQ(first->red_green().back(), (std::pair<std::int64_t, std::int64_t>{3, 4}));
}

namespace {

InputSet set_of(std::initializer_list<int> inputs) {
    InputSet out;
    for (int i : inputs)
        out.insert(static_cast<std::uint16_t>(i));
    return out;
}

// What the switcher shows on M/E `me`: its buses and the visible sets.
BusTally shows(int me, int program, int preview, std::initializer_list<int> on_air,
               std::initializer_list<int> on_preview) {
    BusTally bus(me, program, preview);
    bus.on_air = set_of(on_air);
    bus.on_preview = set_of(on_preview);
    return bus;
}

std::vector<std::int64_t> ints(const nlohmann::ordered_json& j) {
    return j.get<std::vector<std::int64_t>>();
}

} // namespace

TEST_F(CoreTest, CamerasOnAirThroughKeyersJoinTheBusCamerasWhileTheUnitsKeepTheBuses) {
    core->attach_output(first);
    auto port = core->attach_source();
    // Camera 5 keyed over 3, camera 6 keyed on preview; 3010 (a media
    // player) lies outside the camera range; M/E 2's key is not shown.
    port->tally({shows(0, 3, 4, {3, 5, 3010}, {4, 6}), shows(1, 7, 8, {7, 9}, {8})});
    const TallyView view = core->view();
    EXPECT_EQ(view.cameras,
              (std::vector<CameraTally>{
                  {3, true, false}, {4, false, true}, {5, true, false}, {6, false, true}}));
    EXPECT_EQ(view.red, 3);
    EXPECT_EQ(view.green, 4);
    const auto route = VideohubOutput::route(view, settings);
    EXPECT_EQ(route.pgm, 3);
    EXPECT_EQ(route.pvw, 4);
    auto j = to_json(status->snapshot());
    EXPECT_EQ(j["program"], 3);
    EXPECT_EQ(ints(j["on_air"]), (std::vector<std::int64_t>{3, 5}));
    EXPECT_EQ(ints(j["on_preview"]), (std::vector<std::int64_t>{4, 6}));

    // The key comes off: one change, and the M/E line is not logged again.
    const auto lines = log->snapshot().seq;
    port->tally({shows(0, 3, 4, {3}, {4})});
    EXPECT_EQ(first->shown.back().cameras,
              (std::vector<CameraTally>{{3, true, false}, {4, false, true}}));
    EXPECT_EQ(log->snapshot().seq, lines);
    // An unchanged report changes nothing.
    const auto changes = first->shown.size();
    port->tally({shows(0, 3, 4, {3, 3010}, {4})});
    EXPECT_EQ(first->shown.size(), changes);
}

TEST_F(CoreTest, OperatorOverridesReplaceTheSwitchersSet) {
    auto port = core->attach_source();
    port->tally({shows(0, 3, 4, {3, 5}, {4, 6}), shows(1, 7, 8, {7, 9}, {8, 10})});
    core->set_manual_red(2);
    EXPECT_EQ(core->view().cameras, (std::vector<CameraTally>{{2, true, false}}));
    EXPECT_EQ(ints(to_json(status->snapshot())["on_air"]), (std::vector<std::int64_t>{2}));
    core->auto_();
    EXPECT_EQ(ints(to_json(status->snapshot())["on_air"]), (std::vector<std::int64_t>{3, 5}));
    // Another M/E brings its own set along.
    core->select_me(1);
    EXPECT_EQ(ints(to_json(status->snapshot())["on_air"]), (std::vector<std::int64_t>{7, 9}));
    EXPECT_EQ(ints(to_json(status->snapshot())["on_preview"]), (std::vector<std::int64_t>{8, 10}));
}

TEST_F(CoreTest, PreviewSetStaysHiddenWhereGreensAreNotPassedOn) {
    Settings s = settings;
    s.send_preview = false;
    core->reconfigure(s);
    auto port = core->attach_source();
    port->tally({shows(0, 3, 4, {3, 5}, {4, 6})});
    EXPECT_EQ(core->view().cameras, (std::vector<CameraTally>{{3, true, false}, {5, true, false}}));
    EXPECT_EQ(ints(to_json(status->snapshot())["on_preview"]), std::vector<std::int64_t>{});
}
