// Whole-file reading and atomic replacement.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumivex::files {

// The whole file, or empty when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Replaces the target with `bytes` in one step (owner read/write only). The
// new file is written unnamed where the file system allows it (Linux's
// O_TMPFILE), else as an exclusively created temporary file named
// prefix{8 characters}suffix; either is renamed over the target. On POSIX the
// writers of one directory take turns, and each first removes the temporary
// names that a killed writer left. The temporary file never survives a
// failure. Throws std::system_error with the OS's text on failure.
void write_atomically(const std::filesystem::path& target, std::string_view bytes,
                      std::string_view temp_prefix, std::string_view temp_suffix);

// Writes (replacing) a whole file. Throws std::system_error on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);

} // namespace lumivex::files
