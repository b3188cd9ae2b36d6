// Whole-file reading and atomic replacement.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumivex::files {

// The whole file, or empty when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to an exclusively created temporary file named prefix*suffix
// in the target's directory (owner read/write only), then renames it over the
// target in one step. The temporary file never survives, success or failure.
// Throws std::system_error with the OS's text on failure.
void write_atomically(const std::filesystem::path& target, std::string_view bytes,
                      std::string_view temp_prefix, std::string_view temp_suffix);

// Writes (replacing) a whole file. Throws std::system_error on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);

} // namespace lumivex::files
