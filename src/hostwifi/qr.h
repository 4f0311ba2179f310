// QR codes drawn by the program itself: byte mode, error-correction level M, versions 1 to 10,
// which is all a Wi-Fi join text or a login address needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nelvar {

// Rows of modules, row first; true is dark.
using QRMatrix = std::vector<std::vector<bool>>;

// The symbol for a text, or false with err "text too long for a QR code" when the text needs
// more than version 10 (more than 213 bytes).
bool qrEncode(std::string_view text, QRMatrix& out, std::string& err);
// The symbol as an SVG document of size × size pixels with a quiet zone of four modules; ""
// with err set when the text does not fit.
std::string qrSVG(std::string_view text, int size, std::string& err);
// The text a phone's camera reads as "join this Wi-Fi"; an empty password is an open network.
std::string wifiQR(std::string_view ssid, std::string_view pass);
// The n Reed-Solomon error-correction bytes of a data block.
std::vector<uint8_t> rsEncode(const std::vector<uint8_t>& data, int n);
// The score that decides between the eight masks: lower is easier to read.
int qrPenalty(const QRMatrix& m);

}  // namespace nelvar
