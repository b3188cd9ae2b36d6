// WebServer: the operator's way in. Serves the pages, the status routes, the
// live event stream and the control routes on 127.0.0.1, one thread per request.
// Holds no lock of its own; it reads shared data only through AppState and
// EventLog.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge.h"
#include "logger.h"
#include "state.h"

namespace httplib {
class Server;
}

namespace lumivex {

inline constexpr const char* VERSION = "8.10.9";

class WebServer {
public:
    static constexpr int FIRST_PORT = 8765;
    static constexpr int PORT_COUNT = 20;

    WebServer(std::shared_ptr<AppState> state, std::shared_ptr<EventLog> log,
              std::shared_ptr<Bridge> bridge, std::filesystem::path resources_dir);
    ~WebServer();

    // Chooses the port, opens the browser and serves until shutdown().
    // Throws when no port can be bound.
    void run();
    // Waits 0.4 s, stops the server and ends the process with exit code 0.
    [[noreturn]] void shutdown();
    std::vector<std::string> local_ips() const;

    std::shared_ptr<AppState> state;
    std::shared_ptr<EventLog> log;
    std::shared_ptr<Bridge> bridge;
    std::filesystem::path resources_dir;
    std::filesystem::path web_dir;

private:
    friend class Handler;
    std::unique_ptr<httplib::Server> server;
    int _port = 0;
    std::atomic<bool> _stopping{false};
};

} // namespace lumivex
