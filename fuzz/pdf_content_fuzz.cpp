// The report from a statistics snapshot with odd keys and values: the input is
// read as JSON (or, failing that, used as one camera key), and the file must
// always come out with a consistent cross-reference table.
#include <cstdint>
#include <string>
#include <string_view>

#include "report/pdf_export.h"
#include "version.h"

using json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    json stats = json::parse(text, nullptr, false);
    if (stats.is_discarded() || !stats.is_object()) {
        stats = json::object();
        stats[std::string(text)] = {{"count", 1}, {"total_live", 2.5}};
    }
    std::string content =
        lumivex::pdf::build_content(stats, "01.02.2025 10:11:12", lumivex::VERSION);
    std::string bytes = lumivex::pdf::build_pdf_bytes(content);
    auto xref = bytes.rfind("startxref\n");
    if (bytes.rfind("%PDF-1.4\n", 0) != 0 || xref == std::string::npos)
        __builtin_trap();
    std::size_t position = std::stoul(bytes.substr(xref + 10));
    if (bytes.compare(position, 5, "xref\n") != 0)
        __builtin_trap();
    return 0;
}
