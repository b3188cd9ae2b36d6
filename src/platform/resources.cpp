/*
 * Looks around the executable's directory for the resources, checking four fixed candidates in
 * order and keeping the first that holds web/index.html. For /opt/app/bin they are
 * /opt/app/Resources, /opt/app/share/lumivex, /opt/app/bin and /opt/app/bin/_internal.
 */
#include "platform/resources.h"

#include <stdexcept>
#include <string>
#include <system_error>

namespace lumivex {

namespace fs = std::filesystem;

std::vector<fs::path> packaged_resource_candidates(const fs::path& exe_dir) {
    fs::path parent = exe_dir.parent_path();
    return {parent / "Resources", parent / "share" / "lumivex", exe_dir, exe_dir / "_internal"};
}

fs::path find_packaged_resources(const fs::path& exe_dir) {
    auto candidates = packaged_resource_candidates(exe_dir);
    std::string listed;
    for (const auto& candidate : candidates) {
        std::error_code ec;
        // With an error_code, an unreadable candidate counts as missing instead of throwing.
        if (fs::exists(candidate / "web" / "index.html", ec))
            return candidate;
        if (!listed.empty())
            listed += ", ";
        listed += candidate.string();
    }
    // The message lists every candidate tried, separated by commas.
    throw std::runtime_error("Web resources not found: " + listed);
}

fs::path development_resources_dir() {
    // Returns the LUMIVEX_SOURCE_ROOT macro without checking that it exists.
    return fs::path(LUMIVEX_SOURCE_ROOT);
}

} // namespace lumivex
