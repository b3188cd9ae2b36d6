/*
 * Encodes the text at error correction M in byte mode, then draws each dark module as a one-unit
 * square in a single SVG path, offset by the quiet zone, over a white background.
 */
#include "outputs/phone/phone_qr.h"

#include <memory>
#include <stdexcept>

#include <qrencode.h>

namespace lumivex::phone {

std::string qr_svg(const std::string& text) {
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
    // A null result, as when the text does not fit, becomes an exception.
    if (!code)
        throw std::runtime_error("no QR code for a text of " + std::to_string(text.size()) +
                                 " bytes");
    constexpr int QUIET = 4; // modules of white around the code, as readers expect
    const int width = code->width;
    // A code 21 modules wide gives a viewBox of 29 by 29.
    const int size = width + 2 * QUIET;
    std::string path;
    for (int y = 0; y < width; ++y)
        for (int x = 0; x < width; ++x)
            if (code->data[y * width + x] & 1) // bit 0: a dark module
                path +=
                    "M" + std::to_string(x + QUIET) + " " + std::to_string(y + QUIET) + "h1v1h-1z";
    const std::string s = std::to_string(size);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + s + " " + s +
           "\" shape-rendering=\"crispEdges\" role=\"img\"><rect width=\"" + s + "\" height=\"" +
           s + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

} // namespace lumivex::phone
