// What a phone page shows of its camera, from a status snapshot: its name,
// whether it is on program or preview, and whether the tally can be trusted
// at all. While it cannot (the bridge stopped, the source not heard in
// automatic mode) the record says so and carries neither colour, so a page
// never keeps a red or green that may be stale.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "app/status.h"

namespace lumivex::phone {

nlohmann::ordered_json view_of(const StatusSnapshot& status, std::int64_t camera);

} // namespace lumivex::phone
