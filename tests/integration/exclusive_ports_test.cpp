// Two programs on one machine never share a port: the second one's Videohub
// server and UDP command port fail with the system's "in use" error, and the
// first one keeps its units and its show-control datagrams.
#include <gtest/gtest.h>

#include "fault_support.h"
#include "web_test_support.h"

namespace lumivex::testing {
namespace {

json local_bridge(int hub_port, int udp_port) {
    return json{{"atem_enabled", false},
                {"atem_ip", "127.0.0.1"},
                {"atem_local_ip", "127.0.0.1"},
                {"hollyland_bind_ip", "127.0.0.1"},
                {"videohub_port", hub_port},
                {"udp_control_enabled", true},
                {"udp_control_bind_ip", "127.0.0.1"},
                {"udp_control_port", udp_port}};
}

std::uint64_t udp_packets(int web) {
    return get_json(web, "/api/status")["udp_packets"].get<std::uint64_t>();
}

TEST(ExclusivePorts, ASecondProgramGetsNeitherTheVideohubNorTheUdpCommandPort) {
    const int hub = free_port(SOCK_STREAM);
    const int udp = free_port(SOCK_DGRAM);
    LumivexProcess first;
    LumivexProcess second;
    const int first_web = first.wait_for_port();
    const int second_web = second.wait_for_port();

    ASSERT_EQ(post(first_web, "/api/start", local_bridge(hub, udp).dump()).body, R"({"ok":true})");
    ASSERT_TRUE(wait_for(
        [&] {
            return has_message(log_messages(first_web),
                               "UDP control listening on 127.0.0.1:" + std::to_string(udp));
        },
        20s));

    // The Videohub port is taken: that start is undone, with the system's text.
    EXPECT_EQ(post(second_web, "/api/start", local_bridge(hub, free_port(SOCK_DGRAM)).dump()).body,
              R"({"ok":false})");
    EXPECT_TRUE(has_message(log_messages(second_web),
                            "ERROR VideoHub server: " + target().address_in_use_text() +
                                " - laeuft evtl. noch eine andere Instanz der App?"));

    // The UDP command port is taken: its error line, and the bridge goes on.
    EXPECT_EQ(post(second_web, "/api/start", local_bridge(free_port(SOCK_STREAM), udp).dump()).body,
              R"({"ok":true})");
    const std::string refused = "ERROR UDP control: " + target().address_in_use_text();
    ASSERT_TRUE(wait_for([&] { return has_message(log_messages(second_web), refused); }, 20s))
        << ::testing::PrintToString(log_messages(second_web));
    EXPECT_EQ(get_json(second_web, "/api/status")["running"], true);

    // Show control still reaches the first program, and only it.
    send_udp(udp, "red=3");
    EXPECT_TRUE(wait_for([&] { return udp_packets(first_web) == 1; }, 10s));
    EXPECT_EQ(get_json(first_web, "/api/status")["program"], 3);
    EXPECT_EQ(udp_packets(second_web), 0u);
}

} // namespace
} // namespace lumivex::testing
