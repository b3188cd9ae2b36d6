/*
 * Places the app's directory under the platform's per-user data root.
 */
#include "config/paths.h"

#include "platform/os.h"

namespace lumivex {

std::filesystem::path app_data_dir() { return os::user_data_root() / APP_DIR_NAME; }

} // namespace lumivex
