// Placeholder until the module is written; replaced wholesale by its owner.
#include "state.h"
namespace lumivex {
double system_wall_clock() { return 0; }
nlohmann::ordered_json to_json(const StatusSnapshot&) { return {}; }
nlohmann::ordered_json to_json(const StatsSnapshot&) { return {}; }
std::string format_uptime(double) { return {}; }
// The configuration is loaded from the path once, at construction.
AppState::AppState(std::filesystem::path p, WallClock c) : _config_path(std::move(p)), _clock(std::move(c)), config(std::make_shared<Config>(load_config(_config_path))) {}
Config AppState::get_config() const { return *config; }
// Callers share the one Config object held here; get_config() hands out a copy of it instead.
std::shared_ptr<const Config> AppState::config_view() const { return config; }
Config AppState::set_config(const Config& cfg, bool) { return cfg; }
int AppState::set_me(std::int64_t, bool) { return 0; }
void AppState::update(const StatusUpdate&) {}
bool AppState::running() const { return false; }
std::string AppState::atem_session() const { return {}; }
std::vector<std::int64_t> AppState::current_inputs() const { return {}; }
StatusSnapshot AppState::snapshot() const { return {}; }
void AppState::update_red_stats(std::optional<std::int64_t>) {}
void AppState::update_me_red_stats(int, std::int64_t) {}
void AppState::reset_red_stats() {}
StatsSnapshot AppState::stats_snapshot() const { return {}; }
}
