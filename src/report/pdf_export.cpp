/*
 * Turns a JSON statistics snapshot into a one-page PDF report and saves it. build_content reads
 * each camera's airtime and cut count into Rows and lays out two sorted sections of text lines and
 * coloured bars as a UTF-8 content stream. build_pdf_bytes converts that stream to ISO 8859-1 and
 * wraps it in five numbered objects, an xref table and a trailer. generate_stats_pdf_bytes chains
 * the two with a local timestamp, and save_stats_pdf writes the result under a timestamped name in
 * one atomic step.
 */
#include "report/pdf_export.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/os.h"
#include "text/utf8.h"

namespace lumivex::pdf {

namespace {

// One camera's figures: its key from the snapshot, seconds on air and number of cuts.
struct Row {
    std::string cam;
    double airtime = 0.0;
    std::int64_t cuts = 0;
};

// Prefers "total_live" and falls back to "total" only when "total_live" is absent; a present but
// non-numeric "total_live" yields 0.0 without trying "total".
double airtime_of(const nlohmann::ordered_json& record) {
    if (!record.is_object())
        return 0.0;
    auto it = record.find("total_live");
    if (it == record.end())
        it = record.find("total");
    if (it == record.end() || !it->is_number())
        return 0.0;
    return it->get<double>();
}

// Non-object records, a missing "count" or a non-numeric count all give 0.
std::int64_t cuts_of(const nlohmann::ordered_json& record) {
    if (!record.is_object())
        return 0;
    auto it = record.find("count");
    if (it == record.end())
        return 0;
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    if (it->is_number_float()) {
        // Cut toward zero, staying inside the integer range.
        double v = std::trunc(it->get<double>());
        // 9.2e18 stays below the int64 maximum (about 9.22e18), so the cast cannot overflow; NaN
        // fails both comparisons and also yields 0.
        if (!(v > -9.2e18 && v < 9.2e18))
            return 0;
        return static_cast<std::int64_t>(v);
    }
    return 0;
}

// strftime returns 0 when the text does not fit the 64-byte buffer, which makes the result empty.
std::string local_time(TimePoint when, const char* format) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm = os::local_time(t);
    char buffer[64];
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

// Pads only to two digits, so 125 hours stays "125".
std::string two_digits(std::int64_t v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

// Content text (UTF-8) to ISO 8859-1; everything outside it becomes '?'.
std::string to_latin1(std::string_view utf8) {
    // The lead-byte length below relies on this decoded text being valid UTF-8, so the following
    // continuation bytes always exist.
    std::string valid = text::decode_utf8_lossy(utf8);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        auto b = static_cast<unsigned char>(valid[i]);
        // Lead bytes below 0xE0 start two-byte sequences; 0xE0 to 0xEF start three-byte ones and
        // the rest four-byte ones.
        std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (length == 1) {
            out.push_back(static_cast<char>(b));
        } else if (length == 2) {
            // "é" is C3 A9: (0x03 << 6) | 0x29 = 0xE9, its Latin-1 byte; "·" C2 B7 gives 0xB7
            // likewise.
            unsigned cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(valid[i + 1]) & 0x3Fu);
            out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
        } else {
            out.push_back('?');
        }
        i += length;
    }
    return out;
}

// Offset 1234 gives "0000001234 00000 n \n", the fixed 20-byte xref entry.
std::string xref_entry(std::size_t offset) {
    std::string digits = std::to_string(offset);
    return std::string(10 - std::min<std::size_t>(10, digits.size()), '0') + digits + " 00000 n \n";
}

} // namespace

// The 400-byte buffer holds any finite double in fixed notation; a failure still yields "0.0".
std::string format_one_decimal(double value) {
    // to_chars rounds the exact binary value correctly, exact ties to even.
    char buffer[400];
    auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    if (error != std::errc())
        return "0.0";
    return std::string(buffer, end);
}

// "a(b)" becomes "a\(b\)", so no parenthesis can end the PDF string early.
std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '(' || c == ')')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string format_duration(double seconds) {
    // Statistics never hold negative or undefined durations; show them as zero.
    if (!(seconds > 0.0))
        seconds = 0.0;
    // 3725.5 rounds to 3726 (the even neighbour), giving 01:02:06.
    double s = std::nearbyint(seconds); // default rounding mode: half to even
    if (s < 9.0e18) {
        auto total = static_cast<std::int64_t>(s);
        return two_digits(total / 3600) + ":" + two_digits(total % 3600 / 60) + ":" +
               two_digits(total % 60);
    }
    // Beyond the integer range: whole hours as a decimal text, the rest exact.
    double hours = std::floor(s / 3600.0);
    double rest = s - hours * 3600.0;
    if (!(rest >= 0.0 && rest < 3600.0))
        rest = 0.0;
    auto r = static_cast<std::int64_t>(rest);
    char buffer[400];
    auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, hours, std::chars_format::fixed, 0);
    std::string h = error == std::errc() ? std::string(buffer, end) : "0";
    return h + ":" + two_digits(r / 60) + ":" + two_digits(r % 60);
}

// text_line(40, 800, 18, "X") gives "BT /F1 18 Tf 40 800 Td (X) Tj ET".
std::string text_line(int x, int y, int size, std::string_view text, std::string_view font) {
    std::string line = "BT /";
    line += font;
    line += " " + std::to_string(size) + " Tf " + std::to_string(x) + " " + std::to_string(y) +
            " Td (" + escape_text(text) + ") Tj ET";
    return line;
}

std::string bar_line(int x, int y, double width, int height, std::string_view r, std::string_view g,
                     std::string_view b) {
    // A zero share still draws a one-point bar.
    width = std::max(1.0, width);
    // q ... Q: a fill colour set in the page's own state would stay in force
    // and colour every text line after the bar.
    std::string line = "q ";
    line += r;
    line += " ";
    line += g;
    line += " ";
    line += b;
    line += " rg " + std::to_string(x) + " " + std::to_string(y) + " " + format_one_decimal(width) +
            " " + std::to_string(height) + " re f Q";
    return line;
}

namespace {

// One section of rows under its heading, each a text line and a bar of its
// share, from `y` down to `floor`; returns the next free line's height.
template <class Text, class Share>
int add_section(std::vector<std::string>& lines, int y, int floor, const char* heading,
                const std::vector<Row>& rows, Text text, Share share,
                std::array<const char*, 3> colour) {
    lines.push_back(text_line(40, y, 12, heading));
    y -= 20;
    if (rows.empty()) {
        lines.push_back(text_line(50, y, 10, "Noch keine Daten."));
        y -= 20;
    }
    for (const Row& row : rows) {
        // Bar width is BAR_MAX_WIDTH times the share, so a 50 % share draws 130.0 points.
        const double pct = share(row) * 100;
        lines.push_back(text_line(50, y, 10,
                                  "Kamera " + row.cam + ": " + text(row) + " (" +
                                      format_one_decimal(pct) + " %)"));
        lines.push_back(
            bar_line(BAR_X, y - 2, BAR_MAX_WIDTH * pct / 100, 9, colour[0], colour[1], colour[2]));
        y -= 18;
        // The check comes after the row is drawn, so the last row may sit just below `floor`;
        // remaining rows are dropped.
        if (y < floor)
            break;
    }
    return y;
}

// Largest first; rows that tie keep their order.
template <class Key> std::vector<Row> sorted_by(std::vector<Row> rows, Key key) {
    // sorted_by takes the rows by value, so each section sorts its own copy and `rows` keeps the
    // snapshot's order.
    std::stable_sort(rows.begin(), rows.end(),
                     [&key](const Row& a, const Row& b) { return key(a) > key(b); });
    return rows;
}

} // namespace

std::string build_content(const nlohmann::ordered_json& stats, std::string_view generated_at,
                          std::string_view version) {
    std::vector<Row> rows;
    if (stats.is_object()) {
        for (auto it = stats.begin(); it != stats.end(); ++it)
            rows.push_back({it.key(), airtime_of(it.value()), cuts_of(it.value())});
    }
    double total_airtime = 0.0;
    double total_cuts = 0.0; // summed as a double so that no count can overflow it
    for (const Row& row : rows) {
        total_airtime += row.airtime;
        total_cuts += static_cast<double>(row.cuts);
    }
    // A zero total becomes 1 so that every share comes out as 0 instead of a division by zero.
    if (total_airtime == 0.0)
        total_airtime = 1.0;
    if (total_cuts == 0.0)
        total_cuts = 1.0;

    std::vector<std::string> lines;
    lines.push_back(text_line(40, 800, 18, "KELVARO's Lumivex"));
    lines.push_back(text_line(40, 780, 13, "Produktionsstatistik"));
    std::string created = "Erstellt: ";
    created += generated_at;
    created += "   \u00b7   Version ";
    created += version;
    lines.push_back(text_line(40, 764, 9, created));

    // The airtime section runs from 730 down to about 420; the cuts section starts 20 below
    // wherever it ended and may run down to 60.
    int y = add_section(
        lines, 730, 420, "AIRTIME (Rotlicht-Zeit pro Kamera)",
        sorted_by(rows, [](const Row& r) { return r.airtime; }),
        [](const Row& row) { return format_duration(row.airtime); },
        [&](const Row& row) { return row.airtime / total_airtime; }, {"0.18", "0.49", "0.86"});
    add_section(
        lines, y - 20, 60, "SCHNITTE (Anzahl Umschaltungen pro Kamera)",
        sorted_by(rows, [](const Row& r) { return r.cuts; }),
        [](const Row& row) { return std::to_string(row.cuts); },
        [&](const Row& row) { return static_cast<double>(row.cuts) / total_cuts; },
        {"0.19", "0.62", "0.35"});

    std::string content;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            content.push_back('\n');
        content += lines[i];
    }
    return content;
}

std::string build_pdf_bytes(std::string_view content_stream) {
    // Converted first, because /Length must count the stream's bytes as written.
    const std::string content = to_latin1(content_stream);
    const std::string page = "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> "
                             ">> /MediaBox [0 0 " +
                             std::to_string(PAGE_WIDTH) + " " + std::to_string(PAGE_HEIGHT) +
                             "] /Contents 4 0 R >>";

    std::string out = "%PDF-1.4\n";
    // Each entry records an object's starting byte offset for the xref table; entry 0 is the free
    // head and stays unused.
    std::size_t offsets[6] = {};
    auto object = [&](int n, const std::string& body) {
        offsets[n] = out.size();
        out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    };
    object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object(3, page);
    object(4, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                  "\nendstream");
    object(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");

    // startxref must point at the "xref" keyword's byte offset, taken before the table is
    // appended.
    const std::size_t xref = out.size();
    out += "xref\n0 6\n0000000000 65535 f \n";
    for (int n = 1; n <= 5; ++n)
        out += xref_entry(offsets[n]);
    out += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF";
    return out;
}

std::string generate_stats_pdf_bytes(const nlohmann::ordered_json& stats, std::string_view version,
                                     TimePoint now) {
    return build_pdf_bytes(build_content(stats, local_time(now, "%d.%m.%Y %H:%M:%S"), version));
}

std::filesystem::path save_stats_pdf(const nlohmann::ordered_json& stats, std::string_view version,
                                     const std::optional<std::filesystem::path>& target_dir,
                                     TimePoint now) {
    // An empty path counts as no target and falls back to the Downloads folder.
    std::filesystem::path dir =
        target_dir && !target_dir->empty() ? *target_dir : os::downloads_dir();
    std::error_code ec;
    // An existing directory is no error; any other failure throws with the directory's path as its
    // text.
    std::filesystem::create_directories(dir, ec);
    if (ec)
        throw std::system_error(ec, dir.string());
    std::filesystem::path path =
        dir / ("KELVARO_Statistik_" + local_time(now, "%Y-%m-%d_%H-%M-%S") + ".pdf");
    // In one step, as the configuration: a reader (or a crash) never meets half a report.
    files::write_atomically(path, generate_stats_pdf_bytes(stats, version, now),
                            ".KELVARO_Statistik_", ".tmp");
    return path;
}

} // namespace lumivex::pdf
