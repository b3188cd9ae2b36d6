// The user tools on their default ports (the switcher's 9910, the Videohub
// port 9990), as the README's walk-through uses them. Like the web port tests,
// each runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "integration/process.h"
#include "integration/tool_process.h"

namespace lumivex::testing {
namespace {

TEST(ToolPorts, TheDefaultsMeetTheBridgeAndABusyDefaultIsExplained) {
    Tool sim("lumivex-atem-sim", {});
    ASSERT_TRUE(sim.wait_for("listening on 127.0.0.1:9910")) << sim.output();
    Tool second("lumivex-atem-sim", {});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.output().find("(is another simulator running? try --port)"), std::string::npos)
        << second.output();

    Tool monitor("lumivex-unit-monitor", {"--ping", "0.5"});
    LumivexProcess program;
    const int web_port = program.wait_for_port();
    Config cfg = DEFAULT_CONFIG;
    cfg["atem_ip"] = "127.0.0.1";
    cfg["atem_local_ip"] = "127.0.0.1";
    cfg["hollyland_bind_ip"] = "127.0.0.1";
    ASSERT_EQ(cfg["atem_port"], 9910);
    ASSERT_EQ(cfg["videohub_port"], 9990);
    auto started = http_request(web_port, "POST", "/api/start", cfg.dump(),
                                {{"Content-Type", "application/json"}});
    ASSERT_EQ(started.body, R"({"ok":true})");

    EXPECT_TRUE(sim.wait_for("session 0x")) << sim.output();
    EXPECT_TRUE(monitor.wait_for("ping answered")) << monitor.output();
    sim.type("pgm 3");
    EXPECT_TRUE(monitor.wait_for("dump: red CAM 3")) << monitor.output();
}

} // namespace
} // namespace lumivex::testing
