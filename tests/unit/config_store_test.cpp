// The configuration store: the record in force, its file and typed settings.
#include "config/config_store.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "test_env.h"

namespace lumivex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::FileSizeLimit;
using testing::TempDir;

// Returns the file's bytes unchanged, because binary mode does no line-ending translation, so
// tests can compare the exact text the store wrote.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Makes every file write beyond a few bytes fail, as a full disk would; the
// tests run as root, so permissions cannot stand in for it.
class WritesFail : public FileSizeLimit {
public:
    // 16 bytes is far below the size of any written record, which always holds every default key,
    // so each save fails part-way through for as long as this object lives.
    WritesFail() : FileSizeLimit(16) {}
};

// Members are constructed in declaration order, so `dir` exists before `file` and `store` are
// built from it. The store's file lies in a "data" subdirectory that does not exist yet, so the
// first save must create it.
struct StoreFixture : ::testing::Test {
    TempDir dir;
    fs::path file = dir.path / "data" / "config_v5.json";
    ConfigStore store{file};
};

TEST_F(StoreFixture, FreshStoreHoldsTheDefaultsAndWritesNothing) {
    EXPECT_EQ(store.record(), DEFAULT_CONFIG);
    EXPECT_EQ(store.revision(), 0u);
    EXPECT_FALSE(fs::exists(file)) << "loading never writes";
}

// set_me clamps to the range 0..3 and returns the clamped index: 7 gives 3 and -1 gives 0. Passing
// false holds 2 without writing, so the file still shows the 0 from the call before.
TEST_F(StoreFixture, SetMeClampsAndPersists) {
    EXPECT_EQ(store.set_me(7), 3);
    EXPECT_EQ(store.settings()->me_index, 3);
    EXPECT_EQ(json::parse(read(file))["me_index"], 3);
    EXPECT_EQ(store.set_me(-1), 0);
    EXPECT_EQ(store.set_me(2, false), 2);
    EXPECT_EQ(json::parse(read(file))["me_index"], 0) << "without persist the file stays";
}

// record() hands out a copy, so editing it leaves the store alone. settings() hands out a
// snapshot; a later save installs a new snapshot rather than changing the old one, so `view` still
// reads 0.
TEST_F(StoreFixture, RecordsAndSettingsAreCopiesOfTheirTime) {
    json copy = store.record();
    copy["me_index"] = 3;
    copy["foo"] = "bar";
    EXPECT_EQ(store.record(), DEFAULT_CONFIG);
    auto view = store.settings();
    store.save(json{{"me_index", 2}}, true);
    EXPECT_EQ(view->me_index, 0) << "earlier settings stay as they were";
    EXPECT_EQ(store.settings()->me_index, 2);
}

// Typed settings come from the held record. A port of " 9911 " is trimmed to 9911, "yes" becomes
// true, and an input_last of 2 is raised to input_first 3. The unknown key "foo" stays in the
// record only.
TEST_F(StoreFixture, SettingsAreTheHeldRecordTyped) {
    EXPECT_EQ(*store.settings(), Settings{}) << "the defaults of both agree";
    json posted = {{"atem_ip", 42},         {"udp_control_bind_ip", ""}, {"atem_port", " 9911 "},
                   {"send_preview", "yes"}, {"input_first", 3},          {"input_last", 2},
                   {"foo", "kept"}};
    store.save(posted, false);
    auto s = store.settings();
    EXPECT_EQ(s->atem_ip, (AddressSetting{"42", false}));
    EXPECT_EQ(s->udp_control_bind_ip, (AddressSetting{"", true}));
    EXPECT_EQ(s->atem_port, 9911);
    EXPECT_TRUE(s->send_preview);
    EXPECT_EQ(s->input_first, 3);
    EXPECT_EQ(s->input_last, 3);
    EXPECT_EQ(store.record()["foo"], "kept"); // extra keys live on in the record
    // Without a write, the clamped index of 3 still reaches the next settings snapshot.
    store.set_me(7, false);
    EXPECT_EQ(store.settings()->me_index, 3);
}

// save returns the normalised record: "9" parses to 9 and clamps to 3, and the extra key is kept.
// That same record is both held and written to the file.
TEST_F(StoreFixture, SaveNormalisesAndWrites) {
    json result = store.save(json{{"me_index", "9"}, {"extra", 1}});
    EXPECT_EQ(result["me_index"], 3);
    EXPECT_EQ(store.record(), result);
    EXPECT_EQ(json::parse(read(file)), result);
    // An input range of 4..6 already has first at or below last, so both values pass unchanged.
    json raw = DEFAULT_CONFIG;
    raw["input_first"] = 4;
    raw["input_last"] = 6;
    store.save(raw, false);
    EXPECT_EQ(store.settings()->input_first, 4);
    EXPECT_EQ(store.settings()->input_last, 6);
}

TEST_F(StoreFixture, FailedSavesReachTheCallerAndKeepTheHeldRecord) {
    store.save(json{{"me_index", 1}});
    std::string on_disk = read(file);
    if (!FileSizeLimit::supported())
        GTEST_SKIP() << "no way to make writes fail on this system";
    {
        // While `fail` lives, a save throws std::system_error and keeps nothing of the new record,
        // neither me_index 2 nor input_offset 5.
        WritesFail fail;
        EXPECT_THROW(store.save(json{{"me_index", 2}, {"input_offset", 5}}), std::system_error);
        EXPECT_EQ(store.record()["me_index"], 1) << "a failed save changes nothing";
        EXPECT_EQ(store.record()["input_offset"], 0);
        // set_me also throws when its write fails, yet the new index is held all the same.
        EXPECT_THROW(store.set_me(3), std::system_error);
        EXPECT_EQ(store.record()["me_index"], 3) << "set_me keeps the new index";
    }
    // Once the limit ends, the file still holds the bytes of the first save; neither failed write
    // replaced it.
    EXPECT_EQ(read(file), on_disk);
}

TEST_F(StoreFixture, SaveFailsWhenTheDataDirectoryCannotBeMade) {
    // A plain file named "data" stands where the directory must go, so it cannot be created and
    // the save throws.
    std::ofstream(dir.path / "data") << "a file in the way";
    EXPECT_THROW(store.save(json{{"me_index", 2}}), std::exception);
    EXPECT_EQ(store.record(), DEFAULT_CONFIG);
}

TEST_F(StoreFixture, RevisionCountsEveryRecordHeldAndNothingElse) {
    // A save, a save without writing and a set_me each install one record, so revision ends at 3.
    store.save(json{{"me_index", 1}});
    store.save(DEFAULT_CONFIG, false);
    store.set_me(2);
    EXPECT_EQ(store.revision(), 3u);
    std::ofstream(dir.path / "blocked") << "a file in the way";
    // This store's parent path is a file, so all its writes fail. The failed save leaves revision
    // at 0, while the failed set_me still installs its index and counts as revision 1.
    ConfigStore blocked(dir.path / "blocked" / "config_v5.json");
    EXPECT_THROW(blocked.save(json{{"me_index", 2}}), std::exception);
    EXPECT_EQ(blocked.revision(), 0u) << "a failed save changed nothing";
    EXPECT_THROW(blocked.set_me(3), std::exception);
    EXPECT_EQ(blocked.revision(), 1u) << "the new M/E is in force all the same";
}

// Construction loads and normalises the file: me_index 9 clamps to 3, the out-of-range port 1e400
// falls back to 9910 for that key alone, and "foo" is kept.
TEST(ConfigStoreLoad, TakesTheNormalisedFileAtConstruction) {
    TempDir dir;
    fs::path file = dir.path / "config_v5.json";
    std::ofstream(file) << R"({"me_index": 9, "foo": "bar", "atem_port": 1e400})";
    ConfigStore store(file);
    EXPECT_EQ(store.record()["me_index"], 3);
    EXPECT_EQ(store.record()["atem_port"], 9910);
    EXPECT_EQ(store.record()["foo"], "bar");
    EXPECT_EQ(store.settings()->me_index, 3);
}

} // namespace
} // namespace lumivex
