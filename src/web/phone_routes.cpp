// The desk's phone routes: the paired phones, pairing one (its link and QR
// code, shown once) and revoking. Served on the desk's listener only; the
// phone listener answers none of them.
#include <httplib.h>

#include "outputs/phone/phone_pairings.h"
#include "outputs/phone/phone_qr.h"
#include "outputs/phone/phone_server.h"
#include "web/request_body.h"
#include "web/web_server.h"

namespace lumivex {

namespace {

using json = nlohmann::ordered_json;
// Handler's phone routes: _phone_get answers GET /api/phones with the phone settings, the pairing
// limit, the open stream count and the pairing list; _phone_post handles pair, revoke and
// revoke_all. Each returns false, having sent nothing, for a path it does not serve, and true once
// a response is sent. A malformed body throws web::BadRequest, while a refusal the user can act on
// goes out as a 400 with {"ok": false, "error": …}.
constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

// Builds one entry per saved pairing, in settings order, merging in live status when the snapshot
// has that pairing's id.
json phone_list(const Settings& settings, const StatusSnapshot& status) {
    json list = json::array();
    for (const auto& p : settings.phone.pairings) {
        double last_seen = p.last_seen;
        int open = 0;
        // last_seen is the later of the saved and live values, e.g. saved 100 and live 250 gives
        // 250; open stays 0 when the pairing has no live entry, and a last_seen of 0 or less is
        // sent as null.
        if (auto it = status.phones.find(p.id); it != status.phones.end()) {
            last_seen = std::max(last_seen, it->second.last_seen);
            open = it->second.open;
        }
        list.push_back(json{{"id", p.id},
                            {"camera", p.camera},
                            {"created", p.created},
                            {"last_seen", last_seen > 0 ? json(last_seen) : json(nullptr)},
                            {"open", open}});
    }
    return list;
}

} // namespace

bool Handler::_phone_get(std::string_view path) {
    if (path != "/api/phones")
        return false;
    const auto settings = _server.config->settings();
    send_json(json{{"enabled", settings->phone.enabled},
                   {"ip", settings->phone.ip},
                   {"port", settings->phone.port},
                   {"max", PhoneSettings::MAX_PHONES},
                   {"streams", _server.phones->open_streams()},
                   {"phones", phone_list(*settings, _server.status->snapshot())}});
    return true;
}

bool Handler::_phone_post(std::string_view path, const json& body) {
    auto refuse = [this](const std::string& error) {
        send_bytes(_response, 400, JSON_TYPE, dump_json(json{{"ok", false}, {"error", error}}));
    };
    if (path == "/api/phones/pair") {
        if (!body.is_object() || !body.contains("cam"))
            throw web::BadRequest("\"cam\" is missing");
        auto cam = coerce_int(body["cam"]);
        if (!cam)
            throw web::BadRequest("\"cam\" is not an integer");
        const auto settings = _server.config->settings();
        // Checked before pair() so that no pairing is created whose link could not be built.
        if (settings->phone.ip.empty()) {
            refuse("Choose the phone address and save the configuration first");
            return true;
        }
        try {
            auto made = _server.pairings->pair(*cam);
            // The link is shown now and never again: only its hash is kept.
            const std::string url = "http://" + settings->phone.ip + ":" +
                                    std::to_string(settings->phone.port) + "/p/" + made.token + "/";
            _server.log->log("Phone paired for camera " + std::to_string(*cam), "success");
            send_json(json{{"ok", true},
                           {"id", made.pairing.id},
                           {"camera", made.pairing.camera},
                           {"url", url},
                           {"qr_svg", phone::qr_svg(url)}});
        } catch (const PairingRefused& e) {
            refuse(e.what());
        }
        return true;
    }
    if (path == "/api/phones/revoke") {
        // body.end() stands in for a non-object body so that the single check below rejects it
        // along with a missing or non-string id.
        auto id = body.is_object() ? body.find("id") : body.end();
        if (!body.is_object() || id == body.end() || !id->is_string())
            throw web::BadRequest("\"id\" is missing");
        bool revoked = _server.pairings->revoke(id->get<std::string>());
        // An unknown id answers {"ok": false} and logs nothing.
        if (revoked)
            _server.log->log("Phone pairing revoked", "warn");
        send_json(json{{"ok", revoked}});
        return true;
    }
    if (path == "/api/phones/revoke_all") {
        // Logs and answers ok even when no pairing existed, with a count of 0.
        auto count = _server.pairings->revoke_all();
        _server.log->log("Every phone pairing revoked (" + std::to_string(count) + ")", "warn");
        send_json(json{{"ok", true}, {"revoked", count}});
        return true;
    }
    return false;
}

} // namespace lumivex
