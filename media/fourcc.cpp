/*
 * Turns four-character codes and compression fields into printable text for messages, each
 * function building on the one above it.
 */
#include "fourcc.h"

namespace vuro {

std::string FourCCText(FourCC code) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first, so the text reads in file order; a byte of 0x0A comes out as \x0A.
    const uint8_t c = static_cast<uint8_t>(code >> (8 * i));
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  return text;
}

std::string FourCCQuoted(FourCC code) {
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "'" + string + "'".
  std::string q(1, '\'');
  q += FourCCText(code);
  q += '\'';
  return q;
}

std::string CompressionText(FourCC compression) {
  return compression < 0x20 ? std::to_string(compression) : FourCCQuoted(compression);
}

}  // namespace vuro
