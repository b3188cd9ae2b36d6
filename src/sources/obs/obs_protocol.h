// What Lumivex needs of obs-websocket 5 without the connection: the
// authentication answer, the scenes as OBS describes them (items that are
// inputs, nested scenes or groups, each enabled or hidden), which sources a
// scene shows, and which cameras of the desk's table those are.
//
// Plain values used by one thread (the OBS reader's); no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally/input_set.h"

namespace lumivex {

// The Identify message's "authentication":
// base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string obs_auth_response(std::string_view password, std::string_view salt,
                              std::string_view challenge);

// Event categories Lumivex subscribes to: General, Scenes, Inputs,
// Transitions, SceneItems and Ui (studio mode).
inline constexpr int OBS_EVENT_SUBSCRIPTIONS =
    (1 << 0) | (1 << 2) | (1 << 3) | (1 << 4) | (1 << 7) | (1 << 10);

struct ObsSceneItem {
    std::int64_t id = 0;
    std::string source;
    bool enabled = true;
    bool scene = false; // a nested scene or a group: its own items show through it
    bool group = false;
    bool operator==(const ObsSceneItem&) const = default;
};

// The items of GetSceneItemList or GetGroupSceneItemList's "sceneItems";
// entries that are not items of OBS's shape are left out.
std::vector<ObsSceneItem> read_scene_items(const nlohmann::ordered_json& items);

// The scenes (and groups, which OBS lists by their source names as well) read
// so far, and what each shows.
class ObsScenes {
public:
    // Nested scenes are followed this deep; OBS refuses cycles, but a
    // misbehaving peer must not make the walk endless.
    static constexpr int MAX_DEPTH = 16;

    void set_items(const std::string& scene, std::vector<ObsSceneItem> items);
    // False when the scene or the item is not known.
    bool set_enabled(const std::string& scene, std::int64_t id, bool enabled);
    bool known(const std::string& scene) const { return _scenes.contains(scene); }
    const std::vector<ObsSceneItem>* items(const std::string& scene) const;
    void clear() { _scenes.clear(); }

    struct Visible {
        std::set<std::string> sources; // every source shown, inputs and scenes alike
        // Scenes or groups shown whose items are not read yet: the answer may
        // be short of what they show.
        std::set<std::string> missing;
    };
    Visible visible(const std::string& scene) const;

private:
    void _walk(const std::string& scene, int depth, std::set<std::string>& path,
               Visible& out) const;
    std::map<std::string, std::vector<ObsSceneItem>> _scenes;
};

// The cameras of the table (camera N is table[N-1]) among the shown sources:
// all of them, and the first in the table's order (0 when none).
struct ObsCameras {
    std::int64_t first = 0;
    InputSet all;
    bool operator==(const ObsCameras&) const = default;
};
ObsCameras cameras_shown(const std::set<std::string>& sources,
                         const std::vector<std::string>& table);

} // namespace lumivex
