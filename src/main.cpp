// The process's entry: creates the long-lived objects in their fixed order and
// gives the main thread to the web server. Only a StartupError (every web port
// taken: the operator's to mend) is caught, and reported without a trace; any
// other failure must reach the terminate handler while the stack still shows
// where it was thrown.
#include <memory>
#include <string>

#include "bridge.h"
#include "debug_hook.h"
#include "logger.h"
#include "platform/os.h"
#include "resources.h"
#include "state.h"
#include "webserver.h"

namespace {

std::filesystem::path resources_dir() {
#if defined(LUMIVEX_PACKAGED)
    return lumivex::find_packaged_resources(lumivex::os::executable_path().parent_path());
#else
    return lumivex::development_resources_dir();
#endif
}

} // namespace

int main() {
    using namespace lumivex;
    install_crash_handler();
    std::filesystem::path resources = resources_dir();
    auto log = std::make_shared<EventLog>();
    auto state = std::make_shared<AppState>();
    auto bridge = std::make_shared<Bridge>(state, log);
    auto web = std::make_shared<WebServer>(state, log, bridge, resources);
    log->log(std::string("KELVARO´s Lumivex v") + VERSION + " starting", "success");
    try {
        web->run();
    } catch (const StartupError& e) {
        report_startup_failure(e);
        return 1;
    }
    return 0;
}
