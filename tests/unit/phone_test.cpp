// Phone tally's pieces that need no socket: tokens, the bad-token throttle,
// what a phone is shown, its settings and their check.
#include <gtest/gtest.h>

#include <set>

#include "config/config_store.h"
#include "config/settings.h"
#include "config/settings_check.h"
#include "outputs/phone/bad_token_throttle.h"
#include "outputs/phone/phone_pairings.h"
#include "outputs/phone/phone_qr.h"
#include "outputs/phone/phone_view.h"

namespace lumivex {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// Draws 200 tokens, requiring each to pass token_shaped and all to differ. One of them is paired
// as "b" beside a pairing made from an unrelated token. find_pairing must pick the entry whose
// stored hash equals token_hash of the presented token.
TEST(PhoneTokens, AreFreshUrlSafeAndFoundOnlyByTheirHash) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto token = phone::new_token();
        EXPECT_TRUE(phone::token_shaped(token)) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 200u);
    // The set's first element in sort order, which is any one of the 200 tokens.
    const std::string token = *seen.begin();
    std::vector<PhonePairing> pairings{{"a", 1, phone::token_hash(phone::new_token())},
                                       {"b", 2, phone::token_hash(token)}};
    auto found = phone::find_pairing(pairings, token);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "b");
    // Each rejected input is close to the real token: empty, one character short, one character
    // long, the stored hash presented as a token, 22 'A's, and the token's first 21 characters
    // plus '/', which is not URL-safe.
    for (std::string bad : {std::string(), token.substr(1), token + "A", pairings[1].hash,
                            std::string(22, 'A'), token.substr(0, 21) + "/"})
        EXPECT_FALSE(phone::find_pairing(pairings, bad)) << bad;
}

TEST(BadTokenThrottle, FreeFailuresThenADoublingPauseUntilAGoodToken) {
    BadTokenThrottle throttle;
    const auto t0 = BadTokenThrottle::Clock::time_point{} + 1h;
    const std::string a = "198.18.0.2", b = "198.18.0.3";
    for (int i = 0; i < BadTokenThrottle::FREE_FAILURES - 1; ++i) {
        throttle.failed(a, t0);
        EXPECT_TRUE(throttle.allowed(a, t0));
    }
    throttle.failed(a, t0); // the fifth: a pause of 1 s
    // The 1 s pause runs from the failure: blocked at 999 ms and allowed again at exactly 1 s.
    EXPECT_FALSE(throttle.allowed(a, t0 + 999ms));
    EXPECT_TRUE(throttle.allowed(b, t0)); // another address is not held up
    EXPECT_TRUE(throttle.allowed(a, t0 + 1s));
    throttle.failed(a, t0 + 1s); // the sixth: 2 s
    // The sixth failure doubles the pause to 2 s from t0 + 1 s, so the address is blocked through
    // t0 + 2999 ms and free at t0 + 3 s.
    EXPECT_FALSE(throttle.allowed(a, t0 + 2999ms));
    EXPECT_TRUE(throttle.allowed(a, t0 + 3s));
    // Thirty more failures would double far past a minute, yet the pause is held at 60 s from the
    // last failure.
    for (int i = 0; i < 30; ++i)
        throttle.failed(a, t0 + 3s);
    EXPECT_FALSE(throttle.allowed(a, t0 + 3s + 59s));
    EXPECT_TRUE(throttle.allowed(a, t0 + 3s + 60s)); // never longer than the cap
    // One success clears the address's count and pause at once, even inside the 60 s.
    throttle.succeeded(a);
    EXPECT_TRUE(throttle.allowed(a, t0 + 3s));
}

// Each of 3 × MAX_ADDRESSES distinct addresses fails once at its own millisecond, so entries must
// be dropped to keep size() at or below MAX_ADDRESSES.
TEST(BadTokenThrottle, TableStaysBoundedUnderManyAddresses) {
    BadTokenThrottle throttle;
    const auto t0 = BadTokenThrottle::Clock::time_point{} + 1h;
    for (std::size_t i = 0; i < 3 * BadTokenThrottle::MAX_ADDRESSES; ++i)
        throttle.failed("addr" + std::to_string(i), t0 + std::chrono::milliseconds(i));
    EXPECT_LE(throttle.size(), BadTokenThrottle::MAX_ADDRESSES);
}

// The base snapshot has camera 1 in program, cameras 1 and 3 on air, camera 2 on preview, and only
// camera 3 named.
TEST(PhoneView, ShowsItsCameraAndNeverAColourWithoutTrust) {
    StatusSnapshot s;
    s.running = true;
    s.atem_connected = true;
    s.program = 1;
    s.on_air = {1, 3};
    s.on_preview = {2};
    s.preview = 2;
    s.camera_names[3] = {"Kran", "KR"};
    struct Case {
        const char* what;
        std::function<void(StatusSnapshot&)> change;
        std::int64_t camera;
        bool live, program, preview;
    };
    // Program follows on_air, not just the program input, so camera 3 shows program through the
    // keyer. Without a connected source, or when stopped, live and every colour go false even for
    // camera 1. Manual mode keeps camera 1 live and in program with no source. Camera 4 is live
    // but shows no colour.
    const Case cases[] = {
        {"keyer puts it on air", [](StatusSnapshot&) {}, 3, true, true, false},
        {"on preview", [](StatusSnapshot&) {}, 2, true, false, true},
        {"nothing", [](StatusSnapshot&) {}, 4, true, false, false},
        {"source lost", [](StatusSnapshot& x) { x.atem_connected = false; }, 1, false, false,
         false},
        {"stopped", [](StatusSnapshot& x) { x.running = false; }, 2, false, false, false},
        {"manual without source",
         [](StatusSnapshot& x) {
             x.atem_connected = false;
             x.manual_mode = true;
         },
         1, true, true, false},
    };
    for (const auto& c : cases) {
        // Each case changes its own copy, so one case's change never leaks into the next.
        StatusSnapshot copy = s;
        c.change(copy);
        auto v = phone::view_of(copy, c.camera);
        EXPECT_EQ(v["camera"], c.camera) << c.what;
        EXPECT_EQ(v["live"], c.live) << c.what;
        EXPECT_EQ(v["program"], c.program) << c.what;
        EXPECT_EQ(v["preview"], c.preview) << c.what;
    }
    auto named = phone::view_of(s, 3);
    EXPECT_EQ(named["name"], "Kran");
    EXPECT_EQ(named["short_name"], "KR");
    // The flash colour goes only to flash_camera; any other camera's view gets an empty string.
    s.flash_running = true;
    s.flash_camera = 3;
    s.flash_colour = "red";
    EXPECT_EQ(phone::view_of(s, 3)["flash"], "red");
    EXPECT_EQ(phone::view_of(s, 1)["flash"], "");
}

TEST(PhoneSettings, NormalisationKeepsUsablePairingsOnly) {
    const std::string hash(64, 'a');
    json pairings = json::array();
    pairings.push_back({{"id", "p1"}, {"camera", 3}, {"hash", hash}, {"created", 5.0}});
    pairings.push_back({{"id", "p2"}, {"camera", 0}, {"hash", std::string(64, 'b')}});
    pairings.push_back({{"id", "p3"}, {"camera", 4}, {"hash", "short"}});
    // Reuses p1 with another camera and hash; the result keeps the first p1 in first place with
    // camera 3.
    pairings.push_back({{"id", "p1"}, {"camera", 5}, {"hash", std::string(64, 'c')}}); // same id
    pairings.push_back("not a pairing");
    // Each hash is 62 'd's plus a two-digit number from 10 to 89, so 64 characters and all
    // different. Eighty of them push the list past MAX_PHONES, and it is cut to that size.
    for (int i = 0; i < 80; ++i)
        pairings.push_back({{"id", "x" + std::to_string(i)},
                            {"camera", 1},
                            {"hash", std::string(62, 'd') + std::to_string(10 + i)}});
    // Values of the wrong type or out of range come back usable: a string flag becomes true, a
    // number address becomes empty, and port 70000 becomes 8790.
    auto record = normalize(json{{"phone_enabled", "yes"},
                                 {"phone_ip", 7},
                                 {"phone_port", 70000},
                                 {"phone_pairings", pairings}});
    EXPECT_EQ(record["phone_enabled"], true);
    EXPECT_EQ(record["phone_ip"], "");
    EXPECT_EQ(record["phone_port"], 8790);
    ASSERT_EQ(record["phone_pairings"].size(), PhoneSettings::MAX_PHONES);
    EXPECT_EQ(record["phone_pairings"][0]["id"], "p1");
    EXPECT_EQ(record["phone_pairings"][0]["camera"], 3);
    // Settings::from reads the same capped list, and the default config leaves the phone off.
    EXPECT_EQ(Settings::from(record).phone.pairings.size(), PhoneSettings::MAX_PHONES);
    EXPECT_FALSE(Settings::from(make_default_config()).phone.enabled);
}

TEST(PhoneSettings, CheckWantsOneAddressOfThisMachine) {
    const auto local = [](const std::string& ip) { return ip == "198.18.0.1"; };
    struct Case {
        json record;
        const char* field; // nullptr: accepted
    };
    const Case cases[] = {
        {{{"phone_enabled", false}, {"phone_ip", ""}}, nullptr},
        {{{"phone_enabled", true}, {"phone_ip", "198.18.0.1"}, {"phone_port", 8790}}, nullptr},
        {{{"phone_enabled", true}, {"phone_ip", ""}}, "phone_ip"},
        {{{"phone_enabled", true}, {"phone_ip", "0.0.0.0"}}, "phone_ip"},
        {{{"phone_enabled", true}, {"phone_ip", "198.18.0.9"}}, "phone_ip"},
        {{{"phone_enabled", true}, {"phone_ip", "studio.local"}}, "phone_ip"},
        {{{"phone_enabled", true}, {"phone_ip", "198.18.0.1"}, {"phone_port", 0}}, "phone_port"},
    };
    for (const auto& c : cases) {
        auto problem = check_settings(c.record, local);
        if (!c.field)
            EXPECT_FALSE(problem) << c.record.dump() << ": " << problem->message;
        else
            EXPECT_EQ(problem.value_or(SettingProblem{}).field, c.field) << c.record.dump();
    }
}

// A save built from a record read before a pairing changed keeps the pairing
// list as it now is: a revoked phone never comes back that way.
TEST(PhoneSettings, OnlyTheirOwnWriteChangesThePairings) {
    // A fresh directory per run, named from the steady clock's count, so separate runs do not
    // share a file.
    const auto file =
        std::filesystem::temp_directory_path() /
        ("lumivex-phone-store-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())) /
        "config_v5.json";
    ConfigStore store(file);
    // This record is read ahead of the pairing write below and is later saved with an unrelated
    // change.
    const Config before = store.record();
    json one = json::array();
    one.push_back(to_json(PhonePairing{"p1", 2, std::string(64, 'e'), 1.0, 0.0}));
    store.save_key("phone_pairings", one);
    // Saving the stale record changes atem_ip yet leaves the pairing list that save_key wrote.
    store.save(with_changes(before, json{{"atem_ip", "198.18.0.5"}}));
    EXPECT_EQ(store.record()["phone_pairings"], one);
    EXPECT_EQ(store.record()["atem_ip"], "198.18.0.5");
    // Even an explicit empty list through save leaves the one pairing; only save_key clears it,
    // and load_config confirms the cleared list reached the file.
    store.save(with_changes(store.record(), json{{"phone_pairings", json::array()}}));
    EXPECT_EQ(store.settings()->phone.pairings.size(), 1u);
    store.save_key("phone_pairings", json::array());
    EXPECT_TRUE(store.settings()->phone.pairings.empty());
    EXPECT_TRUE(load_config(file)["phone_pairings"].empty());
    std::filesystem::remove_all(file.parent_path());
}

TEST(PhoneQr, IsAnSvgOfTheStandardSizeForALink) {
    auto svg = phone::qr_svg("http://198.18.0.1:8790/p/AAAAAAAAAAAAAAAAAAAAAA/");
    // rfind at position 0 tests only that the text starts with "<svg".
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    // Version 3 at level M holds the link: 29 modules and 4 of quiet zone each side.
    EXPECT_NE(svg.find("viewBox=\"0 0 37 37\""), std::string::npos) << svg.substr(0, 120);
}

} // namespace
} // namespace lumivex
