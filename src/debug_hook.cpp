// Placeholder until the module is written; replaced wholesale by its owner.
#include "debug_hook.h"
namespace lumivex {
void install_crash_handler() {}
std::string format_failure_report(std::exception_ptr, const std::string& trace) { return trace; }
}
