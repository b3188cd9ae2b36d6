/*
 * Checks the configuration functions directly: normalize turns any JSON value into a full record,
 * parse_json_lenient reads text into JSON, with_changes merges posted keys, and load_config and
 * save_config move records to and from a file. Normalising starts from DEFAULT_CONFIG and keeps
 * its key order, coerces each known key to its type, clamps ranges and appends unknown keys in
 * arrival order. The NORMALIZE_CASES table drives the main normalising test. Every key a case does
 * not name must still equal its default. The file tests each use a fresh TempDir and check the
 * exact text written, file modes, leftover temporary files, failures part-way through a write, and
 * concurrent writers.
 */
#include "config/config.h"

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "test_env.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;
using testing::FileSizeLimit;
using testing::HAS_POSIX_FILE_MODES;
using testing::TempDir;
using json = nlohmann::ordered_json;

// Returns the file's bytes unchanged, because binary mode does no line-ending translation, so
// tests can compare the exact text a save produced.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the file with exactly these bytes, so a test can plant contents, broken ones included,
// that the loader or a later save must cope with.
void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// The rfind with position 0 is a prefix test. Any name starting with "config_" other than the real
// file counts, which catches temporary or stray files a save might leave behind.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("config_", 0) == 0 && name != "config_v5.json")
            names.push_back(name);
    }
    return names;
}

struct NormalizeCase {
    const char* input;    // JSON text, as it would come from a file or a page
    const char* expected; // the keys to check after normalising
};

// The rest of the record must be the defaults, apart from keys named in
// `expected` and extra keys.
const NormalizeCase NORMALIZE_CASES[] = {
    // Clamps.
    {R"({"me_index": 9})", R"({"me_index": 3})"},
    {R"({"me_index": -1})", R"({"me_index": 0})"},
    {R"({"input_first": 0, "input_last": -5})", R"({"input_first": 1, "input_last": 1})"},
    {R"({"input_first": 10, "input_last": 4})", R"({"input_first": 10, "input_last": 10})"},
    {R"({"atem_stat_input_first": -3, "atem_stat_input_last": 0})",
     R"({"atem_stat_input_first": 1, "atem_stat_input_last": 1})"},
    {R"({"atem_stat_input_first": 30})",
     R"({"atem_stat_input_first": 30, "atem_stat_input_last": 30})"},
    // Integer coercion.
    {R"({"me_index": 2.9})", R"({"me_index": 2})"},
    {R"({"me_index": "2.5"})", R"({"me_index": 0})"},
    {R"({"me_index": true})", R"({"me_index": 1})"},
    {R"({"input_offset": -12.9})", R"({"input_offset": -12})"},
    {R"({"input_offset": 12.9})", R"({"input_offset": 12})"},
    {R"({"input_offset": " -7 "})", R"({"input_offset": -7})"},
    {R"({"input_last": "12 "})", R"({"input_last": 12})"},
    {R"({"input_last": " 12 "})", R"({"input_last": 12})"},
    {R"({"input_last": "+12"})", R"({"input_last": 12})"},
    {R"({"input_last": "1 2"})", R"({"input_last": 16})"},
    {R"({"input_last": "12.0"})", R"({"input_last": 16})"},
    {R"({"input_last": "1e3"})", R"({"input_last": 16})"},
    {R"({"input_last": "0x10"})", R"({"input_last": 16})"},
    {R"({"input_last": ""})", R"({"input_last": 16})"},
    {R"({"input_last": "+"})", R"({"input_last": 16})"},
    {R"({"input_last": null})", R"({"input_last": 16})"},
    {R"({"input_last": [20]})", R"({"input_last": 16})"},
    {R"({"input_last": {"v": 20}})", R"({"input_last": 16})"},
    {R"({"atem_port": false})", R"({"atem_port": 0})"},
    {R"({"videohub_port": 70000})", R"({"videohub_port": 70000})"}, // ports have no range
    // Numbers beyond 64 bits or beyond double fall back for their key only.
    {R"({"atem_port": 1e400, "videohub_port": 1234})",
     R"({"atem_port": 9910, "videohub_port": 1234})"},
    {R"({"atem_port": -1e400, "me_index": 2})", R"({"atem_port": 9910, "me_index": 2})"},
    {R"({"atem_port": 99999999999999999999, "me_index": 2})",
     R"({"atem_port": 9910, "me_index": 2})"},
    {R"({"atem_port": 9223372036854775808})", R"({"atem_port": 9910})"},
    {R"({"atem_port": -9223372036854775809})", R"({"atem_port": 9910})"},
    {R"({"atem_port": 1e300})", R"({"atem_port": 9910})"},
    {R"({"atem_port": "99999999999999999999"})", R"({"atem_port": 9910})"},
    {R"({"input_offset": 9223372036854775807})", R"({"input_offset": 9223372036854775807})"},
    {R"({"input_offset": "-9223372036854775808"})", R"({"input_offset": -9223372036854775808})"},
    {R"({"input_last": 9223372036854775807})", R"({"input_last": 9223372036854775807})"},
    // Boolean coercion.
    {R"({"atem_enabled": null})", R"({"atem_enabled": false})"},
    {R"({"send_preview": "On"})", R"({"send_preview": true})"},
    {R"({"send_preview": "YES"})", R"({"send_preview": true})"},
    {R"({"send_preview": "TRUE"})", R"({"send_preview": true})"},
    {R"({"send_preview": "1"})", R"({"send_preview": true})"},
    {R"({"send_preview": 2})", R"({"send_preview": true})"},
    {R"({"send_preview": -0.5})", R"({"send_preview": true})"},
    {R"({"send_preview": [0]})", R"({"send_preview": true})"},
    {R"({"send_preview": {"a": 0}})", R"({"send_preview": true})"},
    {R"({"atem_enabled": "no"})", R"({"atem_enabled": false})"},
    {R"({"atem_enabled": "0"})", R"({"atem_enabled": false})"},
    {R"({"atem_enabled": ""})", R"({"atem_enabled": false})"},
    {R"({"atem_enabled": " yes"})", R"({"atem_enabled": false})"},
    {R"({"atem_enabled": "false"})", R"({"atem_enabled": false})"},
    {R"({"atem_enabled": 0})", R"({"atem_enabled": false})"},
    {R"({"atem_enabled": 0.0})", R"({"atem_enabled": false})"},
    {R"({"atem_enabled": []})", R"({"atem_enabled": false})"},
    {R"({"atem_enabled": {}})", R"({"atem_enabled": false})"},
    {R"({"udp_control_enabled": "on"})", R"({"udp_control_enabled": true})"},
    // Allowed values: exact, case-sensitive, of the right type.
    {R"({"overlay_font_size": "48"})", R"({"overlay_font_size": 48})"},
    {R"({"overlay_font_size": 50})", R"({"overlay_font_size": 32})"},
    {R"({"overlay_font_size": 47.9})", R"({"overlay_font_size": 32})"},
    {R"({"overlay_font_size": 40.5})", R"({"overlay_font_size": 40})"},
    {R"({"overlay_font_size": 18})", R"({"overlay_font_size": 18})"},
    {R"({"overlay_font_size": true})", R"({"overlay_font_size": 32})"},
    {R"({"overlay_speed": "very_fast"})", R"({"overlay_speed": "very_fast"})"},
    {R"({"overlay_speed": "FAST"})", R"({"overlay_speed": "normal"})"},
    {R"({"overlay_speed": 1})", R"({"overlay_speed": "normal"})"},
    {R"({"overlay_position": "bottom"})", R"({"overlay_position": "bottom"})"},
    {R"({"overlay_position": "left"})", R"({"overlay_position": "top"})"},
    {R"({"stats_size": "large"})", R"({"stats_size": "large"})"},
    {R"({"stats_size": " large"})", R"({"stats_size": "medium"})"},
    {R"({"stats_position": "bottom-right"})", R"({"stats_position": "bottom-right"})"},
    {R"({"stats_position": "Top-Left"})", R"({"stats_position": "top-left"})"},
    {R"({"stats_position": null})", R"({"stats_position": "top-left"})"},
    {R"({"tally_source": "vmix"})", R"({"tally_source": "vmix"})"},
    {R"({"tally_source": "VMIX"})", R"({"tally_source": "atem"})"},
    {R"({"tally_source": "obs"})", R"({"tally_source": "obs"})"},
    {R"({"tally_source": "OBS"})", R"({"tally_source": "atem"})"},
    {R"({"vmix_port": "8100"})", R"({"vmix_port": 8100})"},
    {R"({"vmix_port": "x"})", R"({"vmix_port": 8099})"},
    // Address keys pass whatever they hold.
    {R"({"atem_ip": 12, "atem_local_ip": null, "hollyland_bind_ip": [1]})",
     R"({"atem_ip": 12, "atem_local_ip": null, "hollyland_bind_ip": [1]})"},
    {R"({"udp_control_bind_ip": "not an address"})",
     R"({"udp_control_bind_ip": "not an address"})"},
    // A huge number inside a text stays text.
    {R"({"atem_ip": "1e400 \" 1e999 \\", "me_index": 1})",
     R"({"atem_ip": "1e400 \" 1e999 \\", "me_index": 1})"},
    // Key names are compared exactly: atem_ip keeps its default.
    {R"({"ATEM_IP": "127.0.0.5"})", R"({"ATEM_IP": "127.0.0.5"})"},
    // Not a record at all: the defaults.
    {R"([1, 2])", R"({})"},
    {R"(null)", R"({})"},
    {R"(5)", R"({})"},
};

// For each case, every default key must equal the value in `expected` if that names it, and the
// default otherwise. Example: {"input_first": 10, "input_last": 4} gives input_last 10, because
// the last input is raised to at least the first. The parsed input must compare equal afterwards,
// so normalize works on its own copy.
TEST(Normalize, AppliesEveryRuleToItsKeyOnly) {
    for (const auto& c : NORMALIZE_CASES) {
        SCOPED_TRACE(c.input);
        json input = parse_json_lenient(c.input);
        json before = input;
        json expected = json::parse(c.expected);
        json result = normalize(input);
        EXPECT_EQ(input, before) << "the argument must not change";
        for (auto& [key, value] : DEFAULT_CONFIG.items()) {
            // contains is checked first because operator[] on a non-const object would insert a
            // null for a missing key.
            json want = expected.contains(key) ? expected[key] : value;
            EXPECT_EQ(result[key], want) << key;
        }
        // Known keys first, in the defaults' order, then the extras.
        std::size_t i = 0;
        // Only the first DEFAULT_CONFIG.size() keys are checked against the defaults' order. Any
        // keys after them are extras, and their order is tested separately.
        for (auto& [key, value] : result.items()) {
            if (i < DEFAULT_CONFIG.size()) {
                // std::next walks from the start on every step, which gives the i-th key of the
                // defaults.
                EXPECT_EQ(key, std::next(DEFAULT_CONFIG.items().begin(), i).key());
            }
            ++i;
        }
        // Only the "ATEM_IP" case leaves an extra key. Every other case, including the non-object
        // inputs [1, 2], null and 5, yields exactly the known keys.
        EXPECT_EQ(result.size(), DEFAULT_CONFIG.size() + (expected.contains("ATEM_IP") ? 1 : 0));
    }
}

// One pass gives each INT_KEYS entry an integer (9910.7 truncates to 9910, "3" parses to 3) and
// each BOOL_KEYS entry a boolean. A second pass must return the same record, and a null input must
// give exactly DEFAULT_CONFIG.
TEST(Normalize, IntegerKeysHoldIntegersAndNormalisingIsStable) {
    json once = normalize(parse_json_lenient(R"({"me_index": "3", "atem_port": 9910.7,
        "overlay_font_size": "64", "send_preview": "yes", "extra": 1.5})"));
    for (auto key : INT_KEYS)
        EXPECT_TRUE(once[std::string(key)].is_number_integer()) << key;
    for (auto key : BOOL_KEYS)
        EXPECT_TRUE(once[std::string(key)].is_boolean()) << key;
    EXPECT_EQ(normalize(once), once);
    EXPECT_EQ(normalize(json()), DEFAULT_CONFIG);
}

// Extras come after all known keys in the order they arrived, not sorted: "zeta" before "alpha". A
// nested object is carried over unchanged.
TEST(Normalize, ExtraKeysKeepTheirArrivalOrderAfterTheKnownOnes) {
    json result =
        normalize(parse_json_lenient(R"({"zeta": 1, "me_index": 2, "alpha": {"x": [1]}})"));
    std::vector<std::string> keys;
    for (auto& [key, value] : result.items())
        keys.push_back(key);
    const std::size_t known = DEFAULT_CONFIG.size();
    // ASSERT rather than EXPECT, so the indexing below cannot run past the end when the count is
    // wrong.
    ASSERT_EQ(keys.size(), known + 2);
    EXPECT_EQ(keys[known], "zeta");
    EXPECT_EQ(keys[known + 1], "alpha");
    EXPECT_EQ(result["alpha"], json::parse(R"({"x": [1]})"));
}

// Any value outside the signed 64-bit range gives nullopt: the largest uint64 and 9.3e18 are both
// above 2^63 - 1, which is about 9.22e18. -9.2e18 is inside the range and comes back exactly. NaN
// and infinity have no integer value at all.
TEST(CoerceInt, RejectsWhatDoesNotFitSixtyFourBits) {
    EXPECT_EQ(coerce_int(json(std::numeric_limits<std::uint64_t>::max())), std::nullopt);
    EXPECT_EQ(coerce_int(json(9.3e18)), std::nullopt);
    EXPECT_EQ(coerce_int(json(-9.2e18)), std::int64_t(-9200000000000000000));
    EXPECT_EQ(coerce_int(json(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
    EXPECT_EQ(coerce_int(json(std::numeric_limits<double>::infinity())), std::nullopt);
}

// Leniency covers only numbers too large to hold. A truncated object, a missing value, trailing
// letters after a number, an exponent with no digits, empty text and a lone \xff byte must all
// still throw nlohmann::json::exception.
TEST(ParseJsonLenient, StillRejectsInvalidJson) {
    for (const char* bad : {"{", "{\"a\": }", "1e400x", "{\"a\": 1e}", "", "\xff"})
        EXPECT_THROW(parse_json_lenient(bad), nlohmann::json::exception) << bad;
}

// 64 levels of lists and objects are read; one more is refused before parsing,
// brackets inside strings not counted.
TEST(ParseJsonLenient, RefusesNestingBeyondTheBound) {
    // Builds `levels` opening brackets followed by as many closing ones; nested(2) is "[[]]".
    auto nested = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    // Exactly MAX_JSON_DEPTH levels still parse; one level more throws JsonTooDeep.
    EXPECT_NO_THROW(parse_json_lenient(nested(MAX_JSON_DEPTH)));
    EXPECT_THROW(parse_json_lenient(nested(MAX_JSON_DEPTH + 1)), JsonTooDeep);
    // The count reaches the bound before any parsing, so 100000 levels, and even 100000 unclosed
    // braces, throw JsonTooDeep rather than a parse error about incomplete input.
    EXPECT_THROW(parse_json_lenient("{\"x\": " + nested(100000) + "}"), JsonTooDeep);
    EXPECT_THROW(parse_json_lenient(std::string(100000, '{')), JsonTooDeep); // unbalanced too
    // Brackets inside a string do not count toward depth. That holds after an escaped quote too:
    // \" does not end the string, so the thousand braces after it are still text.
    EXPECT_NO_THROW(parse_json_lenient("[\"" + std::string(1000, '[') + "\"]"));
    EXPECT_NO_THROW(parse_json_lenient("[\"\\\"" + std::string(1000, '{') + "\"]"));
    // Many shallow lists one after another are no depth.
    std::string wide = "[";
    for (int i = 0; i < 1000; ++i)
        wide += "[[]],";
    wide += "0]";
    EXPECT_NO_THROW(parse_json_lenient(wide));
}

// with_changes keeps the base's key order, overwrites existing keys in place and appends new keys
// at the end. An empty object or a null as the changes returns the base unchanged. A null base
// yields just the changes.
TEST(WithChanges, LaysThePostedKeysOverTheRecord) {
    Config base = DEFAULT_CONFIG;
    base["me_index"] = 2;
    // A non-ASCII value shows that merging carries text through byte for byte.
    base["name"] = "Grün";
    Config changes = {{"atem_ip", "127.0.0.5"}, {"cue", 1}};
    Config merged = with_changes(base, changes);
    Config expected = base;
    expected["atem_ip"] = "127.0.0.5";
    expected["cue"] = 1;
    EXPECT_EQ(merged, expected);
    EXPECT_EQ(std::prev(merged.end()).key(), "cue"); // a new key comes last
    EXPECT_EQ(with_changes(base, Config::object()), base);
    EXPECT_EQ(with_changes(base, Config()), base);
    EXPECT_EQ(with_changes(Config(), changes), changes);
}

// Saving a null normalises it to the defaults and returns that record. It is written with a
// two-space indent, one key per line, empty lists and objects as [] and {}, and no newline after
// the closing brace.
TEST(ConfigFile, DefaultsAreWrittenOneKeyPerLineWithoutFinalBreak) {
    const std::string expected = "{\n"
                                 "  \"atem_enabled\": true,\n"
                                 "  \"atem_ip\": \"192.168.0.41\",\n"
                                 "  \"atem_port\": 9910,\n"
                                 "  \"atem_local_ip\": \"192.168.0.51\",\n"
                                 "  \"hollyland_bind_ip\": \"192.168.0.11\",\n"
                                 "  \"videohub_port\": 9990,\n"
                                 "  \"udp_control_enabled\": false,\n"
                                 "  \"udp_control_bind_ip\": \"127.0.0.1\",\n"
                                 "  \"udp_control_port\": 8766,\n"
                                 "  \"me_index\": 0,\n"
                                 "  \"input_first\": 1,\n"
                                 "  \"input_last\": 16,\n"
                                 "  \"input_offset\": 0,\n"
                                 "  \"send_preview\": false,\n"
                                 "  \"atem_stat_input_first\": 1,\n"
                                 "  \"atem_stat_input_last\": 21,\n"
                                 "  \"overlay_font_size\": 32,\n"
                                 "  \"overlay_speed\": \"normal\",\n"
                                 "  \"overlay_position\": \"top\",\n"
                                 "  \"stats_size\": \"medium\",\n"
                                 "  \"stats_position\": \"top-left\",\n"
                                 "  \"tsl_enabled\": false,\n"
                                 "  \"tsl_destinations\": [],\n"
                                 "  \"tsl_names\": \"long\",\n"
                                 "  \"tsl_addresses\": {},\n"
                                 "  \"tsl_repeat_ms\": 1000,\n"
                                 "  \"tally_source\": \"atem\",\n"
                                 "  \"vmix_ip\": \"127.0.0.1\",\n"
                                 "  \"vmix_port\": 8099,\n"
                                 "  \"obs_ip\": \"127.0.0.1\",\n"
                                 "  \"obs_port\": 4455,\n"
                                 "  \"obs_password\": \"\",\n"
                                 "  \"obs_cameras\": [],\n"
                                 "  \"phone_enabled\": false,\n"
                                 "  \"phone_ip\": \"\",\n"
                                 "  \"phone_port\": 8790,\n"
                                 "  \"phone_pairings\": []\n"
                                 "}";
    TempDir dir;
    // Neither "a" nor "b" exists yet, so save_config has to create the missing parent directories
    // before it writes.
    fs::path file = dir.path / "a" / "b" / "config_v5.json";
    EXPECT_EQ(save_config(json(), file), DEFAULT_CONFIG);
    EXPECT_EQ(read(file), expected);
    // 38 line breaks: one after the opening brace plus one after each of the 37 keys.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 38);
}

TEST(ConfigFile, ExtraKeysFollowInArrivalOrderWithRawUtf8) {
    TempDir dir;
    fs::path file = dir.path / "config_v5.json";
    write(file, R"({"foo": "bar", "me_index": 9, "name": "Bühne → 2 \u00b7 …"})");
    json loaded = load_config(file);
    EXPECT_EQ(loaded["me_index"], 3);
    EXPECT_EQ(loaded["foo"], "bar");
    save_config(loaded, file);
    std::string text = read(file);
    EXPECT_NE(text.find("  \"me_index\": 3,\n"), std::string::npos);
    const std::string tail = "  \"phone_pairings\": [],\n"
                             "  \"foo\": \"bar\",\n"
                             "  \"name\": \"Bühne → 2 · …\"\n"
                             "}";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// A second save replaces the first. Where POSIX modes exist, the file must be readable and
// writable by its owner only. No temporary config_ file may remain beside it.
TEST(ConfigFile, SaveIsPrivateAndLeavesNoTemporaryFile) {
    TempDir dir;
    fs::path file = dir.path / "config_v5.json";
    save_config(json{{"me_index", 1}}, file);
    save_config(json{{"me_index", 2}}, file);
    if (HAS_POSIX_FILE_MODES) {
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_TRUE(leftovers(dir.path).empty());
    EXPECT_EQ(load_config(file)["me_index"], 2);
}

// When the parent path is a regular file, the save throws and that file keeps its bytes. Nothing
// else is created either: the directory still holds just one entry.
TEST(ConfigFile, SaveWhereTheDataDirectoryCannotExistFailsAndCreatesNothing) {
    TempDir dir;
    fs::path blocker = dir.path / "data";
    write(blocker, "a file where the directory should be");
    EXPECT_THROW(save_config(json(), blocker / "config_v5.json"), std::exception);
    EXPECT_EQ(read(blocker), "a file where the directory should be");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// A write that fails half-way (the file size limit stands in for a full
// disk, since these tests run as root) leaves the old file as it was.
TEST(ConfigFile, FailedWriteKeepsTheOldFileAndRemovesTheTemporaryOne) {
    TempDir dir;
    fs::path file = dir.path / "config_v5.json";
    save_config(json{{"me_index", 2}}, file);
    std::string before = read(file);

    if (!FileSizeLimit::supported())
        GTEST_SKIP() << "no way to make writes fail on this system";
    {
        // While `limit` lives, any write past 64 bytes fails, and a full record is longer, so this
        // save fails part-way through. After the scope ends, the earlier file must be intact byte
        // for byte and the partial temporary gone.
        FileSizeLimit limit(64);
        EXPECT_THROW(save_config(json{{"me_index", 3}}, file), std::system_error);
    }

    EXPECT_EQ(read(file), before);
    EXPECT_TRUE(leftovers(dir.path).empty());
}

// What a writer killed between naming its file and renaming it leaves, the
// next save removes; other files in the folder stay.
TEST(ConfigFile, SaveRemovesTemporaryFilesThatAKilledWriterLeft) {
#if defined(_WIN32)
    GTEST_SKIP() << "writers on Windows do not take turns, so none may remove another's file";
#endif
    TempDir dir;
    fs::path file = dir.path / "config_v5.json";
    // A config_ name with a half-written body plays the temporary file of a killed writer, and the
    // next save must delete it. "config_backup.json" also starts with config_ but does not have
    // the temporary form, so it stays, and so does the unrelated notes.txt.
    write(dir.path / "config_k1ll3d_0.json", "{\"half\": ");
    write(dir.path / "config_backup.json", "kept: not a temporary name");
    write(dir.path / "notes.txt", "kept");
    save_config(json{{"me_index", 1}}, file);
    EXPECT_EQ(leftovers(dir.path), std::vector<std::string>{"config_backup.json"});
    EXPECT_TRUE(fs::exists(dir.path / "notes.txt"));
    EXPECT_EQ(load_config(file)["me_index"], 1);
}

// Four threads each save 25 records with input_offset t*100+i. Whichever thread writes last, its
// final value has i = 24, so the offset mod 100 is 24. Parsing the file must succeed, so no
// half-written record ever replaces it.
TEST(ConfigFile, ConcurrentSavesAlwaysLeaveOneCompleteRecord) {
    TempDir dir;
    fs::path file = dir.path / "config_v5.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                save_config(json{{"input_offset", t * 100 + i}}, file);
        });
    for (auto& thread : threads)
        thread.join();
    json loaded = json::parse(read(file));
    EXPECT_EQ(loaded["input_offset"].get<int>() % 100, 24);
    EXPECT_TRUE(leftovers(dir.path).empty());
}

TEST(LoadConfig, UnusableFilesGiveTheDefaultsAndStayUntouched) {
    // The fixed seed 7 makes the 512 noise bytes the same on every run, so a failure can be
    // reproduced.
    std::mt19937 random(7);
    std::string noise(512, '\0');
    for (auto& c : noise)
        c = static_cast<char>(random());
    // Each entry is unusable in a different way: noise, JSON that is not an object, a truncated
    // object, a string with invalid UTF-8, empty text, and nesting 100000 deep. Each one must load
    // as DEFAULT_CONFIG and must not be rewritten.
    const std::string contents[] = {
        noise,
        "[1, 2, 3]",
        "42",
        "\"text\"",
        "{\"me_index\": 2",
        "{\"a\": \"\xc3\x28\"}",
        "",
        "{\"me_index\": 2, \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
    };
    TempDir dir;
    fs::path file = dir.path / "config_v5.json";
    for (const auto& content : contents) {
        write(file, content);
        EXPECT_EQ(load_config(file), DEFAULT_CONFIG);
        EXPECT_EQ(read(file), content);
    }
    // A missing file and a path that names a directory also give the defaults, and loading never
    // creates the file.
    fs::remove(file);
    EXPECT_EQ(load_config(file), DEFAULT_CONFIG);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(load_config(dir.path), DEFAULT_CONFIG); // a directory, not a file
}

// Whitespace and key order in the file do not matter, and atem_port 1e400 falls back to 9910
// alone. The result follows the defaults' order, so atem_enabled comes first even though
// stats_size led the file.
TEST(LoadConfig, AnyLayoutAndOrderIsAccepted) {
    TempDir dir;
    fs::path file = dir.path / "config_v5.json";
    write(file,
          "\n\t{ \"stats_size\" :\"small\",\"atem_enabled\":false ,\n\"atem_port\": 1e400 }  \n");
    json loaded = load_config(file);
    EXPECT_EQ(loaded["stats_size"], "small");
    EXPECT_EQ(loaded["atem_enabled"], false);
    EXPECT_EQ(loaded["atem_port"], 9910);
    EXPECT_EQ(loaded.begin().key(), "atem_enabled");
}

// CONFIG_PATH returns a reference; the same address on every call shows the path is built once and
// then shared. The file sits directly inside a folder named KELVAROsLumivex.
TEST(ConfigPath, LiesInTheDataDirectory) {
    EXPECT_EQ(CONFIG_PATH().filename(), "config_v5.json");
    EXPECT_EQ(CONFIG_PATH().parent_path().filename(), "KELVAROsLumivex");
    EXPECT_EQ(&CONFIG_PATH(), &CONFIG_PATH());
}

} // namespace
} // namespace lumivex
