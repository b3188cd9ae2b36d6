// The statistics report: a one-page PDF composed byte by byte. Stateless.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumivex::pdf {

inline constexpr int PAGE_WIDTH = 595;
inline constexpr int PAGE_HEIGHT = 842;
inline constexpr int BAR_X = 260;
inline constexpr int BAR_MAX_WIDTH = 260;

using TimePoint = std::chrono::system_clock::time_point;

// `stats` is a statistics snapshot as JSON: camera key -> record with
// "total_live" (or "total") and "count"; anything else is tolerated.
std::string _build_content(const nlohmann::ordered_json& stats, std::string_view generated_at,
                           std::string_view version);
std::string _build_pdf_bytes(std::string_view content_stream);
std::string _text(int x, int y, int size, std::string_view text, std::string_view font = "F1");
std::string _bar(int x, int y, double width, int height, std::string_view r, std::string_view g,
                 std::string_view b);
std::string _escape(std::string_view text);
std::string _fmt_duration(double seconds);
// One decimal, correctly rounded, ties to even ("0.25" -> "0.2").
std::string format_one_decimal(double value);

std::string generate_stats_pdf_bytes(const nlohmann::ordered_json& stats,
                                     std::string_view version = "unknown",
                                     TimePoint now = std::chrono::system_clock::now());

// Writes KELVARO_Statistik_{local time}.pdf into target_dir (default: the
// user's Downloads) and returns its full path. Throws std::system_error /
// filesystem_error with the OS's text on failure.
std::filesystem::path save_stats_pdf(const nlohmann::ordered_json& stats,
                                     std::string_view version = "unknown",
                                     const std::optional<std::filesystem::path>& target_dir = {},
                                     TimePoint now = std::chrono::system_clock::now());

} // namespace lumivex::pdf
