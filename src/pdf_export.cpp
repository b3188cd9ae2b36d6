// Placeholder until the module is written; replaced wholesale by its owner.
#include "pdf_export.h"
namespace lumivex::pdf {
// Each function in this file ignores its input and returns an empty value. The one exception is
// _escape, which returns its text unchanged.
std::string _build_content(const nlohmann::ordered_json&, std::string_view, std::string_view) { return {}; }
std::string _build_pdf_bytes(std::string_view) { return {}; }
std::string _text(int, int, int, std::string_view, std::string_view) { return {}; }
std::string _bar(int, int, double, int, std::string_view, std::string_view, std::string_view) { return {}; }
std::string _escape(std::string_view t) { return std::string(t); }
std::string _fmt_duration(double) { return {}; }
std::string format_one_decimal(double) { return {}; }
std::string generate_stats_pdf_bytes(const nlohmann::ordered_json&, std::string_view, TimePoint) { return {}; }
// save_stats_pdf writes nothing and returns an empty path, so a caller that uses the path gets no
// file.
std::filesystem::path save_stats_pdf(const nlohmann::ordered_json&, std::string_view, const std::optional<std::filesystem::path>&, TimePoint) { return {}; }
}
