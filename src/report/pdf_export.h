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

// The steps of the report, public so that tests and the fuzzer can check
// each on its own.

// The page's content stream (UTF-8). `stats` is a statistics snapshot as JSON:
// camera key -> record with "total_live" (or "total") and "count"; anything
// else is tolerated.
std::string build_content(const nlohmann::ordered_json& stats, std::string_view generated_at,
                          std::string_view version);
// The whole file around a content stream (written as ISO 8859-1).
std::string build_pdf_bytes(std::string_view content_stream);
// One line of text in the current fill colour, which stays black: bars set
// their colour inside a saved graphics state (see bar_line).
std::string text_line(int x, int y, int size, std::string_view text, std::string_view font = "F1");
// A filled bar in its own graphics state, so its colour ends with it.
std::string bar_line(int x, int y, double width, int height, std::string_view r, std::string_view g,
                     std::string_view b);
// Backslashes and parentheses escaped for a PDF string.
std::string escape_text(std::string_view text);
// HH:MM:SS, rounded half to even; hours grow past 99.
std::string format_duration(double seconds);
// One decimal, correctly rounded, ties to even ("0.25" -> "0.2").
std::string format_one_decimal(double value);

std::string generate_stats_pdf_bytes(const nlohmann::ordered_json& stats,
                                     std::string_view version = "unknown",
                                     TimePoint now = std::chrono::system_clock::now());

// Writes KELVARO_Statistik_{local time}.pdf into target_dir (default: the
// user's Downloads) in one step (a temporary file beside it, synced, then
// renamed over it) and returns its full path. Throws std::system_error /
// filesystem_error with the OS's text on failure.
std::filesystem::path save_stats_pdf(const nlohmann::ordered_json& stats,
                                     std::string_view version = "unknown",
                                     const std::optional<std::filesystem::path>& target_dir = {},
                                     TimePoint now = std::chrono::system_clock::now());

} // namespace lumivex::pdf
