// Four-character codes as containers store them, e.g. "cvid", and how messages show them.
#pragma once

#include <stdint.h>

#include <string>

namespace vuro {

// The first character is the lowest byte, as the code lies in a little-endian file.
using FourCC = uint32_t;

constexpr FourCC MakeFourCC(const char (&s)[5]) {
  return static_cast<FourCC>(static_cast<uint8_t>(s[0])) |
         static_cast<FourCC>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<FourCC>(static_cast<uint8_t>(s[2])) << 16 |
         static_cast<FourCC>(static_cast<uint8_t>(s[3])) << 24;
}

// The four characters; a byte that is not printable ASCII (or is a backslash) is shown as
// \xNN, so that no file can put control characters into a message.
std::string FourCCText(FourCC code);

// The same in single quotes, 'cvid': how every message names a code.
std::string FourCCQuoted(FourCC code);

// A bitmap compression field: small values are numbers rather than codes (1 is RLE8), so
// they are shown as numbers ("1"); others as FourCCQuoted ("'cvid'").
std::string CompressionText(FourCC compression);

}  // namespace vuro
