// A UDP command datagram: decoding, trimming and the command grammar.
#include <cstdint>
#include <string_view>

#include "text/strings.h"
#include "text/utf8.h"
#include "app/udp_control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is capped at 2048 bytes before decoding, so the parser only ever sees a bounded
    // datagram.
    std::string_view bytes(reinterpret_cast<const char*>(data), size > 2048 ? 2048 : size);
    std::string text(lumivex::text::trim(lumivex::text::decode_utf8_lossy(bytes)));
    lumivex::Command command = lumivex::UDPControl::parse(text);
    // The run traps when parsing gives an M/E command whose value lies outside 0 to 3, or a red or
    // green command with a negative value.
    if (command.kind == lumivex::CommandKind::me && (command.value < 0 || command.value > 3))
        __builtin_trap();
    if ((command.kind == lumivex::CommandKind::red || command.kind == lumivex::CommandKind::green) &&
        command.value < 0)
        __builtin_trap();
    return 0;
}
