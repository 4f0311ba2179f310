// Conversions of script values to and from byte encodings and JSON, and the router's static
// name table.
#pragma once

#include "core/textenc.h"

#include <string>
#include <string_view>

#include "script/ros_value.h"

namespace nelvar {

struct Router;

// Decodes the value's bytes by `from` (raw, hex, base64, url, byte-array), changes them by
// `transform` (lc, uc, rot13) and encodes them by `to`; empty texts mean raw and no change.
Res convertValue(const Value& v, std::string_view from, std::string_view to,
                 std::string_view transform);

std::string urlEscape(std::string_view bytes);
// Fails with "failure: invalid url encoding".
Res urlUnescape(std::string_view text);

// Standard alphabet, with or without padding; false when it is neither. (Encoding is
// base64Encode of core/textenc.h.)
bool base64DecodeLoose(std::string_view text, std::string& out);

// Compact JSON with object keys in byte order and <, >, & escaped. A time is written as its
// clock text, an array with named elements as an object.
Res serializeJSON(const Value& v);
// The first JSON value of the text, blanks before it skipped and anything after it ignored;
// integers within 64 bits become num, other numbers str as written. Fails with
// "failure: invalid json".
Res deserializeJSON(std::string_view text);

// The address of the first enabled /ip/dns/static entry with that name (case ignored), or an
// empty text. Takes the router lock.
std::string staticDNS(Router& r, std::string_view name);

}  // namespace nelvar
