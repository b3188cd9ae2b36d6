// The settings check as a pure rule: which values no service could use, and
// the key and message that name them.
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/settings_check.h"
#include "test_env.h"

using namespace lumivex;

namespace {

// The studio machine: its name, the wildcard, loopback and the two local
// addresses of the defaults are the addresses it can bind. Nothing is bound or
// sent: the check only asks this function.
bool studio_pc(const std::string& name) {
    for (const char* local : {"studio-pc", "0.0.0.0", "127.0.0.1"})
        if (name == local)
            return true;
    return name == DEFAULT_CONFIG["hollyland_bind_ip"] || name == DEFAULT_CONFIG["atem_local_ip"];
}

TEST(SettingsCheck, DottedIpv4IsFourPlainNumbersUpTo255) {
    for (const char* good : {"0.0.0.0", "127.0.0.1", "198.18.0.41", "255.255.255.255"})
        EXPECT_TRUE(is_dotted_ipv4(good)) << good;
    for (const char* bad :
         {"", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1..2.3", " 1.2.3.4",
          "1.2.3.4 ", "1.2.3.x", "1234.1.1.1", "0x7f.0.0.1", "+1.2.3.4"})
        EXPECT_FALSE(is_dotted_ipv4(bad)) << bad;
}

TEST(SettingsCheck, EachKeyTakesWhatItsServiceCanUse) {
    struct Case {
        const char* key;
        Config value;
        bool usable;
    };
    const Case cases[] = {
        {"atem_ip", "127.0.0.5", true},
        {"atem_ip", "198.19.254.254", true}, // the switcher is another machine
        {"atem_ip", "studio-pc", false}, // answers are matched against the address
        {"atem_ip", "", false},
        {"atem_ip", nullptr, false},
        {"atem_local_ip", "", true},
        {"atem_local_ip", "studio-pc", false},
        {"atem_local_ip", "127.0.0.1", true},
        {"atem_local_ip", "198.19.254.254", false}, // an address, but not this machine's
        {"hollyland_bind_ip", "198.19.254.254", false},
        {"udp_control_bind_ip", "198.19.254.254", false},
        {"hollyland_bind_ip", "", true},
        {"hollyland_bind_ip", "studio-pc", true},
        {"hollyland_bind_ip", "other-pc", false},
        {"udp_control_bind_ip", "0.0.0.0", true},
        {"udp_control_bind_ip", "studio-pc", true},
        {"udp_control_bind_ip", 17, false},
        {"atem_port", 1, true},
        {"atem_port", 65535, true},
        {"atem_port", "9910", true}, // normalisation reads it as 9910
        {"atem_port", 9910.0, true},
        {"atem_port", 0, false},
        {"atem_port", 65536, false},
        {"videohub_port", "x", false}, // normalisation would put the default in silently
        {"videohub_port", 9990.5, false},
        {"videohub_port", false, false},
        {"udp_control_port", Config::array(), false},
        {"vmix_ip", "198.19.254.254", true}, // vMix may run on another machine
        {"vmix_ip", "vmix-pc", false},
        {"vmix_port", 8099, true},
        {"vmix_port", 0, false},
        {"tally_source", "atem", true},
        {"tally_source", "vmix", true},
        {"tally_source", "obs", true},
        {"tally_source", "OBS", false},
        {"tally_source", "vMix", false},
        {"tally_source", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        Config record = DEFAULT_CONFIG;
        record[c.key] = c.value;
        auto problem = check_settings(record, studio_pc);
        EXPECT_EQ(problem.has_value(), !c.usable);
        if (problem) {
            EXPECT_EQ(problem->field, c.key);
            EXPECT_EQ(problem->message, std::string(c.key) + ": " + problem->reason);
        }
    }
}

TEST(SettingsCheck, MessagesSayWhatToEnterAndStayShort) {
    Config record = DEFAULT_CONFIG;
    record["atem_ip"] = "switcher.local";
    EXPECT_EQ(check_settings(record, studio_pc)->message,
              "atem_ip: \"switcher.local\" is not an IPv4 address – enter the switcher's IPv4 "
              "address, four numbers from 0 to 255 (such as 192.168.0.41)");
    record = DEFAULT_CONFIG;
    record["udp_control_port"] = std::string(10000, '9');
    auto problem = check_settings(record, studio_pc);
    ASSERT_TRUE(problem);
    EXPECT_LT(problem->message.size(), 200u);
    // The first unusable key in the form's order is the one named.
    record["atem_port"] = 0;
    EXPECT_EQ(check_settings(record, studio_pc)->field, "atem_port");
    EXPECT_FALSE(check_settings(DEFAULT_CONFIG, studio_pc));
}

// A local address already in force is not tried again: settings made for a
// network this machine is not on now stay while others are saved. A new one is.
TEST(SettingsCheck, OnlyNewLocalAddressesAreTriedOnThisMachine) {
    Config held = DEFAULT_CONFIG;
    held["hollyland_bind_ip"] = "198.19.254.254";
    held["udp_control_bind_ip"] = "other-pc";
    Config record = held;
    record["input_last"] = 8;
    EXPECT_FALSE(check_settings(record, studio_pc, held));
    record["hollyland_bind_ip"] = "198.19.254.253";
    EXPECT_EQ(check_settings(record, studio_pc, held)->field, "hollyland_bind_ip");
    // The form of a held value is still checked.
    held["atem_local_ip"] = "localhost";
    EXPECT_EQ(check_settings(held, studio_pc, held)->field, "atem_local_ip");
}

TEST(SettingsCheck, OnlyAddressesOfThisMachineBind) {
    EXPECT_TRUE(resolves_to_this_machine("127.0.0.1"));
    EXPECT_TRUE(resolves_to_this_machine("0.0.0.0"));
    EXPECT_TRUE(resolves_to_this_machine("localhost"));
    EXPECT_FALSE(resolves_to_this_machine("no-such-host.invalid"));
    // From the range set aside for test networks, on no interface here.
    if (!lumivex::testing::udp_binds_to_any_address()) {
        EXPECT_FALSE(resolves_to_this_machine("198.19.254.254"));
    }
}

} // namespace
