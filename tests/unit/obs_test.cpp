// OBS Studio as a tally source, without a socket: the authentication answer,
// which sources a scene shows (nested scenes, groups, hidden items, cycles),
// which cameras of the table those are, the settings' checks, and the
// reader's handling of OBS's answers and events.
#include <gtest/gtest.h>

#include "app/event_log.h"
#include "config/settings_check.h"
#include "sources/obs/obs_protocol.h"
#include "sources/obs/obs_reader.h"

using namespace lumivex;
using json = nlohmann::ordered_json;

namespace {

// ObsSceneItem's fields are id, name, enabled, then two flags; nested sets them to true and to its
// group argument, and an input leaves both false.
ObsSceneItem input(std::int64_t id, std::string name, bool enabled = true) {
    return {id, std::move(name), enabled, false, false};
}
ObsSceneItem nested(std::int64_t id, std::string name, bool enabled = true, bool group = false) {
    return {id, std::move(name), enabled, true, group};
}

std::vector<std::string> sorted(const std::set<std::string>& s) {
    return {s.begin(), s.end()};
}

// A SourcePort that keeps every BusTally it is handed, in order, plus the last camera names, so
// tests can read what the reader reported.
struct RecordingPort : SourcePort {
    std::vector<BusTally> reports;
    CameraNames last_names;
    void tally(std::span<const BusTally> buses) override {
        reports.insert(reports.end(), buses.begin(), buses.end());
    }
    void names(const CameraNames& names) override { last_names = names; }
    void connected(bool, double) override {}
};

// An absent set reads as no cameras, so an optional on_air or on_preview can be compared without
// checking it first.
std::vector<std::uint16_t> cams(const std::optional<InputSet>& set) {
    if (!set)
        return {};
    return {set->begin(), set->end()};
}

// Frames a request response as op 7 with the type and id echoed; ok picks result true with code
// 100, or false with code 506.
std::string response(const std::string& type, const std::string& id, const json& data,
                     bool ok = true) {
    return json{{"op", 7},
                {"d",
                 {{"requestType", type},
                  {"requestId", id},
                  {"requestStatus", {{"result", ok}, {"code", ok ? 100 : 506}}},
                  {"responseData", data}}}}
        .dump();
}
// Frames an event as op 5 with its type and data; every event built here has eventIntent 4.
std::string event(const std::string& type, const json& data) {
    return json{{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", 4}, {"eventData", data}}}}
        .dump();
}
// Shapes a scene item as OBS lists it; isGroup carries the group flag only for scene-type items
// and is null for everything else.
json item(std::int64_t id, const std::string& name, bool enabled = true,
          const char* type = "OBS_SOURCE_TYPE_INPUT", bool group = false) {
    json j{{"sceneItemId", id},
           {"sourceName", name},
           {"sceneItemEnabled", enabled},
           {"sourceType", type}};
    j["isGroup"] = type == std::string("OBS_SOURCE_TYPE_SCENE") ? json(group) : json(nullptr);
    return j;
}

} // namespace

// The inputs of obs-websocket's own worked example, the answer from Python's hashlib.
TEST(ObsProtocol, AuthenticationAnswerMatchesAnIndependentComputation) {
    EXPECT_EQ(obs_auth_response("supersecretpassword", "PZVzEosHrSuh2MF9YVAzyQr6",
                                "ztLArsvkrjiJWgAT2jaJcmRr"),
              "zZgWipvwSGrw748kHN4gNpBC1IaeiiWX3Hjkrm849Sc=");
}

// Of five entries only three parse: the one with a string sceneItemId and the bare 7 are skipped,
// and scene-type items become nested ones that keep isGroup.
TEST(ObsProtocol, ReadsSceneItemsOfOBSShapeAndSkipsOthers) {
    json items = json::array({item(1, "Cam A"), item(2, "Sub", false, "OBS_SOURCE_TYPE_SCENE"),
                              item(3, "Grp", true, "OBS_SOURCE_TYPE_SCENE", true),
                              json{{"sceneItemId", "x"}, {"sourceName", "bad"}}, 7});
    auto got = read_scene_items(items);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], input(1, "Cam A"));
    EXPECT_EQ(got[1], nested(2, "Sub", false));
    EXPECT_EQ(got[2], nested(3, "Grp", true, true));
    EXPECT_TRUE(read_scene_items(json("no list")).empty());
}

// Main shows Cam 1 and its enabled nested items Inner, Grp and Unread. Through Inner come Cam 3
// and Main again, where the cycle stops; through Grp comes Cam 4. Cam 2, Cam 5 and the disabled
// Hidden scene with its Cam 6 stay out. Unread has no items set, so it appears in missing as well
// as in sources.
TEST(ObsScenes, VisibleFollowsNestedScenesAndGroupsAndSkipsHiddenItems) {
    ObsScenes scenes;
    scenes.set_items("Main", {input(1, "Cam 1"), input(2, "Cam 2", false), nested(3, "Inner"),
                              nested(4, "Grp", true, true), nested(5, "Hidden scene", false),
                              nested(6, "Unread")});
    scenes.set_items("Inner", {input(1, "Cam 3"), nested(2, "Main")}); // a cycle back
    scenes.set_items("Grp", {input(1, "Cam 4"), input(2, "Cam 5", false)});
    scenes.set_items("Hidden scene", {input(1, "Cam 6")});
    auto v = scenes.visible("Main");
    EXPECT_EQ(sorted(v.sources), (std::vector<std::string>{"Cam 1", "Cam 3", "Cam 4", "Grp",
                                                           "Inner", "Main", "Unread"}));
    EXPECT_EQ(sorted(v.missing), std::vector<std::string>{"Unread"});

    // Showing or hiding an item changes what the scene shows; unknown items change nothing.
    EXPECT_TRUE(scenes.set_enabled("Grp", 2, true));
    // set_enabled returns false for an item id or a scene it does not know, and changes nothing.
    EXPECT_FALSE(scenes.set_enabled("Grp", 9, true));
    EXPECT_FALSE(scenes.set_enabled("Nowhere", 1, true));
    // Enabling item 2 of Grp brings its Cam 5 into what Main shows.
    EXPECT_TRUE(scenes.visible("Main").sources.contains("Cam 5"));

    // A nest deeper than the bound ends there without failing.
    ObsScenes deep;
    // S0 nests S1, S1 nests S2 and so on, 40 deep; the walk stops after MAX_DEPTH names and does
    // not count the cut-off scenes as missing.
    for (int i = 0; i < 40; ++i)
        deep.set_items("S" + std::to_string(i), {nested(1, "S" + std::to_string(i + 1))});
    auto d = deep.visible("S0");
    EXPECT_EQ(d.sources.size(), static_cast<std::size_t>(ObsScenes::MAX_DEPTH));
    EXPECT_TRUE(d.missing.empty());
}

// Camera numbers are table positions plus one; first is the lowest number shown, not the first in
// the shown set, and 0 means none.
TEST(ObsScenes, CamerasAreTheTablesEntriesFirstInTableOrder) {
    // Position 2 is empty and Close sits at 3 and 5, so one shown source can light two cameras.
    const std::vector<std::string> table{"Wide", "", "Close", "Wide 2", "Close"};
    struct Case {
        std::set<std::string> shown;
        std::int64_t first;
        std::vector<std::uint16_t> all;
    } cases[] = {
        {{}, 0, {}},
        {{"Close", "Wide"}, 1, {1, 3, 5}}, // the same source under two numbers: both
        {{"Wide 2", "Close"}, 3, {3, 4, 5}},
        {{"", "Other"}, 0, {}}, // an empty entry names no source
    };
    for (const auto& c : cases) {
        auto got = cameras_shown(c.shown, table);
        EXPECT_EQ(got.first, c.first);
        EXPECT_EQ(std::vector<std::uint16_t>(got.all.begin(), got.all.end()), c.all);
    }
}

// Each case pairs a settings record with the field check_settings should name, empty when the
// record passes; the local callback accepts every host.
TEST(ObsSettings, ChecksAndNormalisesTheOBSKeys) {
    auto local = [](const std::string&) { return true; };
    struct Case {
        json record;
        std::string field; // empty: accepted
    } cases[] = {
        {{{"tally_source", "obs"},
          {"obs_ip", "127.0.0.1"},
          {"obs_port", 4455},
          {"obs_password", "pw"},
          {"obs_cameras", {"Cam 1", ""}}},
         ""},
        {{{"tally_source", "OBS Studio"}}, "tally_source"},
        {{{"obs_ip", "obs.local"}}, "obs_ip"},
        {{{"obs_port", 0}}, "obs_port"},
        {{{"obs_password", 12}}, "obs_password"},
        {{{"obs_cameras", "Cam 1"}}, "obs_cameras"},
        {{{"obs_cameras", {"Cam 1", 2}}}, "obs_cameras"},
        {{{"obs_cameras", json(std::vector<std::string>(OBS_MAX_CAMERAS + 1, "x"))}},
         "obs_cameras"},
    };
    for (const auto& c : cases) {
        auto problem = check_settings(c.record, local, json());
        EXPECT_EQ(problem ? problem->field : "", c.field) << c.record.dump();
    }
    // normalize turns a null password into an empty string and any non-string camera entry into an
    // empty one; a record without obs_port gets 4455.
    auto record = normalize(json{
        {"tally_source", "obs"}, {"obs_password", nullptr}, {"obs_cameras", {"A", 3, nullptr}}});
    EXPECT_EQ(record["tally_source"], "obs");
    EXPECT_EQ(record["obs_password"], "");
    EXPECT_EQ(record["obs_cameras"], json({"A", "", ""}));
    EXPECT_EQ(normalize(json::object())["obs_port"], 4455);
}

// Sets up a reader for OBS with four cameras; through the shared pointers the test reads the same
// Status, EventLog and port that the reader writes to.
struct ObsReaderHandle : ::testing::Test {
    std::shared_ptr<Status> status = std::make_shared<Status>();
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
    std::shared_ptr<ObsReader> reader;

    void SetUp() override {
        Settings s;
        s.tally_source = "obs";
        s.obs_cameras = {"Cam 1", "Cam 2", "Cam 3", "Cam 4"};
        reader = std::make_shared<ObsReader>(s, status, log, port);
    }
    // The requests the reader sends for a message, as "type:id".
    std::vector<std::string> feed(const std::string& text) {
        std::vector<std::string> out;
        // json::parse throws on a malformed outgoing request, which fails the test.
        for (const auto& sent : reader->handle(text)) {
            auto j = json::parse(sent);
            out.push_back(j["d"]["requestType"].get<std::string>() + ":" +
                          j["d"]["requestId"].get<std::string>());
        }
        return out;
    }
    const BusTally& last() const { return port->reports.back(); }
};

// The test chooses the order of the answers. The reader asks for a scene's items with the scene
// name as the request id, and asks for a group with GetGroupSceneItemList.
TEST_F(ObsReaderHandle, ReportsOnceEveryShownSceneIsReadAndFollowsCutsStudioModeAndVisibility) {
    EXPECT_TRUE(
        feed(response("GetStudioModeEnabled", "studio", {{"studioModeEnabled", true}})).empty());
    EXPECT_EQ(feed(response("GetCurrentProgramScene", "program",
                            {{"currentProgramSceneName", "Two-shot"}})),
              std::vector<std::string>{"GetSceneItemList:Two-shot"});
    EXPECT_EQ(
        feed(response("GetCurrentPreviewScene", "preview", {{"currentPreviewSceneName", "Solo"}})),
        std::vector<std::string>{"GetSceneItemList:Solo"});
    // The program scene nests a group: nothing is reported until it is read.
    EXPECT_EQ(
        feed(response("GetSceneItemList", "Two-shot",
                      {{"sceneItems",
                        {item(1, "Cam 3"), item(2, "Pair", true, "OBS_SOURCE_TYPE_SCENE", true),
                         item(3, "Cam 4", false)}}})),
        std::vector<std::string>{"GetGroupSceneItemList:Pair"});
    EXPECT_TRUE(port->reports.empty());
    feed(response("GetGroupSceneItemList", "Pair", {{"sceneItems", {item(1, "Cam 2")}}}));
    EXPECT_TRUE(port->reports.empty()); // the preview scene is still unread
    feed(response("GetSceneItemList", "Solo", {{"sceneItems", {item(5, "Cam 1")}}}));
    // The first report comes only once Two-shot, its group Pair and Solo are all read; on air are
    // Cam 3 and, through Pair, Cam 2, while Cam 4 is hidden.
    ASSERT_EQ(port->reports.size(), 1u);
    EXPECT_EQ(last().program, 2); // the first in the table's order, not in the scene's
    EXPECT_EQ(cams(last().on_air), (std::vector<std::uint16_t>{2, 3}));
    EXPECT_EQ(last().preview, 1);

    // A hidden camera shown, then the cut: known scenes need no new request.
    feed(event("SceneItemEnableStateChanged",
               {{"sceneName", "Two-shot"}, {"sceneItemId", 3}, {"sceneItemEnabled", true}}));
    EXPECT_EQ(cams(last().on_air), (std::vector<std::uint16_t>{2, 3, 4}));
    // Solo is already read, so the cut reports from what is known, sends nothing, and program
    // becomes camera 1.
    EXPECT_TRUE(feed(event("CurrentProgramSceneChanged", {{"sceneName", "Solo"}})).empty());
    EXPECT_EQ(last().program, 1);
    const auto before = port->reports.size();
    feed(event("SceneItemEnableStateChanged", // a scene not shown: nothing changes
               {{"sceneName", "Elsewhere"}, {"sceneItemId", 1}, {"sceneItemEnabled", false}}));
    EXPECT_EQ(port->reports.size(), before);

    // Studio mode off: no green, and no error.
    feed(event("StudioModeStateChanged", {{"studioModeEnabled", false}}));
    EXPECT_EQ(last().preview, 0);
    EXPECT_TRUE(cams(last().on_preview).empty());
    // Turning studio mode back on asks for the preview scene again under the id preview; Two-shot
    // is already read, so its answer reports at once.
    EXPECT_EQ(feed(event("StudioModeStateChanged", {{"studioModeEnabled", true}})),
              std::vector<std::string>{"GetCurrentPreviewScene:preview"});
    feed(response("GetCurrentPreviewScene", "preview", {{"currentPreviewSceneName", "Two-shot"}}));
    EXPECT_EQ(last().preview, 2);
    // No step of this sequence, including studio mode off and back on, may log at error level.
    for (const auto& e : log->snapshot().entries)
        EXPECT_NE(e.level, "error") << e.message;
}

// With studio mode off, a failed GetCurrentPreviewScene answer does not hold back the report: it
// goes out with preview 0 once scene A is read.
TEST_F(ObsReaderHandle, StudioModeOffMeansNoPreviewAndGarbageIsLoggedOnce) {
    feed(response("GetStudioModeEnabled", "studio", {{"studioModeEnabled", false}}));
    feed(response("GetCurrentProgramScene", "program", {{"currentProgramSceneName", "A"}}));
    feed(response("GetCurrentPreviewScene", "preview", json::object(), false));
    feed(response("GetSceneItemList", "A", {{"sceneItems", {item(1, "Cam 4")}}}));
    ASSERT_EQ(port->reports.size(), 1u);
    EXPECT_EQ(last().program, 4);
    EXPECT_EQ(last().preview, 0);

    // Four messages that are not obs-websocket 5 shapes; the log must name the problem once in
    // all, and no report follows any of them.
    for (const char* garbage : {"not json", "[1,2]", "{\"op\":\"x\"}", "{\"update-type\":\"x\"}"})
        feed(garbage);
    int told = 0;
    for (const auto& e : log->snapshot().entries)
        told += e.message.find("not an obs-websocket 5 message") != std::string::npos;
    EXPECT_EQ(told, 1);
    EXPECT_EQ(port->reports.size(), 1u);
}

// settings_differ is checked from two baselines. From a default Settings, named atem here, a
// switch to vmix or a new OBS password changes nothing, but a switch to obs does. From obs, a new
// password or camera list does, while vmix_port does not.
TEST(ObsSettings, TheReaderRestartsOnlyForChangesOfItsOwn) {
    Settings obs;
    obs.tally_source = "obs";
    auto with = [](Settings s, const std::function<void(Settings&)>& change) {
        change(s);
        return s;
    };
    const Settings atem;
    EXPECT_FALSE(
        ObsReader::settings_differ(atem, with(atem, [](Settings& s) { s.tally_source = "vmix"; })));
    EXPECT_FALSE(
        ObsReader::settings_differ(atem, with(atem, [](Settings& s) { s.obs_password = "x"; })));
    EXPECT_TRUE(ObsReader::settings_differ(atem, obs));
    EXPECT_TRUE(
        ObsReader::settings_differ(obs, with(obs, [](Settings& s) { s.obs_password = "new"; })));
    EXPECT_TRUE(
        ObsReader::settings_differ(obs, with(obs, [](Settings& s) { s.obs_cameras = {"Cam"}; })));
    EXPECT_FALSE(ObsReader::settings_differ(obs, with(obs, [](Settings& s) { s.vmix_port = 1; })));
}
