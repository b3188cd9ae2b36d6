/*
 * Implements the obs-websocket pieces that need no connection. It computes the Identify
 * authentication string and reads scene item lists, skipping malformed entries. It stores item
 * lists by scene name and walks nested scenes depth-first to collect every source a scene shows.
 * cameras_shown maps those source names to camera numbers through the table. ObsScenes::visible
 * feeds _walk, and its sources set is what cameras_shown takes.
 */
#include "sources/obs/obs_protocol.h"

#include "platform/crypto.h"

namespace lumivex {

std::string obs_auth_response(std::string_view password, std::string_view salt,
                              std::string_view challenge) {
    const auto secret = sha256(std::string(password) + std::string(salt));
    const std::string secret_text = base64_encode(secret);
    const auto answer = sha256(secret_text + std::string(challenge));
    return base64_encode(answer);
}

// Anything that is not an array gives no items. An entry without an integer sceneItemId or a
// string sourceName is skipped, not rejected as a whole.
std::vector<ObsSceneItem> read_scene_items(const nlohmann::ordered_json& items) {
    std::vector<ObsSceneItem> out;
    if (!items.is_array())
        return out;
    for (const auto& entry : items) {
        if (!entry.is_object())
            continue;
        auto id = entry.find("sceneItemId");
        auto name = entry.find("sourceName");
        if (id == entry.end() || !id->is_number_integer() || name == entry.end() ||
            !name->is_string())
            continue;
        ObsSceneItem item;
        item.id = id->get<std::int64_t>();
        item.source = name->get<std::string>();
        auto enabled = entry.find("sceneItemEnabled");
        // Only an explicit false hides an item; a missing or non-boolean flag leaves it shown.
        item.enabled = enabled == entry.end() || !enabled->is_boolean() || enabled->get<bool>();
        auto group = entry.find("isGroup");
        item.group = group != entry.end() && group->is_boolean() && group->get<bool>();
        auto type = entry.find("sourceType");
        // Groups count as scenes so that their items are walked too.
        item.scene = item.group ||
                     (type != entry.end() && type->is_string() && *type == "OBS_SOURCE_TYPE_SCENE");
        out.push_back(std::move(item));
    }
    return out;
}

void ObsScenes::set_items(const std::string& scene, std::vector<ObsSceneItem> items) {
    // Replaces the whole list, so an empty vector marks a scene as read and showing nothing.
    _scenes[scene] = std::move(items);
}

bool ObsScenes::set_enabled(const std::string& scene, std::int64_t id, bool enabled) {
    auto it = _scenes.find(scene);
    if (it == _scenes.end())
        return false;
    // Only the first item with that id is changed.
    for (auto& item : it->second)
        if (item.id == id) {
            item.enabled = enabled;
            return true;
        }
    return false;
}

const std::vector<ObsSceneItem>* ObsScenes::items(const std::string& scene) const {
    auto it = _scenes.find(scene);
    return it == _scenes.end() ? nullptr : &it->second;
}

ObsScenes::Visible ObsScenes::visible(const std::string& scene) const {
    Visible out;
    // Holds the scenes on the current branch from the root down; it is used to detect cycles.
    std::set<std::string> path;
    _walk(scene, 0, path, out);
    return out;
}

void ObsScenes::_walk(const std::string& scene, int depth, std::set<std::string>& path,
                      Visible& out) const {
    auto it = _scenes.find(scene);
    // Checked before the depth and cycle guard, so an unread scene is reported missing at any
    // depth.
    if (it == _scenes.end()) {
        out.missing.insert(scene);
        return;
    }
    if (depth >= MAX_DEPTH || !path.insert(scene).second)
        return; // a cycle or a nest too deep shows nothing further
    for (const auto& item : it->second) {
        if (!item.enabled)
            continue;
        // The source's own name is inserted even for a nested scene, so a scene can map to a
        // camera as well.
        out.sources.insert(item.source);
        if (item.scene)
            _walk(item.source, depth + 1, path, out);
    }
    // Erased after its children, so a scene reached through two separate branches is walked both
    // times; only a scene on its own ancestry counts as a cycle.
    path.erase(scene);
}

ObsCameras cameras_shown(const std::set<std::string>& sources,
                         const std::vector<std::string>& table) {
    ObsCameras out;
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Camera numbers start at 1, and empty table entries are never matched. With table {"",
        // "B", "C"} and sources holding B and C, first is 2 and all is {2, 3}.
        if (table[i].empty() || !sources.contains(table[i]))
            continue;
        const auto camera = static_cast<std::int64_t>(i + 1);
        if (out.first == 0)
            out.first = camera;
        out.all.insert(static_cast<std::uint16_t>(camera));
    }
    return out;
}

} // namespace lumivex
