// A QR code of a text as an SVG image, for the desk to show a phone's camera.
// The only user of the QR library, so that a build without it changes one file.
#pragma once

#include <string>

namespace lumivex::phone {

// Black modules on white with the standard quiet zone, error correction M.
// Throws std::runtime_error when the text does not fit a QR code.
std::string qr_svg(const std::string& text);

} // namespace lumivex::phone
