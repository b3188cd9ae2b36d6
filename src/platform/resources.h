// Finding the resources directory, the one that holds web/index.html.
#pragma once

#include <filesystem>
#include <vector>

namespace lumivex {

// The places an installed program looks, in order, for an executable in
// `exe_dir`: the bundle's Resources beside it, the unpack directory
// (share/lumivex for a prefix install), the executable's own directory and
// its _internal subdirectory.
std::vector<std::filesystem::path>
packaged_resource_candidates(const std::filesystem::path& exe_dir);

// The first candidate holding web/index.html. Throws std::runtime_error
// "Web resources not found: {candidates}" when none does.
std::filesystem::path find_packaged_resources(const std::filesystem::path& exe_dir);

// The source tree's root (web/ beside src/), taken as it is.
std::filesystem::path development_resources_dir();

} // namespace lumivex
