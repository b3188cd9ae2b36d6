// Where the per-user data lives.
#pragma once

#include <filesystem>

namespace lumivex {

inline constexpr const char* APP_DIR_NAME = "KELVAROsLumivex";

// The per-user data directory for the running system; not created here.
std::filesystem::path app_data_dir();

} // namespace lumivex
