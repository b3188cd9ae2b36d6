// Placeholder until the module is written; replaced wholesale by its owner.
#include "webserver.h"
#include <cstdlib>
#include <httplib.h>
namespace lumivex {
WebServer::WebServer(std::shared_ptr<AppState> s, std::shared_ptr<EventLog> l, std::shared_ptr<Bridge> b, std::filesystem::path r) : state(std::move(s)), log(std::move(l)), bridge(std::move(b)), resources_dir(std::move(r)), web_dir(resources_dir / "web") {}
WebServer::~WebServer() = default;
void WebServer::run() {}
void WebServer::shutdown() { std::_Exit(0); }
std::vector<std::string> WebServer::local_ips() const { return {}; }
}
