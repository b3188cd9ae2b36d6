/*
 * Tests the PDF statistics export at four levels: the number, duration and escaping helpers; the
 * content-stream lines built from a per-camera JSON snapshot; the exact byte layout of the whole
 * file; and saving it to disk. The helpers in the anonymous namespace build local times, split
 * content into lines, make camera records and temporary directories, and run shell tools.
 * `trace_fill` replays a content stream's colour operators so a test can check the colour each
 * text object and bar is drawn in. Tests that need qpdf or pdftotext skip when the tool is not on
 * the PATH.
 */
#include "report/pdf_export.h"

#include "test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace lumivex::pdf;
using json = nlohmann::ordered_json;
using lumivex::testing::command_exit_status;
using lumivex::testing::ScopedHome;

namespace {

// mktime reads the fields as local time, and tm_isdst = -1 lets it pick daylight saving. This
// keeps the expected "01.02.2025 10:11:12" text independent of the machine's time zone.
TimePoint local_time_point(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// getline splits on '\n', so a last line without a newline is still returned and a trailing
// newline adds no empty element.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Sets both "total" and "total_live" to the same airtime and `count` to the number of cuts; the
// other fields are fixed and appear in no expected output.
json entry(double total_live, std::int64_t count) {
    return json{{"count", count}, {"total", total_live},      {"last", 0.0},
                {"current", 0.0}, {"total_live", total_live}, {"active", false}};
}

// The directory name uses one random_device value to avoid clashes between runs. The destructor
// passes an error_code so a failed removal cannot throw during unwinding.
struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("lumivex_pdf_" + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Relies on a POSIX shell: `command -v` exits 0 only when the tool is found, and all output is
// discarded.
bool tool_available(const char* tool) {
    std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Runs a shell command and returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
    std::string output;
    // Only standard output is read, so callers append `2>&1` when they also want the tool's error
    // text.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {-1, ""};
    std::array<char, 4096> buffer{};
    // fread returns 0 at end of stream, which ends the loop; each chunk is appended with its real
    // length.
    while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe))
        output.append(buffer.data(), n);
    int status = pclose(pipe);
    // The raw pclose status goes through command_exit_status to get the exit code. A failed popen
    // returns -1 with empty output instead.
    return {command_exit_status(status), output};
}

// The fill colour in force at each text object (BT) of a content stream, as a
// viewer tracks it: the colour operators, and q/Q saving and restoring the
// graphics state. Also the colour each filled path (f) was drawn with.
struct FillTrace {
    // Fill colours in stream order, stored as the colour operator's operands joined by single
    // spaces.
    std::vector<std::string> at_text, at_fill;
};
FillTrace trace_fill(const std::string& content) {
    FillTrace trace;
    std::vector<std::string> stack;
    std::string fill = "0"; // a page starts with black (DeviceGray 0)
    std::vector<std::string> operands;
    // A small tokenizer that splits the stream into strings, operands and operators. Operands pile
    // up until the next operator uses them.
    for (std::size_t i = 0; i < content.size();) {
        char c = content[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '(') { // a string, with escapes and nested parentheses
            // Depth starts at 0 and the opening '(' raises it to 1. A backslash skips the next
            // character, so `\(` and `\)` do not change the depth.
            int depth = 0;
            std::size_t start = i;
            for (; i < content.size(); ++i) {
                if (content[i] == '\\')
                    ++i;
                else if (content[i] == '(')
                    ++depth;
                else if (content[i] == ')' && --depth == 0)
                    break;
            }
            // The ++i steps past the closing ')', so the string token keeps both parentheses.
            operands.push_back(content.substr(start, ++i - start));
        } else {
            std::size_t start = i;
            // A token also ends at '(' so that a string directly after an operator is read on its
            // own.
            while (i < content.size() && !std::isspace(static_cast<unsigned char>(content[i])) &&
                   content[i] != '(')
                ++i;
            std::string token = content.substr(start, i - start);
            // Names (/F1), numbers (with a sign, a leading dot or a digit) and strings count as
            // operands; every other token is an operator.
            bool operand = token[0] == '/' || token[0] == '-' || token[0] == '.' ||
                           std::isdigit(static_cast<unsigned char>(token[0]));
            if (operand) {
                operands.push_back(token);
                continue;
            }
            // For example, "0.18 0.49 0.86 rg" yields the fill "0.18 0.49 0.86", the same form as
            // the expected bar colours.
            auto joined = [&] {
                std::string out;
                for (const auto& o : operands)
                    out += (out.empty() ? "" : " ") + o;
                return out;
            };
            // q saves the current fill and Q restores it; a Q with nothing saved is ignored. Only
            // non-stroking colour operators (gray, RGB, CMYK, sc, scn) change the fill.
            if (token == "q")
                stack.push_back(fill);
            else if (token == "Q" && !stack.empty()) {
                fill = stack.back();
                stack.pop_back();
            } else if (token == "rg" || token == "g" || token == "k" || token == "sc" ||
                       token == "scn")
                fill = joined();
            else if (token == "BT")
                trace.at_text.push_back(fill);
            else if (token == "f" || token == "f*" || token == "B" || token == "b")
                trace.at_fill.push_back(fill);
            // Each operator uses up its operands, so the numbers of Td or Tf never leak into a
            // later colour.
            operands.clear();
        }
    }
    return trace;
}

// Black as written in DeviceGray, DeviceRGB or DeviceCMYK.
bool is_black(const std::string& fill) {
    return fill == "0" || fill == "0 0 0" || fill == "0 0 0 1";
}
} // namespace

// Rounding works on the exact stored double, not on its decimal spelling. 0.25 and 0.75 are exact
// ties and go to the even digit. 0.35 and 0.45 are stored just below and just above, so they go
// down and up.
TEST(PdfFormat, OneDecimalRoundsTheExactBinaryValueTiesToEven) {
    struct Case {
        double value;
        const char* expected;
    } cases[] = {
        {0.25, "0.2"}, // exact tie: even digit
        {0.75, "0.8"}, // exact tie: even digit
        {0.35, "0.3"}, // binary value lies just below .35
        {0.45, "0.5"}, // binary value lies just above .45
        {0.05, "0.1"}, {100.0, "100.0"},       {1.0, "1.0"},          {130.0, "130.0"},
        {0.0, "0.0"},  {33.333333333, "33.3"}, {66.66666666, "66.7"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_one_decimal(c.value), c.expected) << c.value;
}

// Seconds round half to even: 0.5 becomes 0, 1.5 and 2.5 both become 2, and 3599.5 becomes 3600,
// shown as 01:00:00. Hours grow past two digits, and negative input clamps to zero.
TEST(PdfFormat, DurationRoundsHalfToEvenAndGrowsHours) {
    struct Case {
        double seconds;
        const char* expected;
    } cases[] = {
        {0.0, "00:00:00"},      {0.5, "00:00:00"},       {1.5, "00:00:02"},    {2.5, "00:00:02"},
        {2.6, "00:00:03"},      {65.4, "00:01:05"},      {3599.5, "01:00:00"}, {3725.0, "01:02:05"},
        {359999.0, "99:59:59"}, {360000.0, "100:00:00"}, {-3.0, "00:00:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_duration(c.seconds), c.expected) << c.seconds;
    // 1e300 s is about 2.78e296 hours, so the hour field is very long but must still begin with
    // "2777".
    EXPECT_EQ(format_duration(1e300).substr(0, 4), "2777"); // no overflow, no crash
}

TEST(PdfFormat, EscapeTextAndBarLines) {
    // The backslash and both parentheses are escaped with a backslash, so the string stays
    // balanced inside the PDF's ( ) literal.
    EXPECT_EQ(escape_text(R"(a\b(c)d)"), R"(a\\b\(c\)d)");
    EXPECT_EQ(escape_text("\\("), "\\\\\\(");
    EXPECT_EQ(text_line(40, 800, 18, "x (y)"), "BT /F1 18 Tf 40 800 Td (x \\(y\\)) Tj ET");
    EXPECT_EQ(bar_line(260, 708, 130.0, 9, "0.18", "0.49", "0.86"),
              "q 0.18 0.49 0.86 rg 260 708 130.0 9 re f Q");
    // A zero-width bar is still drawn 1.0 wide, so every row keeps a visible mark.
    EXPECT_EQ(bar_line(260, 708, 0.0, 9, "0.18", "0.49", "0.86"),
              "q 0.18 0.49 0.86 rg 260 708 1.0 9 re f Q");
    // 1.25 is an exact binary tie, so the width rounds to the even digit: 1.2.
    EXPECT_EQ(bar_line(260, 708, 0.25 + 1.0, 9, "1", "1", "1"), "q 1 1 1 rg 260 708 1.2 9 re f Q");
}

// Pins the full file for an empty snapshot at a fixed time. Every object offset, the stream length
// and the xref position are checked byte for byte.
TEST(PdfContent, EmptySnapshotGivesTheExactFile) {
    TimePoint at = local_time_point(2025, 2, 1, 10, 11, 12);
    std::string bytes = generate_stats_pdf_bytes(json::object(), "8.10.9", at);

    EXPECT_EQ(bytes.size(), 967u);
    // Object 1 starts right after the 9-byte "%PDF-1.4\n" header.
    EXPECT_EQ(bytes.find("1 0 obj"), 9u);
    EXPECT_EQ(bytes.find("2 0 obj"), 58u);
    EXPECT_EQ(bytes.find("3 0 obj"), 115u);
    EXPECT_EQ(bytes.find("4 0 obj"), 241u);
    EXPECT_EQ(bytes.find("5 0 obj"), 715u);
    EXPECT_EQ(bytes.find("xref\n"), 785u);
    EXPECT_NE(bytes.find("<< /Length 423 >>\nstream\n"), std::string::npos);
    // The startxref value must equal the real offset of "xref\n" found above.
    EXPECT_EQ(bytes.substr(bytes.size() - 19), "startxref\n785\n%%EOF");
    // 69 bytes = "xref\n0 6\n" (9) plus three 20-byte entries: the free head entry and objects 1
    // and 2 at offsets 9 and 58.
    EXPECT_EQ(bytes.substr(785, 69),
              "xref\n0 6\n0000000000 65535 f \n0000000009 00000 n \n0000000058 00000 n \n");

    // build_content takes the time as ready text. For an empty snapshot each section is a heading
    // and one "Noch keine Daten." line.
    std::string content = build_content(json::object(), "01.02.2025 10:11:12", "8.10.9");
    std::vector<std::string> expected = {
        "BT /F1 18 Tf 40 800 Td (KELVARO's Lumivex) Tj ET",
        "BT /F1 13 Tf 40 780 Td (Produktionsstatistik) Tj ET",
        "BT /F1 9 Tf 40 764 Td (Erstellt: 01.02.2025 10:11:12   \u00b7   Version 8.10.9) Tj ET",
        "BT /F1 12 Tf 40 730 Td (AIRTIME \\(Rotlicht-Zeit pro Kamera\\)) Tj ET",
        "BT /F1 10 Tf 50 710 Td (Noch keine Daten.) Tj ET",
        "BT /F1 12 Tf 40 670 Td (SCHNITTE \\(Anzahl Umschaltungen pro Kamera\\)) Tj ET",
        "BT /F1 10 Tf 50 650 Td (Noch keine Daten.) Tj ET",
    };
    EXPECT_EQ(lines_of(content), expected);
    EXPECT_NE(content.back(), '\n');
    // The middle dot is one Latin-1 byte inside the file.
    EXPECT_NE(bytes.find("10:11:12   \xB7   Version"), std::string::npos);
}

// Two cameras with equal airtime get 50.0 % each and a 130.0 bar, half of the 260 full width. The
// cuts of 3 and 1 out of 4 give 75 % → 195.0 and 25 % → 65.0. Each bar sits 2 units below its row,
// and rows are 18 apart.
TEST(PdfContent, RowsPercentagesAndBars) {
    json stats{{"1", entry(65.4, 3)}, {"2", entry(65.4, 1)}};
    auto lines = lines_of(build_content(stats, "t", "v"));
    // 3 title lines plus a heading, 2 rows with 2 lines each, a heading, and 2 rows with 2 lines
    // each.
    ASSERT_EQ(lines.size(), 4u + 4 + 1 + 4);
    EXPECT_EQ(lines[4], "BT /F1 10 Tf 50 710 Td (Kamera 1: 00:01:05 \\(50.0 %\\)) Tj ET");
    EXPECT_EQ(lines[5], "q 0.18 0.49 0.86 rg 260 708 130.0 9 re f Q");
    EXPECT_EQ(lines[6], "BT /F1 10 Tf 50 692 Td (Kamera 2: 00:01:05 \\(50.0 %\\)) Tj ET");
    EXPECT_EQ(lines[8],
              "BT /F1 12 Tf 40 654 Td (SCHNITTE \\(Anzahl Umschaltungen pro Kamera\\)) Tj ET");
    EXPECT_EQ(lines[9], "BT /F1 10 Tf 50 634 Td (Kamera 1: 3 \\(75.0 %\\)) Tj ET");
    EXPECT_EQ(lines[10], "q 0.19 0.62 0.35 rg 260 632 195.0 9 re f Q");
    EXPECT_EQ(lines[11], "BT /F1 10 Tf 50 616 Td (Kamera 2: 1 \\(25.0 %\\)) Tj ET");
    EXPECT_EQ(lines[12], "q 0.19 0.62 0.35 rg 260 614 65.0 9 re f Q");
}

TEST(PdfContent, ZeroAirtimeSingleCameraAndMissingFields) {
    // Zero airtime: 0.0 % and the minimum bar; the cuts are unaffected.
    auto zero = lines_of(build_content(json{{"4", entry(0.0, 2)}, {"7", entry(0.0, 2)}}, "t", "v"));
    EXPECT_EQ(zero[4], "BT /F1 10 Tf 50 710 Td (Kamera 4: 00:00:00 \\(0.0 %\\)) Tj ET");
    EXPECT_EQ(zero[5], "q 0.18 0.49 0.86 rg 260 708 1.0 9 re f Q");
    // The cuts split 2 and 2, so the first cut bar is half width however little airtime there was.
    EXPECT_EQ(zero[10], "q 0.19 0.62 0.35 rg 260 632 130.0 9 re f Q");

    auto single = lines_of(build_content(json{{"3", entry(12.0, 5)}}, "t", "v"));
    EXPECT_EQ(single[4], "BT /F1 10 Tf 50 710 Td (Kamera 3: 00:00:12 \\(100.0 %\\)) Tj ET");
    EXPECT_EQ(single[5], "q 0.18 0.49 0.86 rg 260 708 260.0 9 re f Q");
    EXPECT_EQ(single[7], "BT /F1 10 Tf 50 652 Td (Kamera 3: 5 \\(100.0 %\\)) Tj ET");
    EXPECT_EQ(single[8], "q 0.19 0.62 0.35 rg 260 650 260.0 9 re f Q");

    // "total" stands in for a missing "total_live"; a record without values counts zero.
    json sparse{{"a", json{{"total", 30.0}}}, {"b", json::object()}};
    auto lines = lines_of(build_content(sparse, "t", "v"));
    EXPECT_EQ(lines[4], "BT /F1 10 Tf 50 710 Td (Kamera a: 00:00:30 \\(100.0 %\\)) Tj ET");
    EXPECT_EQ(lines[6], "BT /F1 10 Tf 50 692 Td (Kamera b: 00:00:00 \\(0.0 %\\)) Tj ET");
    EXPECT_EQ(lines[9], "BT /F1 10 Tf 50 634 Td (Kamera a: 0 \\(0.0 %\\)) Tj ET");
}

// Sorting is descending and keeps the input order on ties. Airtime gives 1, 2, 3 … 17 and cuts
// give 20, 19 … 4: seventeen rows each, the rest left out.
TEST(PdfContent, TwentyCamerasShowSeventeenRowsInStableOrder) {
    json stats = json::object();
    // Airtime falls with the camera number, cuts rise; cameras 1 and 2 tie on both.
    for (int cam = 1; cam <= 20; ++cam) {
        double airtime = cam <= 2 ? 100.0 : 100.0 - cam;
        std::int64_t cuts = cam <= 2 ? 1 : cam;
        stats[std::to_string(cam)] = entry(airtime, cuts);
    }
    auto lines = lines_of(build_content(stats, "t", "v"));
    std::vector<std::string> airtime_cams, cut_cams;
    bool in_cuts = false;
    for (const auto& line : lines) {
        if (line.find("SCHNITTE") != std::string::npos)
            in_cuts = true;
        auto at = line.find("(Kamera ");
        if (at == std::string::npos)
            continue;
        // The name runs from after "(Kamera " (8 characters) up to the first ':'.
        std::string cam = line.substr(at + 8, line.find(':', at) - at - 8);
        (in_cuts ? cut_cams : airtime_cams).push_back(cam);
    }
    ASSERT_EQ(airtime_cams.size(), 17u);
    ASSERT_EQ(cut_cams.size(), 17u);
    EXPECT_EQ(airtime_cams[0], "1");
    EXPECT_EQ(airtime_cams[1], "2");
    EXPECT_EQ(airtime_cams[16], "17");
    EXPECT_EQ(cut_cams[0], "20");
    EXPECT_EQ(cut_cams[16], "4");
    // Total airtime is 2·100 + Σ(100−n) for n = 3…20 = 200 + 1800 − 207 = 1793. Camera 17 has 83
    // s: 83/1793 ≈ 4.63 % → 4.6, on row y = 710 − 16·18 = 422.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "BT /F1 10 Tf 50 422 Td (Kamera 17: 00:01:23 \\(4.6 %\\)) Tj ET"),
              lines.end());
    EXPECT_EQ(lines.back().substr(0, 25), "q 0.19 0.62 0.35 rg 260 7");
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "BT /F1 12 Tf 40 384 Td (SCHNITTE \\(Anzahl Umschaltungen pro Kamera\\)) Tj ET"),
        lines.end());
}

TEST(PdfContent, EscapesAndReplacesCharactersOutsideLatin1) {
    // The snapshot uses a key with parentheses and a backslash, and a key with é (inside Latin-1)
    // and € (outside it).
    json stats{{"(a\\b)", entry(1.0, 1)}, {"Kam\u00e9ra \u20ac", entry(0.5, 0)}};
    std::string content = build_content(stats, "t", "v(1)\\\u2603");
    EXPECT_NE(content.find("Version v\\(1\\)\\\\\u2603) Tj ET"), std::string::npos);
    EXPECT_NE(content.find("(Kamera \\(a\\\\b\\): 00:00:01"), std::string::npos);

    // build_pdf_bytes turns UTF-8 into Latin-1: é becomes byte 0xE9, while € and ☃ become '?'.
    std::string bytes = build_pdf_bytes(content);
    EXPECT_NE(bytes.find("Version v\\(1\\)\\\\?) Tj ET"), std::string::npos);
    EXPECT_NE(bytes.find("(Kamera Kam\xE9ra ?: 00:00:00"), std::string::npos);
    // Invalid UTF-8 in the content becomes '?' too.
    std::string odd = build_pdf_bytes("a\xFF"
                                      "b");
    EXPECT_NE(odd.find("stream\na?b\nendstream"), std::string::npos);
    // The stream Length counts the converted bytes, so "a\xFFb" gives 3.
    EXPECT_NE(odd.find("<< /Length 3 >>"), std::string::npos);
}

TEST(PdfFile, RealToolsAcceptAndReadTheReport) {
    if (!tool_available("qpdf") || !tool_available("pdftotext"))
        GTEST_SKIP() << "qpdf or pdftotext not installed";
    TempDir dir;
    // Airtime 65.4 of 196.2 s gives 33.3 %, and cuts 4 of 7 give 57.1 %. "(2)" checks that escaped
    // parentheses read back as plain ones.
    json stats{{"1", entry(65.4, 3)}, {"(2)", entry(130.8, 4)}, {"Gr\u00fcn", entry(0.0, 0)}};
    for (const auto& [name, snapshot] :
         {std::pair<std::string, json>{"empty", json::object()}, {"full", stats}}) {
        fs::path file = dir.path / (name + ".pdf");
        std::ofstream(file, std::ios::binary) << generate_stats_pdf_bytes(
            snapshot, "8.10.9", local_time_point(2025, 2, 1, 10, 11, 12));
        // A sound file must make qpdf exit 0 and print no warning.
        auto [check_status, check_output] = run("qpdf --check '" + file.string() + "' 2>&1");
        EXPECT_EQ(check_status, 0) << check_output;
        EXPECT_EQ(check_output.find("WARNING"), std::string::npos) << check_output;

        // The trailing "-" sends the extracted text to standard output, where run collects it.
        auto [text_status, text] = run("pdftotext -enc UTF-8 '" + file.string() + "' - 2>&1");
        EXPECT_EQ(text_status, 0) << text;
        EXPECT_NE(text.find("Produktionsstatistik"), std::string::npos) << text;
        EXPECT_NE(text.find("Erstellt: 01.02.2025 10:11:12"), std::string::npos) << text;
        if (name == "empty") {
            EXPECT_NE(text.find("Noch keine Daten."), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("Kamera 1: 00:01:05 (33.3 %)"), std::string::npos) << text;
            EXPECT_NE(text.find("Kamera (2): 4 (57.1 %)"), std::string::npos) << text;
            // Helvetica's built-in encoding is not Latin-1: only ASCII reads back as written.
            EXPECT_NE(text.find(": 0 (0.0 %)"), std::string::npos) << text;
        }
    }
}

TEST(PdfFile, EveryTextLineIsBlackAndEveryBarKeepsItsColour) {
    if (!tool_available("qpdf"))
        GTEST_SKIP() << "qpdf not installed";
    // Bars before text in both sections, and a full second section, which
    // drew its heading and rows in the colour of the last bar.
    json stats{{"1", entry(65.4, 3)}, {"2", entry(130.8, 4)}, {"3", entry(0.0, 0)}};
    TempDir dir;
    fs::path file = dir.path / "report.pdf";
    std::ofstream(file, std::ios::binary) << generate_stats_pdf_bytes(stats, "8.10.9");
    // The page's content stream as qpdf reads it out of the real file.
    auto [pages_status, pages] = run("qpdf --show-pages '" + file.string() + "' 2>&1");
    ASSERT_EQ(pages_status, 0) << pages;
    // The number after "content:" is the object number of the page's first content stream.
    auto contents_at = pages.find("content:");
    ASSERT_NE(contents_at, std::string::npos) << pages;
    std::istringstream contents(pages.substr(contents_at + 8));
    int object = 0;
    ASSERT_TRUE(contents >> object) << pages;
    // --filtered-stream-data dumps the stream after decoding, which is the text that trace_fill
    // parses.
    auto [status, content] = run("qpdf --show-object=" + std::to_string(object) +
                                 " --filtered-stream-data '" + file.string() + "' 2>&1");
    ASSERT_EQ(status, 0) << content;

    FillTrace trace = trace_fill(content);
    ASSERT_EQ(trace.at_text.size(), 4u + 3 + 1 + 3); // title block, heading, rows, heading, rows
    for (std::size_t i = 0; i < trace.at_text.size(); ++i)
        EXPECT_TRUE(is_black(trace.at_text[i])) << "text object " << i << ": " << trace.at_text[i];
    // Airtime bars are blue and cut bars green, three of each. This shows the q/Q around each bar
    // keeps the bar colour to the bar alone.
    EXPECT_EQ(trace.at_fill,
              (std::vector<std::string>{"0.18 0.49 0.86", "0.18 0.49 0.86", "0.18 0.49 0.86",
                                        "0.19 0.62 0.35", "0.19 0.62 0.35", "0.19 0.62 0.35"}));
}

TEST(PdfFile, SaveCreatesDirectoriesNamesByTimeAndReplaces) {
    TempDir dir;
    TimePoint at = local_time_point(2025, 3, 5, 14, 7, 9);
    fs::path target = dir.path / "a" / "b";
    // Missing parent directories are created, and the file name comes from the local time, down to
    // the second.
    fs::path first = save_stats_pdf(json::object(), "8.10.9", target, at);
    EXPECT_EQ(first, target / "KELVARO_Statistik_2025-03-05_14-07-09.pdf");
    EXPECT_EQ(fs::file_size(first), 967u); // the date texts have fixed widths

    // Same second: the later write replaces the earlier file.
    fs::path second = save_stats_pdf(json{{"1", entry(5.0, 1)}}, "8.10.9", target, at);
    EXPECT_EQ(second, first);
    std::ifstream in(second, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(bytes.find("Kamera 1"), std::string::npos);
}

TEST(PdfFile, SaveReplacesInOneStepAndLeavesNoTemporaryFile) {
    TempDir dir;
    TimePoint at = local_time_point(2025, 3, 5, 14, 7, 9);
    fs::path report = dir.path / "KELVARO_Statistik_2025-03-05_14-07-09.pdf";
    std::ofstream(report) << "old";
    // A reader that holds the old report keeps reading the old file: the new
    // one is renamed over it, not written into it. What a writer killed
    // mid-write left behind is cleared; other files stay. On Windows a reader
    // without delete sharing blocks the replace (the save fails with the OS's
    // text), and without a directory lock a leftover cannot be told from a
    // live writer's file: there only the replacement itself is shown.
    std::optional<std::ifstream> reader;
#if !defined(_WIN32)
    reader.emplace(report, std::ios::binary);
    std::ofstream(dir.path / ".KELVARO_Statistik_abcd1234.tmp") << "half";
#endif
    std::ofstream(dir.path / "notes.txt") << "mine";

    // The saved path is the existing report, so the name clash is resolved by replacing the file,
    // not by picking another name.
    ASSERT_EQ(save_stats_pdf(json{{"1", entry(5.0, 1)}}, "8.10.9", dir.path, at), report);
    if (reader) {
        std::string old((std::istreambuf_iterator<char>(*reader)), {});
        EXPECT_EQ(old, "old");
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Only the report and the unrelated file remain; the ".tmp" leftover from the killed writer is
    // gone.
    EXPECT_EQ(names,
              (std::vector<std::string>{"KELVARO_Statistik_2025-03-05_14-07-09.pdf", "notes.txt"}));
    std::ifstream in(report, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.substr(0, 9), "%PDF-1.4\n");
}

TEST(PdfFile, SaveDefaultsToDownloadsInHome) {
    TempDir dir;
    fs::path path;
    {
        ScopedHome home(dir.path);
        // With HOME redirected, both a missing target and an empty path fall back to ~/Downloads,
        // which is created when needed.
        EXPECT_NO_THROW(path = save_stats_pdf(json::object(), "8.10.9", std::nullopt));
        EXPECT_NO_THROW(save_stats_pdf(json::object(), "8.10.9", fs::path{}));
    }
    EXPECT_EQ(path.parent_path(), dir.path / "Downloads");
    EXPECT_TRUE(fs::exists(path));
}

TEST(PdfFile, SaveFailureCarriesTheOsText) {
    TempDir dir;
    fs::path blocker = dir.path / "file";
    std::ofstream(blocker) << "x";
    try {
        // The parent "directory" is a regular file, so creating the directory fails and the OS
        // reports "Not a directory".
        save_stats_pdf(json::object(), "8.10.9", blocker / "sub");
        FAIL() << "expected a failure";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
    }
    // A directory in the way of the file itself.
    TimePoint at = local_time_point(2025, 3, 5, 14, 7, 9);
    // A directory with the report's exact name cannot be replaced by a file, so the save must
    // throw.
    fs::create_directories(dir.path / "d" / "KELVARO_Statistik_2025-03-05_14-07-09.pdf");
    EXPECT_THROW(save_stats_pdf(json::object(), "8.10.9", dir.path / "d", at), std::system_error);
}
